// The streaming form of every coder: any split of the input gives the text (or bytes) of one whole
// feed, and the whole feed gives what the line and whole-text forms give.
#include "KvCoderTestSupport.h"
#include "coders/KvCoderBinHex4.h"
#include "coders/KvCoderMIME.h"
#include "coders/KvCoderQuotedPrintable.h"
#include "coders/KvCoderUUE.h"
#include "coders/KvCoderXXE.h"
#include "message/KvMessageCoderMIME.h"
#include "message/KvMessageCoderQuotedPrintable.h"
#include "message/KvMessageCoderUUE.h"
#include "message/KvMessageCoderXXE.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using TRng = std::mt19937;

// Where two long texts part, for a failure message that stays readable.
std::string Difference(const std::string& got, const std::string& expected)
{
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at " + std::to_string(at) + ": got \"" + got.substr(at, 12) + "\", expected \"" +
           expected.substr(at, 12) + "\"";
}

// Bytes that make the line forms hard: long and short lines, blanks before line ends, bare CR and
// LF, CR LF, "." and "=" anywhere, 8-bit and control bytes.
std::string AwkwardBytes(size_t n, TRng& rng)
{
    static const std::string pieces[] = {" ",     "\t",   "\r", "\n", "\r\n", ".", "=", "\xE9", std::string(1, '\0'),
                                         " \r\n", "\t\n", "..", "= "};
    std::string s;
    while (s.size() < n) {
        if (rng() % 3 == 0)
            s.append(1 + rng() % 90, char('a' + rng() % 26));
        else
            s += pieces[rng() % std::size(pieces)];
    }
    s.resize(n);
    return s;
}

std::string SomeBytes(size_t n, TRng& rng)
{
    return rng() % 2 ? kvtest::RandomBytes(n, unsigned(rng())) : AwkwardBytes(n, rng);
}

// Sizes of the chunks of one feed, each at most maxChunk, now and then an empty one.
std::vector<size_t> Chunks(size_t total, size_t maxChunk, TRng& rng)
{
    std::vector<size_t> sizes;
    for (size_t done = 0; done < total;) {
        const size_t n = rng() % 16 == 0 ? 0 : std::min(total - done, 1 + rng() % maxChunk);
        sizes.push_back(n);
        done += n;
    }
    return sizes;
}

std::string EncodeChunked(TKvEncoder& encoder, const std::string& data, const std::vector<size_t>& sizes)
{
    std::string out;
    size_t at = 0;
    for (size_t n : sizes) {
        encoder.Encode(std::string_view(data).substr(at, n), out);
        at += n;
    }
    encoder.Finish(out);
    return out;
}

std::string DecodeChunked(TKvDecoder& decoder, const std::string& text, const std::vector<size_t>& sizes)
{
    TMemoryStream out;
    decoder.StartDecoding(out);
    size_t at = 0;
    for (size_t n : sizes) {
        decoder.Decode(std::string_view(text).substr(at, n));
        at += n;
    }
    decoder.FinishDecoding();
    return out.Data();
}

template <class E> std::string Base64Of(const std::string& data)
{
    return NewComponent<E>()->EncodeText(data);
}

// The length-prefixed lines of 45 bytes as the line form gives them, each with CR LF.
template <class E> std::string LinesOf(const std::string& data)
{
    auto encoder = NewComponent<E>();
    TKvBytesStream source(data);
    std::string text;
    while (source.Position() < source.Size())
        text += encoder->EncodeStream(source, 45) + "\r\n";
    return text;
}

std::string InLines(const std::string& text, size_t length)
{
    std::string out;
    for (size_t at = 0; at < text.size(); at += length)
        out += text.substr(at, length) + "\r\n";
    return out;
}

std::string EncodePartOf(TKvMessageEncoder& encoder, TStream& source)
{
    TMemoryStream out;
    encoder.EncodePart(source, out);
    return out.Data();
}

struct EncoderCase {
    const char* name;
    std::function<std::unique_ptr<TKvEncoder>()> make;
    // Today's line or whole-text form of the same data.
    std::function<std::string(const std::string&)> lineForm;
};

