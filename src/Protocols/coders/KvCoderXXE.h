// xxencode: the length-prefixed line form with an alphabet that survives EBCDIC gateways.
#pragma once

#include "coders/KvCoder00E.h"

#include <string_view>

inline constexpr std::string_view KvXXECodeTable = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const TKvDecodeTable& KvXXEDecodeTable();

class TKvEncoderXXE : public TKvEncoder00E {
public:
    KV_CLASS_NAME(TKvEncoderXXE)
    explicit TKvEncoderXXE(TComponent* owner = nullptr) : TKvEncoder00E(owner) {}

protected:
    void InitializeComponent() override;
};

class TKvDecoderXXE : public TKvDecoder00E {
public:
    KV_CLASS_NAME(TKvDecoderXXE)
    explicit TKvDecoderXXE(TComponent* owner = nullptr) : TKvDecoder00E(owner) {}

protected:
    void InitializeComponent() override;
};
