#include "KvCoder00E.h"

#include "KvSysUtils.h"

#include <algorithm>
#include <limits>

std::string TKvEncoder00E::EncodeStream(TStream& source, int32_t byteCount)
{
    // One length character holds 0 to 63; refuse a longer line before any byte is consumed, so a
    // caller's stream is not left part way through a line nobody can write.
    const int64_t start = source.Position();
    if (std::min<int64_t>(byteCount, source.Size() - start) > 63)
        throw EKvRangeError();
    std::string groups = TKvEncoder3to4::EncodeStream(source, byteCount);
    const int64_t consumed = source.Position() - start;
    if (consumed < 0 || consumed > std::numeric_limits<int32_t>::max())
        throw EKvAssertionFailed("Assertion failure");
    if (consumed > 63 || CodingTable().size() < 64)
        throw EKvRangeError();
    std::string line;
    line.reserve(groups.size() + 1);
    line += CodingTable()[size_t(consumed)];
    line += groups;
    return line;
}

void TKvDecoder00E::DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount)
{
    if (wantedCount != -1) {
        TKvDecoder4to3::DecodeInto(text, startPos, wantedCount);
        return;
    }
    CheckedDestination();
    if (text.empty())
        return;
    const auto code = static_cast<unsigned char>(text[0]);
    if (code == 0 || code > 127)
        throw EKvRangeError();
    // A length character outside the alphabet reads as 255, so such a line announces 255 bytes.
    const int32_t count = ReverseTable()[code - 1];
    TKvDecoder4to3::DecodeInto(text, 2, count);
}
