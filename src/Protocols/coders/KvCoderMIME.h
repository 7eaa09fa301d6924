// Base64 (RFC 4648 standard alphabet, "=" as fill) on the 3-to-4 bases, and a decoder that keeps
// an incomplete group from one call to the next.
#pragma once

#include "coders/KvCoder3to4.h"

#include <string>
#include <string_view>

// The Base64 alphabet and its reverse table (built once, on first use, never written again).
inline constexpr std::string_view KvBase64CodeTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const TKvDecodeTable& KvBase64DecodeTable();

class TKvEncoderMIME : public TKvEncoder3to4 {
public:
    KV_CLASS_NAME(TKvEncoderMIME)
    explicit TKvEncoderMIME(TComponent* owner = nullptr) : TKvEncoder3to4(owner) {}

protected:
    void InitializeComponent() override;
};

class TKvDecoderMIME : public TKvDecoder4to3 {
public:
    KV_CLASS_NAME(TKvDecoderMIME)
    explicit TKvDecoderMIME(TComponent* owner = nullptr) : TKvDecoder4to3(owner) {}

protected:
    void InitializeComponent() override;
};

class TKvDecoderMIMELineByLine : public TKvDecoderMIME {
public:
    KV_CLASS_NAME(TKvDecoderMIMELineByLine)
    explicit TKvDecoderMIMELineByLine(TComponent* owner = nullptr) : TKvDecoderMIME(owner) {}

    // Decodes the kept characters and the text up to the last complete group; the 1 to 3
    // characters after it are kept for the next call.
    void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) override;
    // Streaming: each chunk as one DecodeInto(chunk, 1, -1), so the 1 to 3 characters after the
    // last complete group wait in Remainder for the next chunk (and for DecodeRemainder at the
    // end). A fill group ends the decoding of its own chunk only; for Base64 whose fill characters
    // stand only at its end, any split gives the same bytes. With IgnoreLineBreaks set, CR and LF
    // are left out; with IgnoreNoise set, the chunks go to the streaming form of the base instead.
    void Decode(std::string_view chunk) override;
    void ClearRemainder() { remainder_.clear(); }
    // Decodes the kept characters completed with the fill character; they stay kept afterwards.
    void DecodeRemainder();
    const std::string& Remainder() const { return remainder_; }

private:
    std::string remainder_;
    // Where the first kept character stands in the input.
    int64_t remainderAt_ = 0;
};
