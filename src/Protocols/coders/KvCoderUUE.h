// uuencode: the length-prefixed line form with the backquote for 0 and "!" to "_" for 1 to 63.
#pragma once

#include "coders/KvCoder00E.h"

#include <string_view>

inline constexpr std::string_view KvUUECodeTable = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
// Also gives the space the value 0, as older encoders wrote it for the backquote.
const TKvDecodeTable& KvUUEDecodeTable();

class TKvEncoderUUE : public TKvEncoder00E {
public:
    KV_CLASS_NAME(TKvEncoderUUE)
    explicit TKvEncoderUUE(TComponent* owner = nullptr) : TKvEncoder00E(owner) {}

protected:
    void InitializeComponent() override;
};

class TKvDecoderUUE : public TKvDecoder00E {
public:
    KV_CLASS_NAME(TKvDecoderUUE)
    explicit TKvDecoderUUE(TComponent* owner = nullptr) : TKvDecoder00E(owner) {}

protected:
    void InitializeComponent() override;
};
