#include "KvCoderQuotedPrintable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace {

enum : uint8_t { kLiteral, kBlank, kEscape, kLineBreak };

constexpr std::array<uint8_t, 256> MakeClasses()
{
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if ((c >= 33 && c <= 60) || (c >= 62 && c <= 126))
            t[c] = kLiteral;
        else if (c == ' ' || c == '\t')
            t[c] = kBlank;
        else if (c == '\r' || c == '\n')
            t[c] = kLineBreak;
        else
            t[c] = kEscape;
    }
    return t;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The piece of every byte in the middle of a line: the byte itself or its "=XX" escape, padded to
// four characters so that it is stored with one fixed-size copy.
struct Piece {
    char text[4];
    uint8_t length;
};

constexpr std::array<Piece, 256> MakePieces()
{
    std::array<Piece, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (kClasses[size_t(c)] == kLiteral || kClasses[size_t(c)] == kBlank)
            t[size_t(c)] = Piece{{char(c), 0, 0, 0}, 1};
        else
            t[size_t(c)] = Piece{{'=', kHexDigits[c >> 4], kHexDigits[c & 15], 0}, 3};
    }
    return t;
}

constexpr std::array<Piece, 256> kPieces = MakePieces();

// Characters a byte can add: 2 for an escape or a leading-dot escape; 3 for a line-break byte (a CR
// LF in place of a bare CR or LF, and the "=20" or "=09" of a blank that it may follow).
constexpr std::array<uint8_t, 256> MakeExtra()
{
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[size_t(c)] = kClasses[size_t(c)] == kEscape || c == '.' ? 2 : kClasses[size_t(c)] == kLineBreak ? 3 : 0;
    return t;
}

constexpr std::array<uint8_t, 256> kExtra = MakeExtra();

// An upper bound of the encoded length, so that the output is allocated once: every byte's own
// growth, the blank that may end the data, and 5 characters per soft break, of which there is at
// most one per 64 characters.
size_t EncodedLengthBound(const uint8_t* in, size_t n)
{
    size_t base = n + 2;
    for (size_t i = 0; i < n; ++i)
        base += kExtra[in[i]];
    return base + (base / 64 + 1) * 5 + 16;
}

// How many of the eight bytes, from the first on, are printable ASCII other than "=" (codes 32..126
// without 61): each of those is its own piece as long as it is not last on its line. The lowest
// flagged byte of each test is exact; borrows and carries only spoil the bytes above it.
inline unsigned PlainPrefix(uint64_t x)
{
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const uint64_t below32 = (x - ones * 32) & ~x & highs;
    const uint64_t above126 = ((x + ones) | x) & highs;
    const uint64_t y = x ^ (ones * '=');
    const uint64_t equals = (y - ones) & ~y & highs;
    const uint64_t flagged = below32 | above126 | equals;
    if (flagged == 0)
        return 8;
    if constexpr (std::endian::native == std::endian::little)
        return unsigned(std::countr_zero(flagged)) / 8;
    else
        return 0;
}

// A piece placed at or after this line length no longer moves the break mark (position 72).
constexpr size_t kMarkLimit = 71;
// A line that has grown past this length is cut (position 74).
constexpr size_t kCutLength = 73;

