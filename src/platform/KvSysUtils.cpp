/*
 * Text, number, code-page and date helpers for 8-bit cp1251 program text. One 128-entry table maps
 * the upper half of cp1251 to UTF-16; the code-page conversions read it, and so do case tables
 * that are built once on first use for the Ansi case and comparison helpers. Integer parsing runs
 * through one range-checked parser that the StrTo* entry points share. Dates are serial day counts
 * from 1899-12-30, converted with civil-calendar arithmetic against the Unix day count. The
 * escaping and masking helpers work on text from outside the program before it is shown or logged.
 */
#include "KvSysUtils.h"

#include "KvExceptions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace kv {

namespace {

// The cast makes bytes 0x80..0xFF count as non-blank, so cp1251 letters are never trimmed; every
// control byte and the space are blank.
inline bool IsBlank(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

// cp1251 bytes 0x80..0xFF as UTF-16. 0x98 has no character; it maps to U+0098 so that every byte
// survives a round trip.
constexpr std::array<char16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// Bytes below 0x80 are ASCII and map to themselves; the rest index the table from 0.
char16_t ByteToUnicode(unsigned char b)
{
    return b < 0x80 ? char16_t(b) : kCp1251High[b - 0x80];
}

// A linear search over the 128 table entries; -1 means cp1251 has no byte for the code point, and
// callers substitute a replacement byte or leave the byte as it was.
int UnicodeToByte(char32_t u)
{
    if (u < 0x80)
        return int(u);
    for (int i = 0; i < 128; ++i)
        if (kCp1251High[i] == u)
            return 0x80 + i;
    return -1;
}

// Byte-to-byte upper and lower case maps for all 256 cp1251 bytes, built by converting each byte
// to its code point, shifting it within a Latin or Cyrillic case range, and mapping the result
// back.
struct CaseTables {
    std::array<unsigned char, 256> upper{}, lower{};
    CaseTables()
    {
        // Starting from the identity means that a byte with no case partner, or whose partner
        // cp1251 cannot encode, maps to itself.
        for (int b = 0; b < 256; ++b)
            upper[b] = lower[b] = static_cast<unsigned char>(b);
        for (int b = 0; b < 256; ++b) {
            char16_t u = ByteToUnicode(static_cast<unsigned char>(b));
            char16_t up = u, lo = u;
            if (u >= 'a' && u <= 'z')
                up = u - 32;
            else if (u >= 'A' && u <= 'Z')
                lo = u + 32;
            else if (u >= 0x0430 && u <= 0x044F)
                up = u - 0x20;
            else if (u >= 0x0410 && u <= 0x042F)
                lo = u + 0x20;
            else if (u >= 0x0450 && u <= 0x045F)
                up = u - 0x50;
            else if (u >= 0x0400 && u <= 0x040F)
                lo = u + 0x50;
            else if (u == 0x0491)
                up = 0x0490;
            else if (u == 0x0490)
                lo = 0x0491;
            // A shifted code point can lie outside cp1251; then UnicodeToByte gives -1 and the
            // identity entry stays.
            int ub = UnicodeToByte(up), lb = UnicodeToByte(lo);
            if (ub >= 0)
                upper[b] = static_cast<unsigned char>(ub);
            if (lb >= 0)
                lower[b] = static_cast<unsigned char>(lb);
        }
    }
};

// The function-local static builds the tables once, on the first call; later calls share the same
// instance.
const CaseTables& Cases()
{
    static const CaseTables tables;
    return tables;
}

} // namespace

// Each end is trimmed from its own side and e never passes b, so an all-blank input gives an empty
// view into s rather than a copy.
std::string_view TrimView(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string Trim(std::string_view s)
{
    return std::string(TrimView(s));
}

std::string TrimLeft(std::string_view s)
{
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b]))
        ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s)
{
    size_t e = s.size();
    while (e > 0 && IsBlank(s[e - 1]))
        --e;
    return std::string(s.substr(0, e));
}

// Only ASCII letters change, so the result has the same length and cp1251 letters keep their
// bytes; AnsiUpperCase maps those too.
std::string UpperCase(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    return r;
}

std::string LowerCase(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return r;
}

// Every byte goes through the lookup table; a byte with no partner maps to itself.
std::string AnsiUpperCase(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = char(Cases().upper[static_cast<unsigned char>(c)]);
    return r;
}

std::string AnsiLowerCase(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = char(Cases().lower[static_cast<unsigned char>(c)]);
    return r;
}