std::vector<EncoderCase> EncoderCases()
{
    return {
        {"Base64", [] { return std::unique_ptr<TKvEncoder>(NewComponent<TKvEncoderMIME>()); },
         Base64Of<TKvEncoderMIME>},
        {"Base64 in lines of 76",
         [] {
             auto e = NewComponent<TKvEncoderMIME>();
             e->SetLineLength(76);
             return std::unique_ptr<TKvEncoder>(std::move(e));
         },
         [](const std::string& data) { return InLines(Base64Of<TKvEncoderMIME>(data), 76); }},
        {"QP text", [] { return std::unique_ptr<TKvEncoder>(NewComponent<TKvEncoderQuotedPrintable>()); },
         [](const std::string& data) { return NewComponent<TKvEncoderQuotedPrintable>()->EncodeText(data); }},
        {"QP binary",
         [] {
             auto e = NewComponent<TKvEncoderQuotedPrintable>();
             e->Binary = true;
             return std::unique_ptr<TKvEncoder>(std::move(e));
         },
         [](const std::string& data) {
             auto e = NewComponent<TKvEncoderQuotedPrintable>();
             e->Binary = true;
             return e->EncodeText(data);
         }},
        {"UUE", [] { return std::unique_ptr<TKvEncoder>(NewComponent<TKvEncoderUUE>()); }, LinesOf<TKvEncoderUUE>},
        {"XXE", [] { return std::unique_ptr<TKvEncoder>(NewComponent<TKvEncoderXXE>()); }, LinesOf<TKvEncoderXXE>},
        {"BinHex", [] { return std::unique_ptr<TKvEncoder>(NewComponent<TKvEncoderBinHex4>()); },
         Base64Of<TKvEncoderBinHex4>},
    };
}

} // namespace

TEST(StreamingEncoder, AnySplitGivesTheTextOfTheLineForm)
{
    for (const EncoderCase& c : EncoderCases()) {
        TRng rng(17);
        auto encoder = c.make();
        for (int round = 0; round < 40; ++round) {
            const size_t size = round < 8 ? size_t(round) : rng() % (round % 4 == 0 ? 70000 : 3000);
            const std::string data = SomeBytes(size, rng);
            std::string whole;
            encoder->Encode(data, whole);
            encoder->Finish(whole);
            const std::string expected = c.lineForm(data);
            ASSERT_TRUE(whole == expected) << c.name << " round " << round << ": " << Difference(whole, expected);
            // The same coder serves job after job, in chunks of every size.
            for (size_t maxChunk : {size_t(1), size_t(5), size_t(80), size_t(5000)}) {
                if (maxChunk == 1 && size > 5000)
                    continue;
                const std::string chunked = EncodeChunked(*encoder, data, Chunks(size, maxChunk, rng));
                ASSERT_TRUE(chunked == whole) << c.name << " round " << round << " chunks up to " << maxChunk << ": "
                                              << Difference(chunked, whole);
            }
        }
    }
}

TEST(StreamingEncoder, QuotedPrintableSplitAtEveryPlace)
{
    // Blanks before line ends and the data's end, a CR LF, a "." that a soft break carries.
    const std::string texts[] = {
        "a \r\nb\t",
        "x \r",
        " \t \n",
        std::string(68, 'a') + " \r\n" + std::string(5, 'b') + " ",
        std::string(69, 'a') + ".bcdefg" + std::string(10, 'h') + " \t",
        std::string(72, 'x') + "\t" + "\r\n.",
        "\r\n\r\r\n\n",
    };
    for (bool binary : {false, true})
        for (const std::string& text : texts) {
            auto encoder = NewComponent<TKvEncoderQuotedPrintable>();
            encoder->Binary = binary;
            const std::string whole = encoder->EncodeText(text);
            for (size_t i = 0; i <= text.size(); ++i)
                for (size_t j = i; j <= text.size(); ++j)
                    ASSERT_EQ(EncodeChunked(*encoder, text, {i, j - i, text.size() - j}), whole)
                        << "binary " << binary << " split " << i << "," << j << " of " << text;
        }
}

