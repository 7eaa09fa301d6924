#include "coders/KvCoderMIME.h"

const TKvDecodeTable& KvBase64DecodeTable()
{
    static const TKvDecodeTable table = KvDecodeTableOf(KvBase64CodeTable);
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
    const int64_t at = InputOffset();
    if (startPos != 1 || wantedCount != -1) {
        std::string s = remainder_;
        s.append(text);
        const int64_t from = remainder_.empty() ? at : remainderAt_;
        remainder_.clear();
        if (const size_t rest = s.size() % 4; rest != 0) {
            remainder_ = s.substr(s.size() - rest);
            remainderAt_ = at + int64_t(text.size()) - int64_t(rest);
            s.resize(s.size() - rest);
        }
        SetInputOffset(from);
        TKvDecoder4to3::DecodeInto(s, startPos, wantedCount);
        SetInputOffset(at + int64_t(text.size()));
        return;
    }
    // The kept characters and the text are decoded as one text, without joining them first: the
    // characters after the last complete group of the two become the new remainder.
    CheckedDestination();
    std::string kept = std::move(remainder_);
    const int64_t keptAt = remainderAt_;
    remainder_.clear();
    const size_t rest = (kept.size() + text.size()) % 4;
    const size_t fromText = std::min(rest, text.size());
    const size_t fromKept = rest - fromText;
    remainder_.assign(kept, kept.size() - fromKept, fromKept);
    remainder_.append(text.substr(text.size() - fromText));
    remainderAt_ = fromKept > 0 ? keptAt + int64_t(kept.size() - fromKept) : at + int64_t(text.size() - fromText);
    kept.resize(kept.size() - fromKept);
    const size_t whole = text.size() - fromText;
    TStreamState state;
    DecodeChunk(kept, keptAt, state);
    DecodeChunk(text.substr(0, whole), at, state);
    EndStream(state);
    SetInputOffset(at + int64_t(text.size()));
}

void TKvDecoderMIMELineByLine::Decode(std::string_view chunk)
{
    if (IgnoreNoise) {
        TKvDecoderMIME::Decode(chunk);
        return;
    }
    if (!IgnoreLineBreaks) {
        DecodeInto(chunk, 1, -1);
        return;
    }
    const int64_t at = InputOffset();
    for (size_t from = 0; from < chunk.size();) {
        const size_t end = std::min(chunk.find_first_of("\r\n", from), chunk.size());
        if (end > from) {
            SetInputOffset(at + int64_t(from));
            DecodeInto(chunk.substr(from, end - from), 1, -1);
        }
        from = chunk.find_first_not_of("\r\n", end);
        if (from == std::string_view::npos)
            break;
    }
    SetInputOffset(at + int64_t(chunk.size()));
}

void TKvDecoderMIMELineByLine::DecodeRemainder()
{
    if (remainder_.empty())
        return;
    while (remainder_.size() < 4)
        remainder_ += FillChar();
    const int64_t at = InputOffset();
    SetInputOffset(remainderAt_);
    TKvDecoder4to3::DecodeInto(remainder_, 1, -1);
    SetInputOffset(at);
}