// Compares bytes as unsigned values after ASCII upper-casing, so "abc" vs "ABD" gives -1; when one
// string is a prefix of the other, the shorter one sorts first.
int CompareText(std::string_view a, std::string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z')
            x -= 32;
        if (y >= 'a' && y <= 'z')
            y -= 32;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The length test comes first, so strings of different lengths return false without a byte-by-byte
// comparison.
bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CompareText(a, b) == 0;
}

// Both sides are lower-cased through the table and compared as code points rather than raw bytes,
// which puts letters in code-point order instead of cp1251 byte order.
int AnsiCompareText(std::string_view a, std::string_view b)
{
    // Ordering by Unicode code point of the lower-cased characters: Cyrillic letters then sort
    // alphabetically (with Ё next to Е only approximately, which no caller relies on).
    size_t n = std::min(a.size(), b.size());
    const auto& lower = Cases().lower;
    for (size_t i = 0; i < n; ++i) {
        char16_t x = ByteToUnicode(lower[static_cast<unsigned char>(a[i])]);
        char16_t y = ByteToUnicode(lower[static_cast<unsigned char>(b[i])]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string PercentDecoded(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' is decoded only when two hex digits follow it; "%4" at the end or "%zz" is copied
        // literally. Example: "a%41b" becomes "aAb".
        if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
            out += char(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool AnsiSameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && AnsiCompareText(a, b) == 0;
}

// Compares only the first prefix.size() bytes of s with ASCII case folding, so an empty prefix
// matches any s.
bool StartsText(std::string_view prefix, std::string_view s)
{
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

int Pos(std::string_view sub, std::string_view s, int from)
{
    // from may equal s.size()+1, where a non-empty sub cannot be found and the result is 0; a from
    // further out also returns 0 without searching. Example: Pos("c", "abc") is 3.
    if (sub.empty() || from < 1 || size_t(from - 1) > s.size())
        return 0;
    size_t p = s.find(sub, size_t(from - 1));
    return p == std::string_view::npos ? 0 : int(p + 1);
}

std::string Copy(std::string_view s, long long index, long long count)
{
    // An index below 1 is clamped to 1 but the count is not shortened, so Copy("abc", 0, 2) gives
    // "ab"; Copy("abcdef", 3, 10) is clipped to "cdef".
    if (index < 1)
        index = 1;
    if (count <= 0 || index > static_cast<long long>(s.size()))
        return {};
    size_t start = size_t(index - 1);
    size_t avail = s.size() - start;
    return std::string(s.substr(start, std::min<unsigned long long>(avail, (unsigned long long)count)));
}

std::string IntToStr(long long v)
{
    return std::to_string(v);
}

std::string IntToHex(unsigned long long v, int digits)
{
    static const char* hex = "0123456789ABCDEF";
    std::string r;
    // The do-while emits at least one digit, so 0 gives "0"; digits only pads with zeros and never
    // truncates, so IntToHex(255, 1) is "FF".
    do {
        r.insert(r.begin(), hex[v & 15]);
        v >>= 4;
    } while (v);
    while (int(r.size()) < digits)
        r.insert(r.begin(), '0');
    return r;
}

namespace {

// The grammar: optional spaces or tabs, an optional sign, an optional "$" or "0x" prefix, then at
// least one digit. Nothing may follow, so a trailing blank makes parsing fail.
bool ParseInt64(std::string_view s, long long& out)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size())
        return false;
    unsigned long long v = 0;
    // The negative limit is one more than the positive one, so "-9223372036854775808" parses while
    // "9223372036854775808" fails.
    const unsigned long long limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
    for (; i < s.size(); ++i) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // This checks v*base + d <= limit before the multiplication can wrap. Example with the
        // positive limit: v = 922337203685477580 accepts d = 7, which gives exactly INT64_MAX, and
        // rejects d = 8.
        if (v > (limit - d) / base)
            return false;
        v = v * base + d;
    }
    // Negation is done in unsigned arithmetic, so the magnitude 2^63 becomes INT64_MIN without a
    // signed overflow.
    out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return true;
}

} // namespace

long long StrToInt64(std::string_view s)
{
    long long v;
    if (!ParseInt64(s, v))
        RaiseInvalidInteger(std::string(s));
    return v;
}

// Input that is valid but outside the 32-bit range, such as "2147483648", fails in the same way as
// malformed text.
bool TryStrToInt(std::string_view s, int& out)
{
    long long v;
    if (!ParseInt64(s, v) || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = int(v);
    return true;
}

int StrToInt(std::string_view s)
{
    int v;
    if (!TryStrToInt(s, v))
        RaiseInvalidInteger(std::string(s));
    return v;
}

// def is returned for malformed and for out-of-range text alike, so the caller cannot tell the two
// apart.
int StrToIntDef(std::string_view s, int def)
{
    int v;
    return TryStrToInt(s, v) ? v : def;
}

// Each conversion takes the next argument in order; surplus arguments are ignored, while a missing
// one or a type mismatch raises EKvConvertError.
std::string FormatV(std::string_view fmt, const std::vector<FormatArg>& args)
{
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Flags may come in any order and may repeat; the width and precision digits follow them.
        size_t j = i + 1;
        bool left = false, zero = false;
        while (j < fmt.size() && (fmt[j] == '-' || fmt[j] == '0')) {
            (fmt[j] == '-' ? left : zero) = true;
            ++j;
        }
        int width = 0, prec = -1;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
            width = width * 10 + (fmt[j++] - '0');
        if (j < fmt.size() && fmt[j] == '.') {
            prec = 0;
            ++j;
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
                prec = prec * 10 + (fmt[j++] - '0');
        }
        // A specification cut off at the end of the format is copied to the output verbatim and
        // ends formatting.
        if (j >= fmt.size()) {
            out += fmt.substr(i);
            break;
        }
        char conv = fmt[j];
        std::string piece;
        const FormatArg* a = next < args.size() ? &args[next] : nullptr;
        ++next;
        if (!a)
            throw EKvConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
        switch (conv) {
        case 's':
            // %s also accepts a number and prints it in decimal; for %s, precision truncates the
            // text to at most that many characters.
            piece = a->isText ? a->text : std::to_string(a->number);
            if (prec >= 0 && int(piece.size()) > prec)
                piece.resize(size_t(prec));
            break;
        case 'd':
        case 'u':
            if (a->isText)
                throw EKvConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
            piece =
                a->isUnsigned ? std::to_string(static_cast<unsigned long long>(a->number)) : std::to_string(a->number);
            // For %d/%u, precision is a minimum digit count and leaves the sign in front. Example:
            // "%5.3d" with -7 gives "-007", then the width pads it to " -007".
            if (prec > 0) {
                bool neg = !piece.empty() && piece[0] == '-';
                std::string digits = neg ? piece.substr(1) : piece;
                while (int(digits.size()) < prec)
                    digits.insert(digits.begin(), '0');
                piece = (neg ? "-" : "") + digits;
            }
            break;
        case 'x':
        case 'X': {
            if (a->isText)
                throw EKvConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
            // A negative number is reinterpreted as unsigned, so -1 prints as sixteen F digits.
            piece = IntToHex(static_cast<unsigned long long>(a->number), prec > 0 ? prec : 0);
            if (conv == 'x')
                piece = LowerCase(piece);
            break;
        }
        default:
            throw EKvConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
        }
        // A zero pad applies only when right-aligned and not %s; with a '-' flag the padding is
        // always spaces on the right.
        if (int(piece.size()) < width) {
            std::string pad(size_t(width) - piece.size(), zero && !left && conv != 's' ? '0' : ' ');
            piece = left ? piece + pad : pad + piece;
        }
        out += piece;
        // The loop's ++i then resumes after the conversion character.
        i = j;
    }
    return out;
}

std::string Cp1251ToUtf8(std::string_view s)
{
    std::string out;
    // Each code point here comes from the table and lies below U+10000, so one to three output
    // bytes per input byte cover every case. Example: U+0410 becomes 0xD0 0x90.
    out.reserve(s.size() * 2);
    for (char ch : s) {
        char16_t u = ByteToUnicode(static_cast<unsigned char>(ch));
        if (u < 0x80)
            out += char(u);
        else if (u < 0x800) {
            out += char(0xC0 | (u >> 6));
            out += char(0x80 | (u & 0x3F));
        } else {
            out += char(0xE0 | (u >> 12));
            out += char(0x80 | ((u >> 6) & 0x3F));
            out += char(0x80 | (u & 0x3F));
        }
    }
    return out;
}

std::string Utf8ToCp1251(std::string_view s, char replacement)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t u;
        size_t len;
        if (c < 0x80) {
            u = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            u = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            u = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            u = c & 0x07;
            len = 4;
        } else {
            // A byte that cannot start a sequence, a stray continuation byte included, becomes one
            // replacement and is consumed by itself.
            out += replacement;
            ++i;
            continue;
        }
        // A truncated sequence or a bad continuation byte also yields one replacement and advances
        // only past the lead byte, so the bytes after it are decoded again.
        bool ok = i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                u = (u << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out += replacement;
            ++i;
            continue;
        }
        // A code point outside cp1251, including anything above the BMP, finds no table entry and
        // becomes the replacement.
        int b = UnicodeToByte(u);
        out += b >= 0 ? char(b) : replacement;
        i += len;
    }
    return out;
}

