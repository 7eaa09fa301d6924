// Quoted-printable transfer coding (RFC 2045 section 6.7) on the coder bases. Every input line
// break becomes a CR LF hard break (rule 4), soft breaks fall at 69 to 71 characters (rule 5
// allows 76), and no output line begins with a bare "." (such a "." is written "=2E", also when a
// soft break carries it to the start of a line), so the text can go into the SMTP data without
// dot-stuffing.
#pragma once

#include "coders/KvCoder.h"

#include <string>
#include <string_view>

// What a streaming quoted-printable encoder keeps between chunks.
struct TKvQuotedPrintableState {
    std::string line;     // the output line still open (it may yet be cut or get its last blank escaped)
    size_t mark = 0;      // where in it a soft break may be made
    bool afterCR = false; // the last byte was a CR: an LF first in the next chunk belongs to it
    bool any = false;     // some data has come
    uint8_t last = 0;     // the last byte consumed
    bool held = false;    // a blank that only the next byte can place waits in heldByte
    uint8_t heldByte = 0;
};

class TKvEncoderQuotedPrintable : public TKvEncoder {
public:
    KV_CLASS_NAME(TKvEncoderQuotedPrintable)
    explicit TKvEncoderQuotedPrintable(TComponent* owner = nullptr) : TKvEncoder(owner) {}

    // Encodes everything from the source's position to its end (the byte count is not used);
    // every output line ends with CR LF.
    std::string EncodeStream(TStream& source, int32_t byteCount) override;

    // Streaming: the chunks give the text that EncodeStream gives for all their bytes; the line
    // still open (and a last blank whose escape depends on the next byte) waits for the next call.
    // Finish ends the text as EncodeStream does (CR LF, or the closing soft break of Binary).
    void Encode(const uint8_t* data, size_t size, std::string& out) override;
    using TKvEncoder::Encode;
    void Finish(std::string& out) override;

    // Binary data (an attachment) instead of text: every CR and LF byte is written "=0D" / "=0A",
    // lines end only in soft breaks, and the text ends with a soft break "=" and no line end, so
    // that it decodes to exactly the bytes it was made from. False (text) by default.
    bool Binary = false;
    // For Binary data: with this cleared the text ends right after the last byte's piece (a last
    // blank escaped), without the closing soft break, for data that a line of the caller's follows
    // whose line break is not part of the data: a MIME part before its boundary line, where the
    // CR LF belongs to that line (RFC 2046 section 5.1.1) and a last "=" would stand before
    // nothing.
    bool SoftBreakAtEnd = true;

private:
    TKvQuotedPrintableState state_;
};

class TKvDecoderQuotedPrintable : public TKvDecoder {
public:
    KV_CLASS_NAME(TKvDecoderQuotedPrintable)
    explicit TKvDecoderQuotedPrintable(TComponent* owner = nullptr) : TKvDecoder(owner) {}

    // Decodes the whole text (start position and count are not used). Malformed escapes are not
    // reported: a lone "=" is dropped, a single hex digit is the whole value.
    void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) override;

    // Streaming: the chunks (split anywhere, inside an escape or a CR LF too) give the bytes of
    // one DecodeInto of their joined text. A run of blanks and line breaks at a chunk's end, and an
    // escape that reaches it, wait for the next chunk; FinishDecoding decodes them as the end of
    // the text, where the blanks of that run go.
    void Decode(std::string_view chunk) override;
    void FinishDecoding() override;

    // With EachLineAlone set, the streaming form decodes every line (up to an LF, a CR before it
    // dropped) as a text of its own followed by CR LF, as the message reader decodes a part line
    // by line, so the blanks at the end of every line go; FinishDecoding decodes a last line
    // without LF as it stands. Off by default.
    bool EachLineAlone = false;

private:
    // Decodes text up to where what follows could change it (all of it when last is set, with the
    // trimming of the text's end) and returns how much was decoded.
    size_t DecodeSegment(std::string_view text, bool last);

    std::string held_;
    std::string line_;
};
