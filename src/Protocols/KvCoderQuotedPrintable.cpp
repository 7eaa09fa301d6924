#include "KvCoderQuotedPrintable.h"

#include <array>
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

// A piece placed at or after this line length no longer moves the break mark (position 72).
constexpr size_t kMarkLimit = 71;
// A line that has grown past this length is cut (position 74).
constexpr size_t kCutLength = 73;

inline void PutEscape(char* out, size_t& o, uint8_t c)
{
    out[o] = '=';
    out[o + 1] = kHexDigits[c >> 4];
    out[o + 2] = kHexDigits[c & 15];
    o += 3;
}

// The output line being built lives in the output buffer itself, from lineStart to o; the mark is
// where the last piece that began below the mark limit starts. At a soft break the (at most eight)
// characters from the mark on move three places right to make room for "=" CR LF.
std::string EncodeCore(const uint8_t* in, size_t n)
{
    // Content takes at most 3 characters per byte and a hard break 2 per line-break byte; a soft
    // break adds at most 5 after at least 22 bytes of content. 4n + 16 is always enough.
    const size_t capacity = 4 * n + 16;
    std::unique_ptr<char[]> buffer(new char[capacity]);
    char* const out = buffer.get();
    size_t o = 0, i = 0;
    while (i < n) {
        size_t lineStart = o, mark = o;
        while (i < n) {
            const uint8_t c = in[i];
            const uint8_t k = kClasses[c];
            if (k == kLineBreak)
                break;
            const size_t len = o - lineStart;
            if (len < kMarkLimit)
                mark = o;
            if (k == kLiteral) {
                if (c == '.' && len == 0)
                    PutEscape(out, o, c);
                else
                    out[o++] = char(c);
            } else if (k == kBlank) {
                const bool lastOfLine = i + 1 == n || in[i + 1] == '\r' || in[i + 1] == '\n';
                if (lastOfLine)
                    PutEscape(out, o, c);
                else
                    out[o++] = char(c);
            } else {
                PutEscape(out, o, c);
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
        out[o++] = '\r';
        out[o++] = '\n';
        if (i < n) {
            if (in[i] == '\r' && i + 1 < n && in[i + 1] == '\n')
                i += 2;
            else
                ++i;
        }
    }
    return std::string(out, o);
}

inline int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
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
    if (auto* memory = dynamic_cast<TMemoryStream*>(&source)) {
        std::string result = EncodeCore(reinterpret_cast<const uint8_t*>(memory->Memory()) + position, size_t(n));
        memory->Seek(0, soEnd);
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

    const size_t n = t.size();
    std::string out;
    out.reserve(n);
    size_t p = 0;
    while (p < n) {
        const void* hit = std::memchr(t.data() + p, '=', n - p);
        if (!hit) {
            out.append(t.substr(p));
            break;
        }
        const size_t q = size_t(static_cast<const char*>(hit) - t.data());
        out.append(t.substr(p, q - p));
        p = q + 1;
        if (p >= n)
            break;
        int value = 0, digits = 0;
        for (int d; digits < 2 && p < n && (d = HexValue(t[p])) >= 0; ++digits, ++p)
            value = value * 16 + d;
        if (digits == 0) {
            for (int k = 0; k < 2 && p < n && IsLineBreak(t[p]); ++k)
                ++p;
        } else if (value == 32 && p < n && IsLineBreak(t[p])) {
            out += " \r\n";
            for (int k = 0; k < 2 && p < n && IsLineBreak(t[p]); ++k)
                ++p;
        } else {
            out += char(value);
        }
    }
    destination.WriteBuffer(out.data(), int64_t(out.size()));
}
