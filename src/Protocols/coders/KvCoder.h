// Transfer-coder bases: an encoder turns the bytes of a stream into text, a decoder turns text into
// bytes written to a destination stream. Coders are components made for one job (NewComponent).
#pragma once

#include "KvComponent.h"
#include "KvExceptions.h"
#include "KvStreams.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using TKvBytes = std::vector<uint8_t>;

// What a coder's error tells beside its text: the coder (its class name) and where in its input the
// data went wrong, a byte offset counted from 0 (-1 where the fault is in no place of the data, such
// as a setting out of range). Callers read these; the text is for people.
class TKvCoderErrorFacts {
public:
    TKvCoderErrorFacts(std::string coder, int64_t offset) : coder_(std::move(coder)), offset_(offset) {}
    const std::string& Coder() const noexcept { return coder_; }
    int64_t Offset() const noexcept { return offset_; }

private:
    std::string coder_;
    int64_t offset_;
};

// The engine's range error as a coder raises it: "Range check error", the coder and the offset.
class EKvCoderRangeError : public EKvRangeError, public TKvCoderErrorFacts {
public:
    EKvCoderRangeError(std::string coder, int64_t offset);
};

// A coder's error with a text of its own (a BinHex text without its colons, an unknown uuencode
// form), and the same facts.
class EKvCoderError : public EKvException, public TKvCoderErrorFacts {
public:
    EKvCoderError(std::string message, std::string coder, int64_t offset)
        : EKvException(std::move(message)), TKvCoderErrorFacts(std::move(coder), offset)
    {
    }
};

// Reads exactly count bytes, taking as many Read calls as the stream needs (a network or pipe
// stream hands out less than asked); raises EKvStreamError "Stream read error" when it ends first.
void KvReadExactly(TStream& source, void* buffer, int64_t count);

// A read-only stream over bytes that the caller keeps alive for the stream's life. EncodeText
// hands its text to EncodeStream through one, so a long text is not copied first.
class TKvBytesStream : public TStream {
public:
    KV_CLASS_NAME(TKvBytesStream)
    explicit TKvBytesStream(std::string_view bytes) : bytes_(bytes) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return int64_t(bytes_.size()); }
    const char* Memory() const { return bytes_.data(); }

private:
    std::string_view bytes_;
    int64_t pos_ = 0;
};

// The bytes from the stream's position on when the stream holds them in memory (a memory stream or
// a bytes stream), so a coder can work on them in place; nullptr for any other stream.
const uint8_t* KvBytesAtPosition(TStream& stream);

// The one way an encoder takes the bytes it consumes: fn(bytes, n) gets the n bytes from the
// source's position (which the source holds), where they stand when the stream keeps them in
// memory, else read into a buffer, and the position ends after them. Returns what fn returns.
template <class F> std::string KvEncodeSourceBytes(TStream& source, size_t n, F&& fn)
{
    if (const uint8_t* bytes = KvBytesAtPosition(source)) {
        std::string text = fn(bytes, n);
        source.Seek(int64_t(n), soCurrent);
        return text;
    }
    // A length-prefixed line (at most 63 bytes) needs no allocation.
    uint8_t small[64];
    std::unique_ptr<uint8_t[]> large(n > sizeof small ? new uint8_t[n] : nullptr);
    uint8_t* buffer = large ? large.get() : small;
    KvReadExactly(source, buffer, int64_t(n));
    return fn(static_cast<const uint8_t*>(buffer), n);
}

// Asks the kernel for large pages under an output buffer of many megabytes that is about to be
// written for the first time: a fresh buffer costs a page fault per 4 KiB on first touch, which
// outweighs the coding itself. Only a hint, ignored for smaller buffers and where not supported.
void KvAdviseLargePages(char* data, size_t size);

