// Address helpers and the settings text codec shared by the settings window and the mailing run.
// All text is 8-bit cp1251; none of these functions raises or shows anything.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// "smtp." and everything after the first "@"; empty text when the address has no "@".
std::string GuessSmtpServer(std::string_view address);
// True when every character is an ASCII letter, a digit, "-", "." or "_" (the empty text too).
bool IsAddressText(std::string_view text);
// Syntax check of an e-mail address: local part, "@", a domain of at least 5 characters with a
// "." that has at least two characters after it.
bool IsValidAddress(std::string_view address);
// A recipient entry is an address optionally followed by "[name]"; nothing is trimmed.
std::string EntryAddress(std::string_view entry);
std::string EntryName(std::string_view entry);
// The per-user configuration directory where the settings file lives: $XDG_CONFIG_HOME/korvata,
// else ~/.config/korvata, created (mode 0700) when missing. No trailing slash.
std::string WindowsDirectory();
// The settings codec: Base64 bit grouping over the codec table, no fill characters.
// DecodeSetting stops at the first character outside the table.
std::string EncodeSetting(std::string_view text);
std::string DecodeSetting(std::string_view encoded);
// The 64 characters of the codec table, value v at index v.
extern const char* const SettingCodecTable;

} // namespace kv
