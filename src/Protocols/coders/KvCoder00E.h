// The length-prefixed line form shared by uuencode and xxencode: every line starts with one
// alphabet character that says how many bytes (0 to 63) the line's groups stand for.
#pragma once

#include "coders/KvCoder3to4.h"

#include <string>
#include <string_view>

class TKvEncoder00E : public TKvEncoder3to4 {
public:
    KV_CLASS_NAME(TKvEncoder00E)
    explicit TKvEncoder00E(TComponent* owner = nullptr) : TKvEncoder3to4(owner) {}

    // One line without line break: the length character, then the groups of at most byteCount
    // bytes. With nothing left to read, the length character for 0 alone. More than 63 bytes to
    // consume raises EKvCoderRangeError (at the source's position) before anything is read.
    std::string EncodeStream(TStream& source, int32_t byteCount) override;

    // Streaming: the data as lines of LineBytes bytes, each the length character, the groups and
    // CR LF; Finish writes the last, shorter line (nothing when the data fills its lines). The
    // zero-count line and any framing around the data are the caller's.
    void Encode(const uint8_t* data, size_t size, std::string& out) override;
    using TKvEncoder::Encode;
    void Finish(std::string& out) override;

    // Bytes per line of the streaming form, 1 to 63 (45 by default, as uuencode writes them);
    // other values raise EKvCoderRangeError. Set it before a job starts, not during one.
    int LineBytes() const { return lineBytes_; }
    void SetLineBytes(int bytes);

protected:
    // The form's alphabet (64 characters); its fill character is the one for 0.
    void SetAlphabet(std::string_view table)
    {
        SetCodingTable(table);
        SetFillChar(table[0]);
    }

private:
    // Appends the length character and the groups of n <= 63 bytes.
    void AppendLine(const uint8_t* bytes, size_t n, std::string& out);

    uint8_t line_[63] = {};
    size_t lineLength_ = 0;
    int lineBytes_ = 45;
};

class TKvDecoder00E : public TKvDecoder4to3 {
public:
    KV_CLASS_NAME(TKvDecoder00E)
    explicit TKvDecoder00E(TComponent* owner = nullptr) : TKvDecoder4to3(owner) {}

    // With wantedCount -1 the text's first character gives the count and the groups follow it;
    // the line then writes exactly that many bytes, zero where its groups fall short.
    void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) override;

    // Streaming: the text is cut into lines at every CR and LF and each non-empty line decodes as
    // one DecodeInto(line, 1, -1); FinishDecoding decodes a last line without a line end. Only
    // data lines belong in the stream ("begin", the zero-count line and "end" are the caller's).
    void Decode(std::string_view chunk) override;
    void FinishDecoding() override;

protected:
    // The reverse table of the form's alphabet; the fill character is the alphabet's one for 0.
    void SetAlphabet(const TKvDecodeTable& reverse, std::string_view table)
    {
        SetReverseTable(reverse);
        SetFillChar(table[0]);
    }

private:
    std::string line_;
    // Where the line kept from an earlier chunk stands in the input.
    int64_t lineAt_ = 0;
};
