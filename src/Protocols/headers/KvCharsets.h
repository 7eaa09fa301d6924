// The table of character-set names that a message's default header charset is taken from.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr int KvCharsetNameCount = 791;

// The rows that are read; each holds the name written into encoded words and Content-Type.
inline constexpr uint16_t KvCharsetRowEUCKR = 61;        // "csEUCKR"
inline constexpr uint16_t KvCharsetRowISO2022JP = 64;    // "ISO-2022-JP"
inline constexpr uint16_t KvCharsetRowISO88591 = 223;    // "ISO-8859-1"
inline constexpr uint16_t KvCharsetRowKOI8R = 628;       // "KOI8-R"
inline constexpr uint16_t KvCharsetRowGB2312 = 777;      // "GB2312"
inline constexpr uint16_t KvCharsetRowBig5 = 779;        // "Big5"
inline constexpr uint16_t KvCharsetRowWindows1251 = 781; // "windows-1251"

// Row 0 is ""; the rows above hold their names. Constant for the life of the process.
extern const std::array<std::string_view, KvCharsetNameCount> CharsetNames;

// The name in a row; "" for a row outside the table.
std::string_view CharsetName(int row);
