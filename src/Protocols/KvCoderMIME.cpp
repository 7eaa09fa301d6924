/*
 * Base64 coders: the encoder and the decoder take the Base64 alphabet and "=" when initialized,
 * and the line-by-line decoder carries characters short of a group of four from one call to the
 * next.
 */
#include "KvCoderMIME.h"

const TKvDecodeTable& KvBase64DecodeTable()
{
    // Built once, on first use, and shared.
    static const TKvDecodeTable table = [] {
        TKvDecodeTable t;
        TKvDecoder4to3::BuildDecodeTable(KvBase64CodeTable, t);
        return t;
    }();
    return table;
}

void TKvEncoderMIME::InitializeComponent()
{
    TKvEncoder3to4::InitializeComponent();
    SetCodingTable(KvBase64CodeTable);
    SetFillChar('=');
}

void TKvDecoderMIME::InitializeComponent()
{
    TKvDecoder4to3::InitializeComponent();
    SetReverseTable(KvBase64DecodeTable());
    SetFillChar('=');
}

void TKvDecoderMIMELineByLine::DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount)
{
    std::string s = remainder_;
    s.append(text);
    remainder_.clear();
    // Ten characters decode eight and keep two for the next call or for DecodeRemainder.
    if (const size_t rest = s.size() % 4; rest != 0) {
        remainder_ = s.substr(s.size() - rest);
        s.resize(s.size() - rest);
    }
    TKvDecoder4to3::DecodeInto(s, startPos, wantedCount);
}

void TKvDecoderMIMELineByLine::DecodeRemainder()
{
    if (remainder_.empty())
        return;
    while (remainder_.size() < 4)
        remainder_ += FillChar();
    TKvDecoder4to3::DecodeInto(remainder_, 1, -1);
}