namespace {

struct DecoderCase {
    const char* name;
    std::function<std::unique_ptr<TKvDecoder>()> make;
    // A text of the decoder's kind from some bytes.
    std::function<std::string(const std::string&, TRng&)> text;
    // Today's whole-text or line form of the same text.
    std::function<std::string(const std::string&)> lineForm;
};

// Base64 that is sometimes spoilt: a group with fill characters in the middle, characters outside
// the alphabet, a cut-off group.
std::string Base64Text(const std::string& data, TRng& rng)
{
    std::string text = Base64Of<TKvEncoderMIME>(data);
    switch (rng() % 5) {
    case 0:
        text += Base64Of<TKvEncoderMIME>(data.substr(0, data.size() / 2) + "xy");
        break;
    case 1:
        if (!text.empty())
            text[rng() % text.size()] = "*=\r "[rng() % 4];
        break;
    case 2:
        text.resize(text.size() - std::min<size_t>(text.size(), rng() % 4));
        break;
    default:
        break;
    }
    return text;
}

// Quoted-printable-like text with every kind of escape, good and bad, and runs of blanks.
std::string QuotedPrintableText(const std::string& data, TRng& rng)
{
    static const std::string pieces[] = {"=",  "=3D",  "=3d", "=20", "=20\r\n",  "=\r\n", "=\n", "=4",     "=G1", " ",
                                         "\t", "\r\n", "\r",  "\n",  "  \t\r\n", "=E9",   "==",  "= \r\n", "=2"};
    std::string s;
    for (size_t k = 0; k < data.size(); ++k) {
        if (rng() % 3 == 0)
            s += pieces[rng() % std::size(pieces)];
        else
            s += data[k];
    }
    if (rng() % 2)
        s += pieces[rng() % std::size(pieces)];
    return s;
}

template <class D> std::string WholeText(const std::string& text)
{
    return NewComponent<D>()->DecodeText(text);
}

// The data lines of the length-prefixed form, each decoded as the reader gives them.
template <class D> std::string LineByLine(const std::string& text)
{
    auto decoder = NewComponent<D>();
    TMemoryStream out;
    decoder->StartDecoding(out);
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find("\r\n", at), text.size());
        decoder->DecodeInto(std::string_view(text).substr(at, end - at), 1, -1);
        at = end + 2;
    }
    decoder->FinishDecoding();
    return out.Data();
}

std::string BinHexText(const std::string& data)
{
    TStringStream source(data);
    TMemoryStream out;
    NewComponent<TKvEncoderBinHex4>()->EncodeFileData("a.bin", source, out);
    return out.Data();
}

template <class D> std::unique_ptr<TKvDecoder> Make(bool ignoreLineBreaks = false)
{
    auto d = NewComponent<D>();
    if constexpr (std::is_base_of_v<TKvDecoder4to3, D>)
        d->IgnoreLineBreaks = ignoreLineBreaks;
    return std::unique_ptr<TKvDecoder>(std::move(d));
}

