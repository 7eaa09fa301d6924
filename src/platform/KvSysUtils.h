// Text, number and date helpers with the platform's semantics. Engine text is std::string of
// 8-bit cp1251 bytes; positions passed to the "1-based" helpers count from 1 (Pos, Copy: the
// mail code's text positions are written that way), everything else counts from 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kv {

// ---- Trimming and case ------------------------------------------------------------------------
// Trimming removes every character of code 32 or below.
std::string Trim(std::string_view s);
// The same part of s, without a copy.
std::string_view TrimView(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// Changes only the letters a..z / A..Z; other bytes stay.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// cp1251-aware case mapping (Latin and Cyrillic letters), as the locale-aware platform calls do.
std::string AnsiUpperCase(std::string_view s);
std::string AnsiLowerCase(std::string_view s);
// ASCII case-insensitive comparison.
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);
// Locale-aware (cp1251) case-insensitive comparison: used where the platform compared with the user's
// locale.
bool AnsiSameText(std::string_view a, std::string_view b);
int AnsiCompareText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s); // ASCII, case-insensitive

// The ANSI code page of the program is single-byte: there are no lead bytes.
inline bool IsLeadByte(unsigned char)
{
    return false;
}

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

// A URL's text with its percent-escapes undone (RFC 3986, section 2.1), as bytes.
std::string PercentDecoded(std::string_view s);

// ---- 1-based positions ---------------------------------------------------------------------
// Position (1-based) of sub in s, 0 when absent; an empty sub gives 0.
int Pos(std::string_view sub, std::string_view s, int from = 1);
// Substring from a 1-based index; out-of-range parts are clipped like the platform's Copy.
std::string Copy(std::string_view s, long long index, long long count);

// ---- Numbers -----------------------------------------------------------------------------------
std::string IntToStr(long long v);
std::string IntToHex(unsigned long long v, int digits); // upper-case, at least 'digits' digits
// Decimal (optionally signed) or hexadecimal ("$" or "0x" prefix); leading blanks allowed.
// Raises EKvConvertError "'%s' is not a valid integer value".
int StrToInt(std::string_view s);
long long StrToInt64(std::string_view s);
int StrToIntDef(std::string_view s, int def);
bool TryStrToInt(std::string_view s, int& out);

// ---- Formatting ----------------------------------------------------------------------------
// A small printf-like formatter for the platform's format strings: %s, %d, %u, %x, %X with an
// optional '-' flag, '0' flag, width and precision; %% for a percent sign. Arguments are passed
// as strings or integers.
struct FormatArg {
    FormatArg(const std::string& s) : isText(true), text(s) {}
    FormatArg(std::string_view s) : isText(true), text(s) {}
    FormatArg(const char* s) : isText(true), text(s ? s : "") {}
    template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
    FormatArg(T v) : isText(false), number(static_cast<long long>(v)), isUnsigned(std::is_unsigned_v<T>)
    {
    }
    bool isText;
    std::string text;
    long long number = 0;
    bool isUnsigned = false;
};
std::string FormatV(std::string_view fmt, const std::vector<FormatArg>& args);
template <class... A> std::string Format(std::string_view fmt, A&&... args)
{
    return FormatV(fmt, std::vector<FormatArg>{FormatArg(std::forward<A>(args))...});
}

// ---- Code page conversion ------------------------------------------------------------------
// cp1251 <-> UTF-8. Characters that cp1251 lacks become the replacement byte.
std::string Cp1251ToUtf8(std::string_view s);
std::string Utf8ToCp1251(std::string_view s, char replacement = '?');
// A UTF-8 source literal (u8"...") as program text.
inline std::string Utf8ToCp1251(std::u8string_view utf8)
{
    return Utf8ToCp1251(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}
std::u16string Cp1251ToUtf16(std::string_view s);
std::string Utf16ToCp1251(std::u16string_view s, char replacement = '?');
// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF. Plain ASCII is well-formed too.
bool IsValidUtf8(std::string_view s);

// ---- Text files of the user ------------------------------------------------------------------
// Text files come from other programs too: a file that is well-formed UTF-8 and holds a byte
// above 127 (a byte-order mark counts) is taken as UTF-8 and converted, the mark dropped; any
// other file is the program's own code page already, so older files still read the same.
std::string TextFileToAnsi(std::string_view fileBytes);
// Whether TextFileToAnsi takes the file for UTF-8.
bool IsUtf8TextFile(std::string_view fileBytes);
// The program's text as the bytes of a text file for the user: UTF-8 without a byte-order mark,
// as the editors of the desktop write and expect.
std::string AnsiToTextFile(std::string_view text);

// ---- Outside text ----------------------------------------------------------------------------
// Text from outside the program (a server's reply, a recipient entry, a file name) may carry
// control characters: terminal escapes that a saved report would replay in a terminal, a NUL that
// ends a C string. Before such text is shown or stored as a line, every byte below 0x20 except
// TAB, DEL, and 0x98 (no character of cp1251: the C1 control U+0098 once the text is UTF-8) is
// written as a visible escape.
enum class TControlEscapes {
    // "\xHH" with two upper-case hex digits; every other byte, a backslash too, stays as it is.
    // For people: the report and the windows.
    ceText,
    // The raw form of the protocol transcripts: "\r", "\n", "\t", a backslash doubled, "\xHH"
    // for the other control bytes, so the text reads back byte for byte. For the session trace.
    ceTranscript,
};
// True when the text holds a byte that EscapeControls changes in the text form.
bool HasControls(std::string_view text);
std::string EscapeControls(std::string_view text, TControlEscapes form = TControlEscapes::ceText);

// The text with every secret (a password, in each form it may come back in) replaced by mask where
// it stands as a token of its own, as a server repeats what it was sent: between blanks, quotes
// (" ' `), brackets (( ) [ ] { } < >), '=', ':', ',' or ';', or at the text's ends; after it also a
// sentence's '.', '!' or '?' that one of these or the end follows. Where the secret is only a piece
// of a longer word or number, it stays: a short password must not garble the rest of the text.
// What the secret holds itself (punctuation, blanks) does not matter. The longest secret first, so
// that one holding another is masked whole; empty secrets are passed over.
std::string MaskSecretTokens(std::string text, const std::vector<std::string>& secrets, std::string_view mask);

// ---- Dates -----------------------------------------------------------------------------------
// The platform's date-time value: days since 1899-12-30, the time of day as the fraction.
using TDateTime = double;
struct DateParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0, dayOfWeek = 0; // 1 = Sunday
};
// Both raise EKvConvertError on invalid values.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
DateParts DecodeDateTime(TDateTime t);
int DayOfWeek(TDateTime t); // 1 = Sunday .. 7 = Saturday
bool IsLeapYear(int year);

} // namespace kv
