#include "headers/KvCharsets.h"

namespace {

// Only the rows that a message's default charset can come from carry their names; the table keeps
// its full height so that the row numbers stay those of the registry the rows were counted in.
constexpr std::array<std::string_view, KvCharsetNameCount> BuildCharsetNames()
{
    std::array<std::string_view, KvCharsetNameCount> t{};
    t[1] = "US-ASCII";
    t[2] = "ANSI_X3.4-1968";
    t[3] = "iso-ir-6";
    t[KvCharsetRowEUCKR] = "csEUCKR";
    t[KvCharsetRowEUCKR + 1] = "EUC-KR";
    t[KvCharsetRowISO2022JP] = "ISO-2022-JP";
    t[KvCharsetRowISO88591] = "ISO-8859-1";
    t[KvCharsetRowKOI8R] = "KOI8-R";
    t[KvCharsetRowGB2312] = "GB2312";
    t[KvCharsetRowBig5] = "Big5";
    t[KvCharsetRowWindows1251] = "windows-1251";
    return t;
}

} // namespace

const std::array<std::string_view, KvCharsetNameCount> CharsetNames = BuildCharsetNames();

std::string_view CharsetName(int row)
{
    if (row < 0 || row >= KvCharsetNameCount)
        return {};
    return CharsetNames[size_t(row)];
}