std::vector<DecoderCase> DecoderCases()
{
    return {
        {"Base64", [] { return Make<TKvDecoderMIME>(); }, Base64Text, WholeText<TKvDecoderMIME>},
        {"Base64 lines, line ends left out", [] { return Make<TKvDecoderMIME>(true); },
         [](const std::string& data, TRng&) { return InLines(Base64Of<TKvEncoderMIME>(data), 76); },
         [](const std::string& text) {
             std::string joined;
             for (char c : text)
                 if (c != '\r' && c != '\n')
                     joined += c;
             return WholeText<TKvDecoderMIME>(joined);
         }},
        {"Base64 line by line", [] { return Make<TKvDecoderMIMELineByLine>(true); },
         [](const std::string& data, TRng&) { return InLines(Base64Of<TKvEncoderMIME>(data), 76); },
         [](const std::string& text) {
             auto decoder = NewComponent<TKvDecoderMIMELineByLine>();
             TMemoryStream out;
             decoder->StartDecoding(out);
             for (size_t at = 0; at < text.size(); at += 78)
                 decoder->DecodeInto(text.substr(at, std::min<size_t>(76, text.size() - at - 2)), 1, -1);
             decoder->FinishDecoding();
             return out.Data();
         }},
        {"QP", [] { return Make<TKvDecoderQuotedPrintable>(); }, QuotedPrintableText,
         WholeText<TKvDecoderQuotedPrintable>},
        {"QP each line alone",
         [] {
             auto d = NewComponent<TKvDecoderQuotedPrintable>();
             d->EachLineAlone = true;
             return std::unique_ptr<TKvDecoder>(std::move(d));
         },
         QuotedPrintableText,
         [](const std::string& text) {
             // The reader's way: every line without its line end, then CR LF, in a call of its own.
             auto decoder = NewComponent<TKvDecoderQuotedPrintable>();
             TMemoryStream out;
             decoder->StartDecoding(out);
             for (size_t at = 0; at < text.size();) {
                 const size_t end = text.find('\n', at);
                 if (end == std::string::npos) {
                     decoder->DecodeInto(text.substr(at), 1, -1);
                     break;
                 }
                 std::string line = text.substr(at, end - at);
                 if (!line.empty() && line.back() == '\r')
                     line.pop_back();
                 decoder->DecodeInto(line + "\r\n", 1, -1);
                 at = end + 1;
             }
             return out.Data();
         }},
        {"QP of the encoder", [] { return Make<TKvDecoderQuotedPrintable>(); },
         [](const std::string& data, TRng&) { return NewComponent<TKvEncoderQuotedPrintable>()->EncodeText(data); },
         WholeText<TKvDecoderQuotedPrintable>},
        {"UUE", [] { return Make<TKvDecoderUUE>(); },
         [](const std::string& data, TRng&) { return LinesOf<TKvEncoderUUE>(data); }, LineByLine<TKvDecoderUUE>},
        {"XXE", [] { return Make<TKvDecoderXXE>(); },
         [](const std::string& data, TRng&) { return LinesOf<TKvEncoderXXE>(data); }, LineByLine<TKvDecoderXXE>},
        {"BinHex", [] { return Make<TKvDecoderBinHex4>(); },
         [](const std::string& data, TRng&) { return BinHexText(data); }, WholeText<TKvDecoderBinHex4>},
    };
}

// Decodes whole and chunked; both fail alike or give the same bytes as the line form.
void ExpectSameDecoding(const DecoderCase& c, const std::string& text, const std::vector<size_t>& sizes,
                        const std::string& context)
{
    auto decoder = c.make();
    std::string expected;
    bool expectedFails = false;
    try {
        expected = c.lineForm(text);
    } catch (const EKvException&) {
        expectedFails = true;
    }
    std::string got;
    bool fails = false;
    try {
        got = DecodeChunked(*decoder, text, sizes);
    } catch (const EKvException&) {
        fails = true;
    }
    ASSERT_EQ(fails, expectedFails) << c.name << " " << context;
    if (!fails) {
        ASSERT_TRUE(got == expected) << c.name << " " << context << ": " << Difference(got, expected);
    }
}

} // namespace

TEST(StreamingDecoder, AnySplitGivesTheBytesOfTheLineForm)
{
    for (const DecoderCase& c : DecoderCases()) {
        TRng rng(29);
        for (int round = 0; round < 40; ++round) {
            const size_t size = round < 6 ? size_t(round) : rng() % (round % 4 == 0 ? 50000 : 2000);
            const std::string text = c.text(SomeBytes(size, rng), rng);
            for (size_t maxChunk : {text.size() + 1, size_t(1), size_t(3), size_t(77), size_t(4096)}) {
                if (maxChunk == 1 && text.size() > 5000)
                    continue;
                ExpectSameDecoding(c, text, Chunks(text.size(), maxChunk, rng),
                                   "round " + std::to_string(round) + " chunks up to " + std::to_string(maxChunk));
            }
        }
    }
}

