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

constexpr std::array<uint8_t, 256> kTextClasses = MakeClasses();

// Binary data has no lines: its CR and LF bytes are escaped like any other control byte.
constexpr std::array<uint8_t, 256> MakeBinaryClasses()
{
    std::array<uint8_t, 256> t = MakeClasses();
    t['\r'] = kEscape;
    t['\n'] = kEscape;
    return t;
}

constexpr std::array<uint8_t, 256> kBinaryClasses = MakeBinaryClasses();
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The piece of every byte in the middle of a line: the byte itself or its "=XX" escape, and its
// length; a line-break byte has the length kBreak, so that one look-up tells the plain loop to stop.
struct alignas(4) Piece {
    char text[3];
    uint8_t length;
};

constexpr uint8_t kBreak = 0x80;

constexpr std::array<Piece, 256> MakePieces(const std::array<uint8_t, 256>& classes)
{
    std::array<Piece, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const uint8_t k = classes[size_t(c)];
        if (k == kLiteral || k == kBlank)
            t[size_t(c)] = Piece{{char(c), 0, 0}, 1};
        else if (k == kLineBreak)
            t[size_t(c)] = Piece{{0, 0, 0}, kBreak};
        else
            t[size_t(c)] = Piece{{'=', kHexDigits[c >> 4], kHexDigits[c & 15]}, 3};
    }
    return t;
}

constexpr std::array<Piece, 256> kTextPieces = MakePieces(kTextClasses);
constexpr std::array<Piece, 256> kBinaryPieces = MakePieces(kBinaryClasses);

// Room past the end of the text for the fixed-size copies that write a little beyond it.
constexpr size_t kSlack = 64;

// An upper bound of the encoded length, so that the output is allocated once. Escapes and "."
// grow by 2; a line-break byte by at most 3 (CR LF for a bare CR or LF, and the "=20" or "=09" of
// the blank before it); the end of the data by 4 (an escaped blank and CR LF); every soft-broken
// line holds at least 68 characters and adds 3 ("=" CR LF).
size_t EncodedLengthBound(const uint8_t* in, size_t n)
{
    // Counted without branches, in runs short enough for a byte-wide count, so that the compiler
    // can take many bytes per step.
    size_t grown = 0;
    for (size_t i = 0; i < n;) {
        const size_t end = std::min(n, i + 255);
        uint8_t part = 0;
        for (; i < end; ++i) {
            const uint8_t c = in[i];
            part += uint8_t(uint8_t(c - 32) > 94 && c != '\t') | uint8_t(c == '=') | uint8_t(c == '.');
        }
        grown += 3 * size_t(part);
    }
    const size_t base = n + grown + 4;
    return base + (base / 68 + 1) * 3 + kSlack;
}

// A piece placed at or after this line length no longer moves the break mark (position 72).
constexpr size_t kMarkLimit = 71;
// A line that has grown past this length is cut (position 74).
constexpr size_t kCutLength = 73;
// Below this line length a piece of at most three characters neither passes the mark limit nor
// reaches a cut, so pieces go in without either test.
constexpr size_t kPlainLength = kMarkLimit - 3;