// The output line being built lives in the output text itself, from lineStart to o; the mark is
// where the last piece that began below the mark limit starts. At a soft break the (at most eight)
// characters from the mark on move three places right to make room for "=" CR LF.
std::string EncodeCore(const uint8_t* in, size_t n)
{
    // One input byte gives at most 3 characters and a soft break 5 more: room for 8 per byte of a
    // block is checked once per block instead of once per byte.
    constexpr size_t kBlock = 4096;
    std::string result(EncodedLengthBound(in, n), '\0');
    size_t o = 0, i = 0, lineStart = 0, mark = 0;
    while (i < n) {
        const size_t stop = std::min(n, i + kBlock);
        const size_t need = o + 8 * (stop - i) + 8;
        if (need > result.size())
            result.resize(std::max(need, result.size() + result.size() / 2));
        char* const out = result.data();
        while (i < stop) {
            const uint8_t c = in[i];
            const uint8_t k = kClasses[c];
            if (k == kLineBreak) {
                out[o++] = '\r';
                out[o++] = '\n';
                i += (c == '\r' && i + 1 < n && in[i + 1] == '\n') ? 2 : 1;
                lineStart = mark = o;
                continue;
            }
            size_t len = o - lineStart;
            // Runs of plain text well before the mark limit go eight bytes at a time: no soft
            // break can fall due there and the mark ends on the run's last byte.
            if (len + 8 <= kMarkLimit && i + 8 < stop && (len != 0 || c != '.') && kClasses[in[i + 8]] != kLineBreak) {
                uint64_t x;
                std::memcpy(&x, in + i, 8);
                unsigned plain = PlainPrefix(x);
                // A blank right before a line break ends its line and must be escaped.
                if (plain < 8 && plain > 0 && in[i + plain - 1] == ' ' && kClasses[in[i + plain]] == kLineBreak)
                    --plain;
                if (plain > 0) {
                    std::memcpy(out + o, in + i, 8);
                    o += plain;
                    i += plain;
                    mark = o - 1;
                    continue;
                }
            }
            if (len < kMarkLimit)
                mark = o;
            if ((c == '.' && len == 0) || (k == kBlank && (i + 1 == n || kClasses[in[i + 1]] == kLineBreak))) {
                out[o] = '=';
                out[o + 1] = kHexDigits[c >> 4];
                out[o + 2] = kHexDigits[c & 15];
                o += 3;
            } else {
                std::memcpy(out + o, kPieces[c].text, 4);
                o += kPieces[c].length;
            }
            ++i;
            if (o - lineStart > kCutLength) {
                const size_t carried = o - mark;
                std::memmove(out + mark + 3, out + mark, carried);
                out[mark] = '=';
                out[mark + 1] = '\r';
                out[mark + 2] = '\n';
                lineStart = mark + 3;
                o = lineStart + carried;
                // A carried "." would begin the line bare, and the writer does not stuff
                // quoted-printable lines: the server would take it for stuffing and drop it.
                if (out[lineStart] == '.') {
                    std::memmove(out + lineStart + 3, out + lineStart + 1, carried - 1);
                    out[lineStart] = '=';
                    out[lineStart + 1] = '2';
                    out[lineStart + 2] = 'E';
                    o += 2;
                }
                mark = lineStart;
            }
        }
    }
    // The last line ends with the data rather than with a line break of its own.
    if (n > 0 && kClasses[in[n - 1]] != kLineBreak) {
        if (o + 2 > result.size())
            result.resize(o + 2);
        result[o++] = '\r';
        result[o++] = '\n';
    }
    result.resize(o);
    return result;
}

constexpr std::array<int8_t, 256> MakeHexValues()
{
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[size_t(c)] = c >= '0' && c <= '9'   ? int8_t(c - '0')
                       : c >= 'A' && c <= 'F' ? int8_t(c - 'A' + 10)
                       : c >= 'a' && c <= 'f' ? int8_t(c - 'a' + 10)
                                              : int8_t(-1);
    return t;
}

constexpr std::array<int8_t, 256> kHexValues = MakeHexValues();

inline int HexValue(char c)
{
    return kHexValues[static_cast<unsigned char>(c)];
}

inline bool IsLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

} // namespace

std::string TKvEncoderQuotedPrintable::EncodeStream(TStream& source, int32_t)
{
    const int64_t position = source.Position();
    const int64_t n = source.Size() - position;
    if (n <= 0)
        return {};
    if (const uint8_t* bytes = KvBytesAtPosition(source)) {
        std::string result = EncodeCore(bytes, size_t(n));
        source.Seek(0, soEnd);
        return result;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(n)]);
    KvReadExactly(source, buffer.get(), n);
    return EncodeCore(buffer.get(), size_t(n));
}

void TKvDecoderQuotedPrintable::DecodeInto(std::string_view text, int32_t, int32_t)
{
    TStream& destination = CheckedDestination();

    // Blanks in the run of blanks and line breaks that ends the text go; its line breaks stay.
    size_t runStart = text.size();
    while (runStart > 0 && (text[runStart - 1] == ' ' || text[runStart - 1] == '\t' || IsLineBreak(text[runStart - 1])))
        --runStart;
    std::string trimmedStore;
    std::string_view t = text;
    if (runStart < text.size()) {
        trimmedStore.assign(text.substr(0, runStart));
        for (size_t k = runStart; k < text.size(); ++k)
            if (IsLineBreak(text[k]))
                trimmedStore += text[k];
        t = trimmedStore;
    }

    // Decoding never lengthens the text ("=20" and one line-break character give the three
    // characters of " " CR LF), so the output fits in the input's length.
    const size_t n = t.size();
    std::unique_ptr<char[]> out(new char[n + 1]);
    char* const w = out.get();
    const char* const in = t.data();
    size_t o = 0, p = 0;
    while (p < n) {
        const char c = in[p];
        if (c != '=') {
            w[o++] = c;
            ++p;
            continue;
        }
        ++p;
        if (p >= n)
            break;
        int value = 0, digits = 0;
        for (int d; digits < 2 && p < n && (d = HexValue(in[p])) >= 0; ++digits, ++p)
            value = value * 16 + d;
        if (digits == 0) {
            for (int k = 0; k < 2 && p < n && IsLineBreak(in[p]); ++k)
                ++p;
        } else if (value == 32 && p < n && IsLineBreak(in[p])) {
            w[o++] = ' ';
            w[o++] = '\r';
            w[o++] = '\n';
            for (int k = 0; k < 2 && p < n && IsLineBreak(in[p]); ++k)
                ++p;
        } else {
            w[o++] = char(value);
        }
    }
    destination.WriteBuffer(w, int64_t(o));
}