TEST(StreamingDecoder, SplitAtEveryPlace)
{
    struct Case {
        size_t coder; // index into DecoderCases
        std::string text;
    } cases[] = {
        {0, "QQ==QUJD"},
        {0, "QUI=QQ==QUJDRA"},
        {0, "QUJDREVG"},
        {0, "Q*==QUJD"},
        {1, "QUJD\r\nREVG\r\nQQ==\r\n"},
        {3, "a=\r\nb=20\r\n"},
        {3, "x = \t \r\n  "},
        {3, "=4x=41=\r\r\n"},
        {3, "= \r\nX=2 0==3D\n"},
        {3, "=20  \r\n\t=\n\n\nb=20\r\r\nz  "},
        {3, "abc=E9=e9 \t\r\n\r\n"},
        {4, "ab  \r\n=20 \r\nc=\r\n\t\r"},
        {6, "#86)C\r\n!80``\r\n"},
    };
    const std::vector<DecoderCase> coders = DecoderCases();
    for (const Case& c : cases) {
        const DecoderCase& coder = coders[c.coder];
        const size_t n = c.text.size();
        for (size_t i = 0; i <= n; ++i)
            for (size_t j = i; j <= n; ++j)
                ExpectSameDecoding(coder, c.text, {i, j - i, n - j},
                                   "split " + std::to_string(i) + "," + std::to_string(j) + " of " + c.text);
    }
}

TEST(StreamingDecoder, LineByLineKeepsItsRemainderForDecodeRemainder)
{
    auto decoder = NewComponent<TKvDecoderMIMELineByLine>();
    TMemoryStream out;
    decoder->StartDecoding(out);
    decoder->Decode("QUJ");
    decoder->Decode("DRA");
    EXPECT_EQ(out.Data(), "ABC");
    EXPECT_EQ(decoder->Remainder(), "RA");
    decoder->DecodeRemainder();
    decoder->FinishDecoding();
    EXPECT_EQ(out.Data(), "ABCD");
}

TEST(StreamingDecoder, RoundTripsEveryEncoderInChunks)
{
    TRng rng(41);
    for (int round = 0; round < 20; ++round) {
        const std::string data = kvtest::RandomBytes(rng() % 20000, unsigned(round));
        auto encoder = NewComponent<TKvEncoderMIME>();
        encoder->SetLineLength(76);
        auto base64 = NewComponent<TKvDecoderMIME>();
        base64->IgnoreLineBreaks = true;
        const std::string text = EncodeChunked(*encoder, data, Chunks(data.size(), 999, rng));
        EXPECT_EQ(DecodeChunked(*base64, text, Chunks(text.size(), 333, rng)), data);

        auto qp = NewComponent<TKvEncoderQuotedPrintable>();
        qp->Binary = true;
        const std::string qpText = EncodeChunked(*qp, data, Chunks(data.size(), 999, rng));
        EXPECT_EQ(DecodeChunked(*NewComponent<TKvDecoderQuotedPrintable>(), qpText, Chunks(qpText.size(), 333, rng)),
                  data);

        auto uue = NewComponent<TKvEncoderUUE>();
        const std::string uueText = EncodeChunked(*uue, data, Chunks(data.size(), 999, rng));
        EXPECT_EQ(DecodeChunked(*NewComponent<TKvDecoderUUE>(), uueText, Chunks(uueText.size(), 333, rng)), data);
    }
}

