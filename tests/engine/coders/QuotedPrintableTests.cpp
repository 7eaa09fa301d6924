// Quoted-printable: the encoder's line layout and escapes, the "." rule, and the lenient decoder.
#include "KvCoderTestSupport.h"
#include "PythonRunner.h"
#include "coders/KvCoderQuotedPrintable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Encode(std::string_view s)
{
    return NewComponent<TKvEncoderQuotedPrintable>()->EncodeText(s);
}
std::string Decode(std::string_view s)
{
    return NewComponent<TKvDecoderQuotedPrintable>()->DecodeText(s);
}

std::vector<std::string> SplitCrLf(const std::string& s)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t p; (p = s.find("\r\n", start)) != std::string::npos; start = p + 2)
        lines.push_back(s.substr(start, p - start));
    EXPECT_EQ(start, s.size()) << "text does not end with CR LF";
    return lines;
}

// Decodes one line and its CR LF per call, as the message reader does.
std::string DecodeLineByLine(const std::string& encoded)
{
    auto d = NewComponent<TKvDecoderQuotedPrintable>();
    TMemoryStream out;
    d->StartDecoding(out);
    for (const auto& line : SplitCrLf(encoded))
        d->DecodeInto(line + "\r\n", 1, -1);
    d->FinishDecoding();
    return out.Data();
}

} // namespace