std::u16string Cp1251ToUtf16(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    for (char ch : s)
        out += ByteToUnicode(static_cast<unsigned char>(ch));
    return out;
}

// A valid surrogate pair counts as one character and gives one replacement; a lone surrogate fails
// the lookup and is replaced by itself.
std::string Utf16ToCp1251(std::u16string_view s, char replacement)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            ++i; // a character outside the BMP: cp1251 has none of them
            out += replacement;
            continue;
        }
        int b = UnicodeToByte(u);
        out += b >= 0 ? char(b) : replacement;
    }
    return out;
}

bool IsValidUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t min;
        char32_t u;
        // Starting at 0xC2 rules out the overlong two-byte leads C0 and C1; leads from 0xF5 upward
        // and stray continuation bytes fall through to the rejection.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            min = 0x80;
            u = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
            u = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            min = 0x10000;
            u = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            u = (u << 6) | (cc & 0x3F);
        }
        // The minimum rejects overlong forms of three and four bytes; "\xE0\x80\x80" decodes to 0,
        // which is below 0x800, and fails.
        if (u < min || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool IsUtf8TextFile(std::string_view fileBytes)
{
    const bool hasHighBytes =
        std::any_of(fileBytes.begin(), fileBytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // Pure ASCII returns false: its bytes read the same as cp1251, so TextFileToAnsi passes it
    // through unchanged.
    return hasHighBytes && IsValidUtf8(fileBytes);
}

std::string TextFileToAnsi(std::string_view fileBytes)
{
    if (!IsUtf8TextFile(fileBytes))
        return std::string(fileBytes);
    // The mark is removed only after the file has been taken as UTF-8; its three high bytes
    // already count toward that decision.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (fileBytes.substr(0, kBom.size()) == kBom)
        fileBytes.remove_prefix(kBom.size());
    return Utf8ToCp1251(fileBytes);
}

// No byte-order mark is written, and any byte sequence converts, since each cp1251 byte has a
// table entry.
std::string AnsiToTextFile(std::string_view text)
{
    return Cp1251ToUtf8(text);
}

// ---- Outside text ----------------------------------------------------------------------------

namespace {

// 0x98 is no character of cp1251; it stands for U+0098, a control of its own (it opens a string
// that a terminal swallows up to its end), once the text is UTF-8.
constexpr bool IsControl(unsigned char c)
{
    // CR and LF are controls as well, so the text form writes them as "\x0D" and "\x0A"; only the
    // transcript form gives them names.
    return (c < 0x20 && c != '\t') || c == 0x7F || c == 0x98;
}

} // namespace

bool HasControls(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

// Each control byte becomes four characters, "\x" plus two upper-case hex digits, so 0x1B becomes
// "\x1B"; the reserve covers only text with no controls.
std::string EscapeControls(std::string_view text, TControlEscapes form)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool transcript = form == TControlEscapes::ceTranscript;
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (transcript) {
            // In transcript form these named escapes come before the hex test, so CR, LF and TAB
            // never appear as "\x.." and a backslash is doubled so that the text can be read back.
            const char* named = c == '\r'   ? "\\r"
                                : c == '\n' ? "\\n"
                                : c == '\t' ? "\\t"
                                : c == '\\' ? "\\\\"
                                            : nullptr;
            if (named) {
                out += named;
                continue;
            }
        }
        if (IsControl(c)) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

namespace {

// What may stand beside a token that a server's reply quotes: "user=x", "'x'", "(x)", "x: ...".
bool IsTokenBound(char c)
{
    // Includes CR and LF, so a token at the end of a reply line still counts as standing alone.
    constexpr std::string_view bounds = " \t\r\n\"'`()[]{}<>=:,;";
    return bounds.find(c) != std::string_view::npos;
}

bool StartsToken(std::string_view text, size_t at)
{
    return at == 0 || IsTokenBound(text[at - 1]);
}

// A sentence's end counts only where the sentence ends: the "." of "wrong: x." but not the one
// of "5.7.1", whose "5" stays.
bool EndsToken(std::string_view text, size_t end)
{
    // The byte just after the secret may end it, or it may be a '.', '!' or '?' that a bound or
    // the end of the text follows. In "wrong: x." the secret "x" ends at the '.', while in "5.7.1"
    // the '.' is followed by '7', so "5" stays.
    if (end == text.size() || IsTokenBound(text[end]))
        return true;
    const char c = text[end];
    return (c == '.' || c == '!' || c == '?') && (end + 1 == text.size() || IsTokenBound(text[end + 1]));
}

} // namespace

// Masks every occurrence of each secret whose neighbours pass StartsToken and EndsToken,
// processing the secrets from longest to shortest.
std::string MaskSecretTokens(std::string text, const std::vector<std::string>& secrets, std::string_view mask)
{
    std::vector<const std::string*> longestFirst;
    for (const std::string& secret : secrets)
        if (!secret.empty())
            longestFirst.push_back(&secret);
    // The pointers refer into secrets, which outlives the loop; the stable sort keeps secrets of
    // equal length in the order the caller gave them.
    std::stable_sort(longestFirst.begin(), longestFirst.end(),
                     [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    for (const std::string* secret : longestFirst) {
        for (size_t p = text.find(*secret); p != std::string::npos;) {
            if (StartsToken(text, p) && EndsToken(text, p + secret->size())) {
                text.replace(p, secret->size(), mask);
                // The search resumes after the inserted mask, so a mask that contains the secret
                // is not matched again.
                p = text.find(*secret, p + mask.size());
            } else {
                // Without a match, the search moves on by one byte, so overlapping occurrences
                // such as a later one that does stand alone are still tried.
                p = text.find(*secret, p + 1);
            }
        }
    }
    return text;
}

// ---- Dates ------------------------------------------------------------------------------------

namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // Years are counted from March, so the leap day is the last day of the year; era uses floor
    // division so negative years land in the right 400-year cycle.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months are renumbered with March as 0. Example for 1970-01-01: y becomes 1969, era 4, yoe
    // 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil: it splits the day count into 400-year eras, years and March-based
// days, then converts back to a January-based month and a calendar year.
void CivilFromDays(long long z, int& y, int& m, int& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yy + (m <= 2));
}

// TDateTime counts days from 1899-12-30; the Unix day count starts 25569 days later.
constexpr long long kDateTimeDaysBeforeUnix = 25569;

} // namespace

// Gregorian rule: 1900 is not a leap year and 2000 is.
bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Only years 1..9999 are accepted. EncodeDate(1970, 1, 1) gives 25569.0, and 1899-12-30 gives 0.
bool TryEncodeDate(int year, int month, int day, TDateTime& out)
{
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    // February gets its 29th day only in leap years, so 1900-02-29 is rejected.
    int dim = mdays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    if (day > dim)
        return false;
    out = double(DaysFromCivil(year, unsigned(month), unsigned(day)) + kDateTimeDaysBeforeUnix);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        return false;
    // The time is the fraction of a day in milliseconds; 12:00:00.000 gives 0.5.
    out = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0;
    return true;
}

TDateTime EncodeDate(int year, int month, int day)
{
    TDateTime t;
    if (!TryEncodeDate(year, month, day, t))
        throw EKvConvertError("Invalid argument to date encode");
    return t;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec)
{
    TDateTime t;
    if (!TryEncodeTime(hour, minute, second, msec, t))
        throw EKvConvertError("Invalid argument to time encode");
    return t;
}

DateParts DecodeDateTime(TDateTime t)
{
    DateParts p;
    double dayPart = std::trunc(t);
    // trunc and fabs keep the time of day positive even for a negative t: -1.25 means day -1 at
    // 06:00, not 18:00.
    long long ms = std::llround(std::fabs(t - dayPart) * 86400000.0);
    long long days = static_cast<long long>(dayPart);
    // Rounding to milliseconds can reach a full day; the carry goes one day further from zero.
    // Example: 0.9999999999 decodes as 1899-12-31 00:00:00.000.
    if (ms >= 86400000) {
        ms -= 86400000;
        days += t < 0 ? -1 : 1;
    }
    // The days are shifted onto the Unix count so that CivilFromDays, which counts from
    // 1970-01-01, produces the calendar date.
    CivilFromDays(days - kDateTimeDaysBeforeUnix, p.year, p.month, p.day);
    p.hour = int(ms / 3600000);
    p.minute = int(ms / 60000 % 60);
    p.second = int(ms / 1000 % 60);
    p.msec = int(ms % 1000);
    // The remainder is corrected into 0..6 for negative day counts: day 0 gives -1, which becomes
    // 6, so dayOfWeek is 7 (Saturday).
    long long w = (days - 1) % 7; // 1899-12-31 was a Sunday
    if (w < 0)
        w += 7;
    p.dayOfWeek = int(w) + 1;
    return p;
}

// Runs a full decode and keeps only the weekday.
int DayOfWeek(TDateTime t)
{
    return DecodeDateTime(t).dayOfWeek;
}

} // namespace kv