TEST(StreamingPartEncoders, SameTextFromMemoryAndFromAStreamReadInPieces)
{
    constexpr size_t kBase64Block = 57 * 1150;
    for (size_t size : {size_t(0), size_t(1), kBase64Block - 1, kBase64Block, kBase64Block + 1, size_t(200001)}) {
        TRng rng{unsigned(size)};
        const std::string data = AwkwardBytes(size, rng);
        const std::string base64 = InLines(Base64Of<TKvEncoderMIME>(data), 76);
        const std::string uue = "begin 660 a.bin\r\n" + LinesOf<TKvEncoderUUE>(data) + "`\r\nend\r\n";
        const std::string xxe = "begin 660 a.bin\r\n" + LinesOf<TKvEncoderXXE>(data) + "+\r\nend\r\n";
        const std::string qp = NewComponent<TKvEncoderQuotedPrintable>()->EncodeText(data);
        const std::function<std::unique_ptr<TKvMessageEncoder>()> makers[] = {
            [] { return std::unique_ptr<TKvMessageEncoder>(NewComponent<TKvMessageEncoderMIME>()); },
            [] { return std::unique_ptr<TKvMessageEncoder>(NewComponent<TKvMessageEncoderUUE>()); },
            [] { return std::unique_ptr<TKvMessageEncoder>(NewComponent<TKvMessageEncoderXXE>()); },
            [] { return std::unique_ptr<TKvMessageEncoder>(NewComponent<TKvMessageEncoderQuotedPrintable>()); },
        };
        const std::string* expected[] = {&base64, &uue, &xxe, &qp};
        for (size_t k = 0; k < std::size(makers); ++k) {
            auto encoder = makers[k]();
            encoder->SetFilename("a.bin");
            encoder->SetPermissionCode(660);
            TStringStream memory(data);
            EXPECT_EQ(EncodePartOf(*encoder, memory), *expected[k]) << k << " size " << size;
            kvtest::TChunkedStream pieces(data, 1000);
            EXPECT_EQ(EncodePartOf(*encoder, pieces), *expected[k]) << k << " size " << size << " in pieces";
        }
        // BinHex: the same text from memory and in pieces, and it decodes back.
        kvtest::TChunkedStream pieces(data, 1000);
        const std::string fromMemory = BinHexText(data);
        TMemoryStream fromPieces;
        NewComponent<TKvEncoderBinHex4>()->EncodeFileData("a.bin", pieces, fromPieces);
        EXPECT_EQ(fromPieces.Data(), fromMemory) << "BinHex size " << size;
        if (size > 0) {
            EXPECT_EQ(WholeText<TKvDecoderBinHex4>(fromMemory), data) << "BinHex size " << size;
        }
    }
}

namespace {

struct ErrorCase {
    const char* name;
    std::function<std::unique_ptr<TKvDecoder>()> make;
    std::string text;
    std::string coder;
    int64_t offset;
};

// The coder and the place a decoding fails at, or "" when it does not fail.
std::pair<std::string, int64_t> FailureOf(TKvDecoder& decoder, const std::string& text,
                                          const std::vector<size_t>& sizes)
{
    try {
        DecodeChunked(decoder, text, sizes);
    } catch (const EKvCoderRangeError& e) {
        return {e.Coder(), e.Offset()};
    }
    return {"", 0};
}

} // namespace

TEST(CoderErrors, NameTheCoderAndThePlaceWhateverTheSplit)
{
    const std::string bad = "\x80";
    const std::vector<ErrorCase> cases = {
        {"Base64", [] { return Make<TKvDecoderMIME>(); }, "QUJDRE" + bad + "G", "TKvDecoderMIME", 6},
        {"Base64 nul", [] { return Make<TKvDecoderMIME>(); }, std::string("QUJDREV\0", 8), "TKvDecoderMIME", 7},
        // Left-out line breaks still count for the place, also inside a group split by one.
        {"Base64 lines", [] { return Make<TKvDecoderMIME>(true); }, "QUJD\r\nRE" + bad + "G\r\n", "TKvDecoderMIME", 8},
        {"Base64 group across a line break", [] { return Make<TKvDecoderMIME>(true); }, "QUJDQU\r\nJ" + bad,
         "TKvDecoderMIME", 9},
        {"Base64 line by line", [] { return Make<TKvDecoderMIMELineByLine>(); }, "QUJDRE" + bad + "GQUJD",
         "TKvDecoderMIMELineByLine", 6},
        // Data lines of the length-prefixed forms: a bad character, a bad length character, a group
        // more than the length character asks for.
        {"UUE character", [] { return Make<TKvDecoderUUE>(); }, "#86)C\r\n#8" + bad + "6)\r\n", "TKvDecoderUUE", 9},
        {"UUE length", [] { return Make<TKvDecoderUUE>(); }, "#86)C\r\n" + bad + "86)C\r\n", "TKvDecoderUUE", 7},
        {"UUE extra group", [] { return Make<TKvDecoderUUE>(); }, "#86)C\r\n#86)C86)C\r\n", "TKvDecoderUUE", 12},
        {"XXE extra group", [] { return Make<TKvDecoderXXE>(); }, "1Na3V\r\n1Na3VNa3V", "TKvDecoderXXE", 12},
        // BinHex: a character between the colons, and data that ends before its header does.
        {"BinHex character", [] { return Make<TKvDecoderBinHex4>(); },
         "(c)\r\n:!!!!\r\n!" + bad + "!!:", "TKvDecoderBinHex4", 13},
        {"BinHex too short", [] { return Make<TKvDecoderBinHex4>(); }, "(c)\r\n:!!!!\r\n!!!!:\r\n", "TKvDecoderBinHex4",
         16},
    };
    for (const ErrorCase& c : cases) {
        const size_t n = c.text.size();
        const std::pair<std::string, int64_t> expected{c.coder, c.offset};
        auto whole = c.make();
        EXPECT_EQ(FailureOf(*whole, c.text, {n}), expected) << c.name;
        for (size_t i = 0; i <= n; ++i)
            for (size_t j = i; j <= n; ++j)
                ASSERT_EQ(FailureOf(*c.make(), c.text, {i, j - i, n - j}), expected)
                    << c.name << " split " << i << "," << j;
    }
}