// What an encoder's text is depends on its form, and each form keeps its own rules exactly:
//
// | Form                      | EncodeStream(source, byteCount) consumes     | Its text                      |
// |---------------------------|----------------------------------------------|-------------------------------|
// | 3-to-4 groups (Base64)    | at most byteCount bytes                      | groups, no line break         |
// | quoted-printable          | everything left; byteCount is not used       | lines, each ended with CR LF  |
// | length-prefixed (uu, xx)  | at most byteCount bytes, and no more than 63 | one line, no line break       |
// | BinHex 4.0                | at most byteCount bytes                      | a whole framed text in lines  |
//
// - Groups: 4 characters per 3 bytes, the last group completed with the fill character. Line
//   layout is the caller's (the Base64 part encoder asks for 57 bytes a call, 76 characters).
// - Quoted-printable: every line break of the input (CR, LF or CR LF) ends an output line with
//   CR LF, longer lines get soft breaks ("=" CR LF), and the text ends with CR LF. In Binary mode
//   CR and LF are escaped instead and the text ends in a soft break.
// - Length-prefixed: the length character, then the groups; with nothing left to read the length
//   character for 0 alone. More than 63 bytes to consume raises EKvCoderRangeError before
//   anything is read: such a line cannot say its length.
// - BinHex: the identification line, then the colon-framed text in lines of 64 characters, each
//   with CR LF, as EncodeFileData writes a file without a name; no bytes give no text.
//
// EncodeText is EncodeStream over the whole text: its line breaks are those of the form (none for
// groups and the length-prefixed line), and a length-prefixed coder raises for a text of more
// than 63 bytes.
class TKvEncoder : public TKvBaseComponent {
public:
    KV_CLASS_NAME(TKvEncoder)
    explicit TKvEncoder(TComponent* owner = nullptr) : TKvBaseComponent(owner) {}

    // Encodes bytes from the source's position, as many as the form consumes (see above), and
    // moves the position past the bytes consumed. A job of its own: it neither uses nor disturbs
    // an unfinished streaming job.
    virtual std::string EncodeStream(TStream& source, int32_t byteCount) = 0;
    // EncodeStream of every byte of the text.
    std::string EncodeText(std::string_view text);

    // The streaming form, one job over any number of chunks: Encode appends to out the text that
    // the chunk completes and keeps what it cannot write yet (a partial group, a partial line, the
    // position in the current line) for the next call; Finish appends what is left and readies
    // the coder for a new job. Any split of the data gives the same text as one Encode of all of
    // it. Groups and quoted-printable stream the text of EncodeText (groups in lines of
    // LineLength when that is set); the length-prefixed form streams its data lines, each with
    // CR LF; BinHex keeps the chunks and writes the text of EncodeText at Finish, as this base
    // does for any form.
    virtual void Encode(const uint8_t* data, size_t size, std::string& out);
    void Encode(std::string_view data, std::string& out)
    {
        Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
    }
    virtual void Finish(std::string& out);

private:
    std::string held_;
};

class TKvDecoder : public TKvBaseComponent {
public:
    KV_CLASS_NAME(TKvDecoder)
    explicit TKvDecoder(TComponent* owner = nullptr) : TKvBaseComponent(owner) {}

    // Decodes text from startPos (1-based); wantedCount -1 means "until the data ends", any other
    // value the number of bytes the data stands for. Raises EKvAssertionFailed before StartDecoding
    // and EKvCoderRangeError (an EKvRangeError) where the input fails a bounds check.
    virtual void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) = 0;
    virtual void StartDecoding(TStream& destination) { destination_ = &destination; }
    // Ends one decoding: writes what a streaming job still holds (see Decode). Without one, nothing.
    virtual void FinishDecoding();

    // The streaming form: decodes any chunk of text (not necessarily whole lines or groups) and
    // writes the bytes it completes to Destination, keeping what the next chunk decides; the
    // FinishDecoding that ends the job writes the rest. Any split of a text gives the bytes of one
    // DecodeInto(text, 1, -1). This base keeps the text and decodes it at FinishDecoding; the
    // coders decode as they go. Raises EKvAssertionFailed before StartDecoding.
    virtual void Decode(std::string_view chunk);

    // Decodes the whole text through a memory stream of its own.
    std::string DecodeText(std::string_view text);

    // Not owned; the caller keeps it alive until the decoding ends.
    TStream* Destination() const { return destination_; }

protected:
    TStream& CheckedDestination();
    // The memory stream of DecodeText while it is the destination: nobody else sees it, so a coder
    // may write its bytes straight into its memory.
    TMemoryStream* OwnMemoryDestination() const { return destination_ == ownMemory_ ? ownMemory_ : nullptr; }

private:
    TStream* destination_ = nullptr;
    TMemoryStream* ownMemory_ = nullptr;
    std::string held_;
};
