// Quoted-printable transfer coding on the coder bases. Every input line break becomes a CR LF
// hard break, soft breaks fall at 69 to 71 characters, and no output line begins with a bare "."
// (such a "." is written "=2E", also when a soft break carries it to the start of a line), so
// the text can go into the SMTP data without dot-stuffing.
#pragma once

#include "KvCoder.h"

#include <string>
#include <string_view>

class TKvEncoderQuotedPrintable : public TKvEncoder {
public:
    KV_CLASS_NAME(TKvEncoderQuotedPrintable)
    explicit TKvEncoderQuotedPrintable(TComponent* owner = nullptr) : TKvEncoder(owner) {}

    // Encodes everything from the source's position to its end (the byte count is not used);
    // every output line ends with CR LF.
    std::string EncodeStream(TStream& source, int32_t byteCount) override;

    // Binary data (an attachment) instead of text: every CR and LF byte is written "=0D" / "=0A",
    // lines end only in soft breaks, and the text ends with a soft break "=" and no line end, so
    // that it decodes to exactly the bytes it was made from. False (text) by default.
    bool Binary = false;
};

class TKvDecoderQuotedPrintable : public TKvDecoder {
public:
    KV_CLASS_NAME(TKvDecoderQuotedPrintable)
    explicit TKvDecoderQuotedPrintable(TComponent* owner = nullptr) : TKvDecoder(owner) {}

    // Decodes the whole text (start position and count are not used). Malformed escapes are not
    // reported: a lone "=" is dropped, a single hex digit is the whole value.
    void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) override;
};
