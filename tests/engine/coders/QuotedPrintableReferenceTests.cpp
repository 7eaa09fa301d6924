// The quoted-printable coders against plain, slow models of the same rules on thousands of seeded
// random inputs, so that a faster encoder or decoder cannot drift by a single byte.
#include "KvCoderTestSupport.h"
#include "coders/KvCoderQuotedPrintable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string Hex(unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string{'=', digits[c >> 4], digits[c & 15]};
}

// Line by line with a 1-based write position P and break mark B, as the rules are written; a
// "." that a soft break carries to the start of a line is written "=2E" there.
std::string ReferenceEncode(std::string_view in)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t end = pos;
        while (end < in.size() && in[end] != '\r' && in[end] != '\n')
            ++end;
        const std::string_view line = in.substr(pos, end - pos);
        pos = end;
        if (pos < in.size())
            pos += (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n') ? 2 : 1;

        std::string buffer; // holds P - 1 characters
        size_t B = 1;
        for (size_t i = 1; i <= line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i - 1]);
            const size_t P = buffer.size() + 1;
            if (P < 72)
                B = P;
            std::string piece;
            if ((c >= 33 && c <= 60) || (c >= 62 && c <= 126))
                piece = (c == '.' && P == 1) ? "=2E" : std::string(1, char(c));
            else if (c == ' ' || c == '\t')
                piece = i < line.size() ? std::string(1, char(c)) : Hex(c);
            else
                piece = Hex(c);
            buffer += piece;
            if (buffer.size() + 1 > 74) {
                lines.push_back(buffer.substr(0, B - 1) + "=");
                buffer = buffer.substr(B - 1);
                if (buffer[0] == '.')
                    buffer = "=2E" + buffer.substr(1);
                B = 1;
            }
        }
        lines.push_back(buffer);
    }
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexDigit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool IsBreak(size_t p, const std::string& t)
{
    return p < t.size() && (t[p] == '\r' || t[p] == '\n');
}

std::string ReferenceDecode(std::string_view text)
{
    size_t run = text.size();
    while (run > 0 && (text[run - 1] == ' ' || text[run - 1] == '\t' || text[run - 1] == '\r' || text[run - 1] == '\n'))
        --run;
    std::string t(text.substr(0, run));
    for (size_t k = run; k < text.size(); ++k)
        if (text[k] == '\r' || text[k] == '\n')
            t += text[k];

    std::string out;
    size_t p = 0;
    while (p < t.size()) {
        const size_t eq = t.find('=', p);
        if (eq == std::string::npos) {
            out += t.substr(p);
            break;
        }
        out += t.substr(p, eq - p);
        p = eq + 1;
        if (p >= t.size())
            break;
        int value = 0, digits = 0;
        while (digits < 2 && p < t.size() && IsHex(t[p])) {
            value = value * 16 + HexDigit(t[p]);
            ++digits;
            ++p;
        }
        if (digits == 0) {
            for (int k = 0; k < 2 && IsBreak(p, t); ++k)
                ++p;
        } else if (value == 32 && IsBreak(p, t)) {
            out += " \r\n";
            for (int k = 0; k < 2 && IsBreak(p, t); ++k)
                ++p;
        } else {
            out += char(value);
        }
    }
    return out;
}

// Inputs of one of several kinds: prose, blanks before line breaks, dots, every line-break form,
// high bytes (cp1251 text), "=" runs, all byte values; lengths reach past several soft breaks and
// now and then past a few thousand bytes.
std::string RandomInput(std::mt19937& rng)
{
    static const std::vector<std::string> alphabets = {
        "abcdefghij klmnop",
        "ab .\r\n",
        "x \t\r\n",
        "ab=.. \t\r\n\n\r",
        "\xC0\xE1\xE2\xEF\xF0\xFF \r\n.",
        std::string("\x00\x01\x7f\x80\x9f=\t ", 8),
        "..........\n",
        "a",
        "\xE0\xE5\xEE",
    };
    std::string in;
    const int kind = int(rng() % (alphabets.size() + 2));
    const size_t length = rng() % 16 == 0 ? rng() % 9000 : rng() % 400;
    in.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (kind == int(alphabets.size())) {
            in += char(rng() & 255);
        } else if (kind == int(alphabets.size()) + 1) {
            const auto& a = alphabets[rng() % alphabets.size()]; // a mix of every kind
            in += a[rng() % a.size()];
        } else {
            const auto& a = alphabets[size_t(kind)];
            in += a[rng() % a.size()];
        }
    }
    return in;
}

} // namespace

TEST(QuotedPrintableReference, EncoderMatchesTheRulesOnRandomInput)
{
    std::mt19937 rng(20261215);
    for (int round = 0; round < 4000; ++round) {
        const std::string in = RandomInput(rng);
        const std::string expected = ReferenceEncode(in);
        ASSERT_EQ(NewComponent<TKvEncoderQuotedPrintable>()->EncodeText(in), expected) << "round " << round;
        if (round % 50 == 0) {
            kvtest::TChunkedStream cs(in, int64_t(1 + rng() % 5000));
            ASSERT_EQ(NewComponent<TKvEncoderQuotedPrintable>()->EncodeStream(cs, 0), expected) << "round " << round;
        }
    }
}

TEST(QuotedPrintableReference, DecoderMatchesTheRulesOnRandomInput)
{
    std::mt19937 rng(1215);
    const std::string alphabet = std::string("=\r\n \t0123456789ABCDEFabcdefgxyz.") + char(233) + '\0';
    for (int round = 0; round < 4000; ++round) {
        std::string in;
        if (round % 3 == 0) {
            in = NewComponent<TKvEncoderQuotedPrintable>()->EncodeText(RandomInput(rng));
        } else {
            in.resize(rng() % 16 == 0 ? rng() % 6000 : rng() % 300);
            for (auto& c : in)
                c = alphabet[rng() % alphabet.size()];
        }
        ASSERT_EQ(NewComponent<TKvDecoderQuotedPrintable>()->DecodeText(in), ReferenceDecode(in)) << "round " << round;
    }
}
