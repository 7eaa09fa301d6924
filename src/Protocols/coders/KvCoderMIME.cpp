#include "coders/KvCoderMIME.h"

const TKvDecodeTable& KvBase64DecodeTable()
{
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
    if (startPos != 1 || wantedCount != -1) {
        std::string s = remainder_;
        s.append(text);
        remainder_.clear();
        if (const size_t rest = s.size() % 4; rest != 0) {
            remainder_ = s.substr(s.size() - rest);
            s.resize(s.size() - rest);
        }
        TKvDecoder4to3::DecodeInto(s, startPos, wantedCount);
        return;
    }
    // The kept characters and the text are decoded as one text, without joining them first: the
    // characters after the last complete group of the two become the new remainder.
    CheckedDestination();
    std::string kept = std::move(remainder_);
    remainder_.clear();
    const size_t rest = (kept.size() + text.size()) % 4;
    const size_t fromText = std::min(rest, text.size());
    const size_t fromKept = rest - fromText;
    remainder_.assign(kept, kept.size() - fromKept, fromKept);
    remainder_.append(text.substr(text.size() - fromText));
    kept.resize(kept.size() - fromKept);
    text.remove_suffix(fromText);
    TStreamState state;
    DecodeChunk(kept, false, state);
    DecodeChunk(text, false, state);
    EndStream(state);
}

void TKvDecoderMIMELineByLine::Decode(std::string_view chunk)
{
    if (!IgnoreLineBreaks) {
        DecodeInto(chunk, 1, -1);
        return;
    }
    for (size_t at = 0; at < chunk.size();) {
        const size_t end = std::min(chunk.find_first_of("\r\n", at), chunk.size());
        if (end > at)
            DecodeInto(chunk.substr(at, end - at), 1, -1);
        at = chunk.find_first_not_of("\r\n", end);
        if (at == std::string_view::npos)
            break;
    }
}

void TKvDecoderMIMELineByLine::DecodeRemainder()
{
    if (remainder_.empty())
        return;
    while (remainder_.size() < 4)
        remainder_ += FillChar();
    TKvDecoder4to3::DecodeInto(remainder_, 1, -1);
}

std::string_view TKvBase64Sieve::Pass(std::string_view text, std::string& scratch)
{
    if (ended_)
        return {};
    const TKvDecodeTable& table = KvBase64DecodeTable();
    const auto inAlphabet = [&table](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 1 && u <= 127 && table[u - 1] != 255;
    };
    // Most lines are clean: they pass as they stand.
    size_t i = 0;
    while (i < text.size() && inAlphabet(text[i]))
        ++i;
    pending_ = (pending_ + i) % 4;
    if (i == text.size())
        return text;
    scratch.assign(text.substr(0, i));
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (inAlphabet(c)) {
            scratch.push_back(c);
            pending_ = (pending_ + 1) % 4;
        } else if (c == '=') {
            // Two or three characters of a group want their fill to stand for their bytes; at a
            // group's start the "=" only ends the data.
            if (pending_ >= 2)
                scratch.append(4 - pending_, '=');
            pending_ = 0;
            ended_ = true;
            break;
        }
    }
    return scratch;
}