TEST(CoderErrors, OneShotFormsNameThePlaceInTheirText)
{
    auto base64 = NewComponent<TKvDecoderMIME>();
    TMemoryStream out;
    base64->StartDecoding(out);
    const auto failure = [&](const std::function<void()>& call) -> std::pair<std::string, int64_t> {
        try {
            call();
        } catch (const EKvCoderRangeError& e) {
            return {e.Coder(), e.Offset()};
        }
        return {"", 0};
    };
    using Facts = std::pair<std::string, int64_t>;
    // Calls after StartDecoding count on from one another, and a caller may say where its text
    // stands.
    base64->DecodeInto("QUJD", 1, -1);
    EXPECT_EQ(failure([&] {
                  base64->DecodeInto("QU\xC8"
                                     "D",
                                     1, -1);
              }),
              Facts("TKvDecoderMIME", 6));
    base64->SetInputOffset(1000);
    EXPECT_EQ(failure([&] { base64->DecodeInto("\x01QU\xFF", 1, -1); }), Facts("TKvDecoderMIME", 1003));
    // A counted decoding with a group more than the count has room for; a start before the text.
    base64->SetInputOffset(0);
    EXPECT_EQ(failure([&] { base64->DecodeInto("QUJDREVG", 1, 3); }), Facts("TKvDecoderMIME", 4));
    EXPECT_EQ(failure([&] { base64->DecodeInto("QUJD", 0, -1); }), Facts("TKvDecoderMIME", -1));
    EXPECT_EQ(failure([&] {
                  (void)base64->DecodeGroups(TKvBytes{'Q', 'U', 'J', 200}, 1, -1);
              }),
              Facts("TKvDecoderMIME", 3));
    TKvDecodeTable table;
    EXPECT_EQ(failure([&] { TKvDecoder4to3::BuildDecodeTable("ab\xC8", table); }), Facts("TKvDecoder4to3", 2));

    // Encoders: no bytes for the groups, a line longer than its length character holds (at the
    // source's position), a line length out of range.
    EXPECT_EQ(failure([] { NewComponent<TKvEncoderMIME>()->EncodeGroups({}); }), Facts("TKvEncoderMIME", -1));
    const std::string data(100, 'x');
    TKvBytesStream source(data);
    source.Seek(10, soBeginning);
    EXPECT_EQ(failure([&] { NewComponent<TKvEncoderUUE>()->EncodeStream(source, 64); }), Facts("TKvEncoderUUE", 10));
    EXPECT_EQ(source.Position(), 10);
    EXPECT_EQ(failure([] { NewComponent<TKvEncoderXXE>()->SetLineBytes(64); }), Facts("TKvEncoderXXE", -1));
}
