// Address helpers and the settings text codec shared by the settings window and the mailing run.
// All text is 8-bit cp1251; none of these functions raises or shows anything.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// "smtp." and everything after the first "@"; empty text when the address has no "@".
std::string GuessSmtpServer(std::string_view address);
// True when every character is an ASCII letter, a digit, "-", "." or "_" (the empty text too).
bool IsAddressText(std::string_view text);
// Syntax check of an e-mail address: local part, "@", a domain of at least 5 characters with a
// "." that has at least two characters after it; and no longer than SMTP carries (RFC 5321
// section 4.5.3.1): a local part of 64 octets, a domain of 255, the address within its angle
// brackets of 256 (so 254 for the address itself).
bool IsValidAddress(std::string_view address);
inline constexpr std::size_t kMaxLocalPartLength = 64;
inline constexpr std::size_t kMaxDomainLength = 255;
inline constexpr std::size_t kMaxPathLength = 256;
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