TEST(QuotedPrintable, EncodesEscapesBlanksAndLineBreaks)
{
    const std::string a80(80, 'a');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a=b", "a=3Db\r\n"},
        {"abc", "abc\r\n"},
        {"\r\n", "\r\n"},
        {"a\rb", "a\r\nb\r\n"},
        {"a\nb\r\n\r\nc", "a\r\nb\r\n\r\nc\r\n"},
        {"x ", "x=20\r\n"},
        {"x\t", "x=09\r\n"},
        {"a\tb c", "a\tb c\r\n"},
        {"x \r\ny", "x=20\r\ny\r\n"},
        {"abc \r\nxyz", "abc=20\r\nxyz\r\n"},
        {"abcdefgh \nxyz", "abcdefgh=20\r\nxyz\r\n"},
        {std::string(1, char(233)), "=E9\r\n"},
        {std::string("\x00\x7f\x80\xff", 4), "=00=7F=80=FF\r\n"},
        {".x", "=2Ex\r\n"},
        {"a.b\r\n.", "a.b\r\n=2E\r\n"},
        {a80, std::string(70, 'a') + "=\r\n" + std::string(10, 'a') + "\r\n"},
        {std::string(30, '='),
         [] {
             std::string s;
             for (int i = 0; i < 23; ++i)
                 s += "=3D";
             s += "=\r\n";
             for (int i = 0; i < 7; ++i)
                 s += "=3D";
             return s + "\r\n";
         }()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(QuotedPrintable, NoLineBeginsWithABareDot)
{
    // A soft break carries the "." to the start of the next line; it must not arrive there bare.
    const std::string in = std::string(70, 'a') + ".bcdef";
    EXPECT_EQ(Encode(in), std::string(70, 'a') + "=\r\n=2Ebcdef\r\n");
    EXPECT_EQ(Decode(Encode(in)), in + "\r\n");

    // Every place a "." can reach after any mix of one- and three-character pieces.
    for (int lead = 0; lead < 90; ++lead) {
        for (const std::string& filler : {std::string("a"), std::string("="), std::string("=a"), std::string("a ")}) {
            std::string line;
            while (int(line.size()) < lead)
                line += filler;
            line += "..x.";
            const std::string out = Encode(line);
            for (const auto& l : SplitCrLf(out)) {
                EXPECT_NE(l.substr(0, 1), ".") << line;
                EXPECT_LE(l.size(), 76u) << line;
            }
            EXPECT_EQ(Decode(out), line + "\r\n") << line;
        }
    }
}

TEST(QuotedPrintable, SoftBreaksFallAt69To71AndHardLinesStayWithin73)
{
    std::mt19937 rng(11);
    const std::string alphabet = std::string("abc =.\t") + char(200) + "\r\n";
    for (int round = 0; round < 200; ++round) {
        std::string in(size_t(rng() % 600), '\0');
        for (auto& c : in)
            c = alphabet[rng() % alphabet.size()];
        const std::string out = Encode(in);
        for (const auto& l : SplitCrLf(out)) {
            if (!l.empty() && l.back() == '=') { // only a soft break ends in "="
                EXPECT_GE(l.size(), 69u) << l;
                EXPECT_LE(l.size(), 71u) << l;
            } else {
                EXPECT_LE(l.size(), 73u) << l;
            }
            EXPECT_TRUE(l.empty() || (l.back() != ' ' && l.back() != '\t')) << l;
        }
    }
}

TEST(QuotedPrintable, EncodeStreamTakesEverythingToTheEnd)
{
    auto e = NewComponent<TKvEncoderQuotedPrintable>();
    TMemoryStream ms;
    ms.WriteString("skip|a=b\r\nc");
    ms.SetPosition(5);
    EXPECT_EQ(e->EncodeStream(ms, 1), "a=3Db\r\nc\r\n");
    EXPECT_EQ(ms.Position(), ms.Size());
    EXPECT_EQ(e->EncodeStream(ms, 100), "");

    kvtest::TChunkedStream cs("x" + std::string(100, 'y') + " \r\n", 3);
    EXPECT_EQ(e->EncodeStream(cs, 0), Encode("x" + std::string(100, 'y') + " \r\n"));
    EXPECT_EQ(cs.Position(), 104);
}

TEST(QuotedPrintable, DecodesLenientlyAsReceived)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"=3D", "="},
        {"=3d", "="},
        {"a=\r\nb", "ab"},
        {"a=\nb", "ab"},
        {"=20\r\n", " \r\n"},
        {"=20\n", " \r\n"},
        {"=20x", " x"},
        {"x=", "x"},
        {"=G1", "G1"},
        {"=4x", "\x04x"},
        {"=E9=e9", "\xE9\xE9"},
        {"abc \t\r\n", "abc\r\n"},
        {"a b \t \n \r\n", "a b\n\r\n"},
        {"a\r\nb", "a\r\nb"},
        {"==3D", "="},
        {"=", ""},
        {"=\r\n=\r\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Decode(c.in), c.out) << c.in;
}

TEST(QuotedPrintable, DecoderNeedsADestination)
{
    auto d = NewComponent<TKvDecoderQuotedPrintable>();
    EXPECT_THROW(d->DecodeInto("a", 1, -1), EKvAssertionFailed);
    TMemoryStream out;
    d->StartDecoding(out);
    d->DecodeInto("a=3Db\r\n", 99, 0); // start and count are not used
    EXPECT_EQ(out.Data(), "a=b\r\n");
}

TEST(QuotedPrintable, GoldenFiles)
{
    const std::string dir = std::string(KV_TEST_DATA_DIR) + "/coders/qp/";
    kvtest::CheckGoldenCases(dir, Encode,
                             [](const std::string& name, const std::string& input, const std::string& expected) {
                                 for (int64_t chunk : {1, 16, 1024, 4096}) {
                                     kvtest::TChunkedStream cs(input, chunk);
                                     EXPECT_EQ(NewComponent<TKvEncoderQuotedPrintable>()->EncodeStream(cs, 0), expected)
                                         << name << " read in pieces of " << chunk;
                                 }
                                 // Every input line break comes back as CR LF.
                                 TStringList lines;
                                 lines.SetText(input);
                                 EXPECT_EQ(DecodeLineByLine(expected), lines.Text()) << name;
                             });
}

// An attachment is bytes: with Binary set, CR and LF are escapes, no line breaks but soft ones, the
// text ends with a soft break and no CR LF, and it decodes to exactly the bytes it came from, with
// our decoder (a line and its CR LF per call, as the reader feeds it) and with Python's.
TEST(QuotedPrintable, BinaryDataComesBackByteForByte)
{
    std::vector<std::string> inputs = {"a\rb\nc\r\n",
                                       "x ",
                                       "tail\t",
                                       ".\r\n.",
                                       "= \r\n=",
                                       std::string(1, '\0'),
                                       std::string(300, '.'),
                                       std::string(200, ' ') + "\n"};
    for (unsigned seed = 1; seed <= 40; ++seed)
        inputs.push_back(kvtest::RandomBytes(seed * 97 % 3000 + 1, seed));
    std::string pythonInput;
    for (const std::string& bytes : inputs) {
        auto coder = NewComponent<TKvEncoderQuotedPrintable>();
        coder->Binary = true;
        TStringStream source(bytes);
        const std::string encoded = coder->EncodeStream(source, 0);
        ASSERT_FALSE(encoded.empty());
        EXPECT_EQ(encoded.back(), '=');
        for (const std::string& line : SplitCrLf(encoded + "\r\n")) {
            EXPECT_LE(line.size(), 76u);
            EXPECT_EQ(line.back(), '=') << "only soft breaks";
            EXPECT_NE(line.front(), '.');
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        }
        EXPECT_EQ(DecodeLineByLine(encoded + "\r\n"), bytes);
        pythonInput += kvtest::HexOf(encoded) + " " + kvtest::HexOf(bytes) + "\n";
    }
    // Empty data gives empty text.
    auto coder = NewComponent<TKvEncoderQuotedPrintable>();
    coder->Binary = true;
    TStringStream empty("");
    EXPECT_EQ(coder->EncodeStream(empty, 0), "");

    if (!kvtest::PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    const std::string file = ::testing::TempDir() + "/kv-qp-binary.txt";
    {
        std::ofstream out(file, std::ios::binary);
        out << pythonInput;
    }
    // Each encoded text as the body of an application/octet-stream part, read by the email
    // package, and through quopri directly.
    const std::string code = R"(
import sys, quopri
from email import policy
from email.parser import BytesParser
bad = 0
for n, line in enumerate(open(sys.argv[1]).read().split("\n")):
    if not line:
        continue
    enc, raw = line.split(" ")
    enc, raw = bytes.fromhex(enc), bytes.fromhex(raw)
    msg = BytesParser(policy=policy.default).parsebytes(
        b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + enc + b"\r\n")
    if msg.get_payload(decode=True) != raw or quopri.decodestring(enc + b"\r\n") != raw:
        print("mismatch", n)
        bad += 1
print("checked", bad)
)";
    std::string out;
    ASSERT_EQ(kvtest::RunPython({"-c", code, file}, out), 0) << out;
    EXPECT_EQ(out, "checked 0\n");
    std::remove(file.c_str());
}
