// The length-prefixed line form shared by uuencode and xxencode: every line starts with one
// alphabet character that says how many bytes (0 to 63) the line's groups stand for.
#pragma once

#include "KvCoder3to4.h"

#include <string>
#include <string_view>

class TKvEncoder00E : public TKvEncoder3to4 {
public:
    KV_CLASS_NAME(TKvEncoder00E)
    explicit TKvEncoder00E(TComponent* owner = nullptr) : TKvEncoder3to4(owner) {}

    // One line without line break: the length character, then the groups of at most byteCount
    // bytes. With nothing left to read, the length character for 0 alone. More than 63 bytes to
    // consume raises EKvRangeError before anything is read.
    std::string EncodeStream(TStream& source, int32_t byteCount) override;
};

class TKvDecoder00E : public TKvDecoder4to3 {
public:
    KV_CLASS_NAME(TKvDecoder00E)
    explicit TKvDecoder00E(TComponent* owner = nullptr) : TKvDecoder4to3(owner) {}

    // With wantedCount -1 the text's first character gives the count and the groups follow it;
    // the line then writes exactly that many bytes, zero where its groups fall short.
    void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) override;
};