// The output line being built lives in the output text itself, from lineStart to o; the mark is
// where the last piece that began below the mark limit starts. At a soft break the (at most eight)
// characters from the mark on move three places right to make room for "=" CR LF.
//
// Binary data (Binary set) has no hard line breaks: CR and LF are "=0D" and "=0A", and the text
// ends with a soft break "=" instead of a line end, so that a decoder gives back exactly the bytes
// whatever follows (the writer's line end, a boundary). Its blanks are never last on a line.
template <bool Binary> std::string EncodeCore(const uint8_t* in, size_t n)
{
    constexpr const std::array<uint8_t, 256>& kClasses = Binary ? kBinaryClasses : kTextClasses;
    constexpr const std::array<Piece, 256>& kPieces = Binary ? kBinaryPieces : kTextPieces;
    const size_t bound = EncodedLengthBound(in, n);
    std::string result;
    result.reserve(bound);
    KvAdviseLargePages(result.data(), result.capacity());
    // The text grows block by block within the reserved room, so that its zero fill lands in the
    // cache just before the pieces overwrite it. A block of L bytes adds at most 4 L + 64.
    constexpr size_t kBlock = 2048;
    size_t o = 0, i = 0, lineStart = 0, mark = 0;
    while (i < n) {
        const size_t stop = std::min(n, i + kBlock);
        result.resize(std::min(bound, o + 4 * (stop - i) + kSlack));
        char* const out = result.data();
        while (i < stop) {
            const size_t len = o - lineStart;
            if (len < kPlainLength) {
                if (len == 0 && in[i] == '.') {
                    out[o] = '=';
                    out[o + 1] = '2';
                    out[o + 2] = 'E';
                    mark = o;
                    o += 3;
                    ++i;
                    continue;
                }
                const size_t end = std::min(stop, i + (kPlainLength + 2 - len) / 3);
                for (; i < end; ++i) {
                    const Piece piece = kPieces[in[i]];
                    if (piece.length == kBreak)
                        break;
                    mark = o;
                    std::memcpy(out + o, &piece, 4);
                    o += piece.length;
                }
                if (i == end)
                    continue;
            }
            const uint8_t c = in[i];
            if (kClasses[c] == kLineBreak) {
                // A blank put in as itself turns out to end its line: it is escaped now. It was
                // placed below the plain length, so the longer piece moves neither mark nor cut.
                if (i > 0 && (in[i - 1] == ' ' || in[i - 1] == '\t') && o > lineStart &&
                    out[o - 1] == char(in[i - 1])) {
                    out[o - 1] = '=';
                    out[o] = kHexDigits[in[i - 1] >> 4];
                    out[o + 1] = kHexDigits[in[i - 1] & 15];
                    o += 2;
                }
                out[o++] = '\r';
                out[o++] = '\n';
                i += (c == '\r' && i + 1 < n && in[i + 1] == '\n') ? 2 : 1;
                lineStart = mark = o;
                continue;
            }
            if (len < kMarkLimit)
                mark = o;
            if (!Binary && kClasses[c] == kBlank && (i + 1 == n || kClasses[in[i + 1]] == kLineBreak)) {
                out[o] = '=';
                out[o + 1] = kHexDigits[c >> 4];
                out[o + 2] = kHexDigits[c & 15];
                o += 3;
            } else {
                std::memcpy(out + o, &kPieces[c], 4);
                o += kPieces[c].length;
            }
            ++i;
            if (o - lineStart > kCutLength) {
                const size_t carried = o - mark;
                char moved[16];
                std::memcpy(moved, out + mark, sizeof moved);
                out[mark] = '=';
                out[mark + 1] = '\r';
                out[mark + 2] = '\n';
                lineStart = mark + 3;
                // A carried "." would begin the line bare, and the writer does not stuff
                // quoted-printable lines: the server would take it for stuffing and drop it.
                if (moved[0] == '.') {
                    out[lineStart] = '=';
                    out[lineStart + 1] = '2';
                    out[lineStart + 2] = 'E';
                    std::memcpy(out + lineStart + 3, moved + 1, sizeof moved - 1);
                    o = lineStart + carried + 2;
                } else {
                    std::memcpy(out + lineStart, moved, sizeof moved);
                    o = lineStart + carried;
                }
                mark = lineStart;
            }
        }
    }
    if constexpr (Binary) {
        if (n > 0) {
            result.resize(std::max(result.size(), o + 8));
            result[o++] = '=';
        }
        result.resize(o);
        return result;
    }
    // The last line ends with the data rather than with a line break of its own.
    if (n > 0 && kClasses[in[n - 1]] != kLineBreak) {
        result.resize(std::max(result.size(), o + 8));
        char* const out = result.data();
        if ((in[n - 1] == ' ' || in[n - 1] == '\t') && o > lineStart && out[o - 1] == char(in[n - 1])) {
            out[o - 1] = '=';
            out[o] = kHexDigits[in[n - 1] >> 4];
            out[o + 1] = kHexDigits[in[n - 1] & 15];
            o += 2;
        }
        out[o++] = '\r';
        out[o++] = '\n';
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
    const auto encode = [this](const uint8_t* bytes, size_t count) {
        return Binary ? EncodeCore<true>(bytes, count) : EncodeCore<false>(bytes, count);
    };
    if (const uint8_t* bytes = KvBytesAtPosition(source)) {
        std::string result = encode(bytes, size_t(n));
        source.Seek(0, soEnd);
        return result;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(n)]);
    KvReadExactly(source, buffer.get(), n);
    return encode(buffer.get(), size_t(n));
}

void TKvDecoderQuotedPrintable::DecodeInto(std::string_view text, int32_t, int32_t)
{
    TStream& destination = CheckedDestination();

    // Blanks in the run of blanks and line breaks that ends the text go; its line breaks stay.
    // The text is not copied for that: it is read as its body up to the run, then the run's line
    // breaks.
    size_t body = text.size();
    while (body > 0 && (text[body - 1] == ' ' || text[body - 1] == '\t' || IsLineBreak(text[body - 1])))
        --body;
    std::string tail;
    for (size_t k = body; k < text.size(); ++k)
        if (IsLineBreak(text[k]))
            tail += text[k];
    const char* const in = text.data();
    const size_t n = body + tail.size();
    const auto at = [&](size_t k) { return k < body ? in[k] : tail[k - body]; };

    // The bytes go out through a small buffer of fixed size rather than one as large as the text.
    constexpr size_t kBuffer = 16384;
    char w[kBuffer];
    size_t o = 0;
    const auto flushIfFull = [&] {
        if (o > kBuffer - 16) {
            destination.WriteBuffer(w, int64_t(o));
            o = 0;
        }
    };

    // One literal character or one escape at p, with every rule; returns the position after it.
    const auto step = [&](size_t p) {
        const char c = at(p);
        if (c != '=') {
            w[o++] = c;
            return p + 1;
        }
        ++p;
        if (p >= n)
            return p;
        int value = 0, digits = 0;
        for (int d; digits < 2 && p < n && (d = HexValue(at(p))) >= 0; ++digits, ++p)
            value = value * 16 + d;
        if (digits == 0) {
            for (int k = 0; k < 2 && p < n && IsLineBreak(at(p)); ++k)
                ++p;
        } else if (value == 32 && p < n && IsLineBreak(at(p))) {
            w[o++] = ' ';
            w[o++] = '\r';
            w[o++] = '\n';
            for (int k = 0; k < 2 && p < n && IsLineBreak(at(p)); ++k)
                ++p;
        } else {
            w[o++] = char(value);
        }
        return p;
    };

    // Within the body, with three characters to look at past p, the common cases go without the
    // general step: a run of literal characters up to the next "=" (eight at a time), a two-digit
    // escape, a soft break. No piece writes more bytes than it reads, so a stretch of input shorter
    // than the buffer fits without a test per piece.
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL, lows = highs - ones;
    size_t p = 0;
    while (p + 3 < body) {
        if (o > 0) {
            destination.WriteBuffer(w, int64_t(o));
            o = 0;
        }
        const size_t stretch = std::min(body - 3, p + kBuffer - 16);
        while (p < stretch) {
            const char c = in[p];
            if (c != '=') {
                if (p + 8 <= body) {
                    uint64_t x;
                    std::memcpy(&x, in + p, 8);
                    const uint64_t y = x ^ (ones * '=');
                    // The high bit of each byte that is "=", exactly (no borrow runs across bytes).
                    const uint64_t equals = ~(((y & lows) + lows) | y) & highs;
                    const unsigned run =
                        unsigned(std::endian::native == std::endian::little ? std::countr_zero(equals)
                                                                            : std::countl_zero(equals)) /
                        8;
                    std::memcpy(w + o, &x, 8);
                    o += run;
                    p += run;
                    continue;
                }
                w[o++] = c;
                ++p;
                continue;
            }
            const int high = HexValue(in[p + 1]), low = HexValue(in[p + 2]);
            if ((high | low) >= 0) {
                const int value = high * 16 + low;
                if (value != 32 || !IsLineBreak(in[p + 3])) {
                    w[o++] = char(value);
                    p += 3;
                    continue;
                }
            } else if (in[p + 1] == '\r' && in[p + 2] == '\n') {
                p += 3;
                continue;
            }
            p = step(p);
        }
    }
    while (p < n) {
        flushIfFull();
        p = step(p);
    }
    if (o > 0)
        destination.WriteBuffer(w, int64_t(o));
}
