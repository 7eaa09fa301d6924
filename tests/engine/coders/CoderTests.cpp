// Transfer-coder bases, the 3-to-4 group arithmetic and Base64.
#include "KvCoderTestSupport.h"
#include "coders/KvCoderMIME.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s += char(c);
    return s;
}

using kvtest::RandomBytes;

std::string Encode(std::string_view s)
{
    return NewComponent<TKvEncoderMIME>()->EncodeText(s);
}
std::string Decode(std::string_view s)
{
    return NewComponent<TKvDecoderMIME>()->DecodeText(s);
}

// Feeds the text to a line-by-line decoder in pieces of `chunk` characters.
std::string DecodeInPieces(std::string_view text, size_t chunk)
{
    auto d = NewComponent<TKvDecoderMIMELineByLine>();
    TMemoryStream out;
    d->StartDecoding(out);
    for (size_t at = 0; at < text.size(); at += chunk)
        d->DecodeInto(text.substr(at, chunk), 1, -1);
    d->DecodeRemainder();
    d->FinishDecoding();
    return out.Data();
}

} // namespace

TEST(Base64, EncodesRfc4648VectorsWithoutLineBreaks)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"A", "QQ=="},
        {"ABC", "QUJD"},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {Bytes({0xFB, 0xFF}), "+/8="},
        {Bytes({0}), "AA=="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Encode(plain), encoded) << plain;
        EXPECT_EQ(Decode(encoded), plain) << encoded;
    }
    const std::string hundred = Encode(std::string(100, 'x'));
    EXPECT_EQ(hundred.size(), 136u);
    EXPECT_EQ(hundred.find_first_of("\r\n"), std::string::npos);
}

TEST(Base64, RoundTripsEveryLengthAndBothEncodingPaths)
{
    for (size_t n = 0; n <= 200; ++n) {
        const std::string data = RandomBytes(n, unsigned(n));
        ASSERT_EQ(Decode(Encode(data)), data) << n;
    }
    // Long inputs take the table of character pairs; 57-byte calls take the plain path. Both must
    // give the same text, also over a stream that is not in memory.
    const std::string big = RandomBytes(100001, 99);
    auto e = NewComponent<TKvEncoderMIME>();
    TMemoryStream ms;
    ms.WriteString(big);
    ms.SetPosition(0);
    std::string lines;
    while (ms.Position() < ms.Size())
        lines += e->EncodeStream(ms, 57);
    EXPECT_EQ(e->EncodeText(big), lines);
    kvtest::TChunkedStream chunked(big, 4093);
    EXPECT_EQ(e->EncodeStream(chunked, 2147483647), lines);
    EXPECT_EQ(chunked.Position(), int64_t(big.size()));
    EXPECT_EQ(Decode(lines), big);
}

TEST(Base64, EncodeStreamTakesAtMostTheCountAndMovesThePosition)
{
    auto e = NewComponent<TKvEncoderMIME>();
    for (bool inMemory : {true, false}) {
        const std::string data = RandomBytes(200, 5);
        TMemoryStream ms;
        ms.WriteString(data);
        ms.SetPosition(0);
        kvtest::TChunkedStream cs(data, 10);
        TStream& s = inMemory ? static_cast<TStream&>(ms) : cs;
        const std::string first = e->EncodeStream(s, 57);
        EXPECT_EQ(first.size(), 76u);
        EXPECT_EQ(first, Encode(data.substr(0, 57)));
        EXPECT_EQ(s.Position(), 57);
        EXPECT_EQ(e->EncodeStream(s, 0), "");
        EXPECT_EQ(e->EncodeStream(s, -5), "");
        EXPECT_EQ(s.Position(), 57);
        EXPECT_EQ(e->EncodeStream(s, 1000), Encode(data.substr(57)));
        EXPECT_EQ(s.Position(), 200);
        EXPECT_EQ(e->EncodeStream(s, 57), "");
        EXPECT_EQ(s.Position(), 200);
    }
}

TEST(Base64, EncoderNeedsBytesAndAnAlphabet)
{
    auto e = NewComponent<TKvEncoderMIME>();
    EXPECT_EQ(e->CodingTable(), KvBase64CodeTable);
    EXPECT_EQ(e->FillChar(), '=');
    EXPECT_THROW(e->EncodeGroups({}), EKvRangeError);
    const uint8_t one[] = {'A'};
    EXPECT_EQ(e->EncodeGroups(one), (TKvBytes{'Q', 'Q', '=', '='}));
    e->SetFillChar('*');
    EXPECT_EQ(e->EncodeText("A"), "QQ**");

    // Without the most-derived set-up there is no alphabet.
    auto bare = NewComponent<TKvEncoder3to4>();
    try {
        bare->EncodeText("A");
        FAIL();
    } catch (const EKvAssertionFailed& ex) {
        EXPECT_EQ(ex.Message(), "Assertion failure");
    }
}

TEST(Base64, DecodingIgnoresIncompleteGroupsAndStopsAtTheFill)
{
    struct Case {
        std::string text, bytes;
    } cases[] = {
        {"", ""},
        {"QUJDR", "ABC"},
        {"QUJDRE", "ABC"},
        {"QUJDREV", "ABC"},
        {"QUI=", "AB"},
        // Joined texts: the first fill group ends the data; the length still follows the whole text
        // and the fill group's own arithmetic supplies the bytes after the first text.
        {"QQ==QUJD", Bytes({0x41, 0x3F, 0xFF, 0x00})},
        // A character outside the alphabet counts as 255, unreported.
        {"Q*Q=", Bytes({0x4F, 0xF4})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Decode(c.text), c.bytes) << c.text;

    // A character of code 0 or above 127 is the engine's range error, which names the decoder and
    // the character's place.
    const std::pair<std::string, int64_t> bad[] = {
        {"QU" + Bytes({200}) + "D", 2},
        {Bytes({'Q', 0, 'J', 'D'}), 1},
        {"QUJDREVG" + Bytes({0x80}) + "UJD", 8},
        {"QUJDREVGQUJ" + Bytes({0xFF}), 11},
    };
    for (const auto& [text, offset] : bad) {
        try {
            Decode(text);
            ADD_FAILURE() << offset;
        } catch (const EKvCoderRangeError& ex) {
            EXPECT_EQ(ex.Coder(), "TKvDecoderMIME");
            EXPECT_EQ(ex.Offset(), offset);
        }
    }
}

TEST(Base64, WantedCountBoundsTheOutput)
{
    auto d = NewComponent<TKvDecoderMIME>();
    const std::string text = "QUJDREVG"; // ABCDEF
    auto into = [&](int32_t start, int32_t wanted) {
        TMemoryStream out;
        d->StartDecoding(out);
        d->DecodeInto(text, start, wanted);
        return out.Data();
    };
    EXPECT_EQ(into(1, 6), "ABCDEF");
    EXPECT_EQ(into(1, 4), "ABCD");
    EXPECT_EQ(into(1, 2), "AB");
    EXPECT_EQ(into(5, -1), Bytes({'D', 'E', 'F', 0, 0, 0}));
    EXPECT_EQ(into(1, 9), "ABCDEF" + std::string(3, '\0'));
    // A count that is a multiple of three leaves no room for more groups.
    EXPECT_THROW(into(1, 3), EKvRangeError);
    EXPECT_THROW(into(1, 0), EKvRangeError);
    // Counts and starts from outside input are checked before anything is read.
    EXPECT_THROW(into(0, -1), EKvRangeError);
    EXPECT_THROW(into(-2147483647 - 1, -1), EKvRangeError);
    EXPECT_THROW(into(1, -2), EKvRangeError);
    EXPECT_EQ(into(2147483647, -1), std::string(6, '\0'));
}

TEST(Base64, DecoderCallingOrder)
{
    auto d = NewComponent<TKvDecoderMIME>();
    EXPECT_EQ(d->Destination(), nullptr);
    EXPECT_THROW(d->DecodeInto("QUJD", 1, -1), EKvAssertionFailed);

    TMemoryStream mine;
    d->StartDecoding(mine);
    EXPECT_EQ(d->DecodeText("QUJD"), "ABC");
    // The whole-text call's own stream is gone; the decoder points at the caller's stream again.
    EXPECT_EQ(d->Destination(), &mine);
    EXPECT_THROW(d->DecodeText("QU" + Bytes({255}) + "D"), EKvRangeError);
    EXPECT_EQ(d->Destination(), &mine);
    d->DecodeInto("QUJD", 1, -1);
    d->FinishDecoding();
    EXPECT_EQ(mine.Data(), "ABC");
    EXPECT_EQ(d->Destination(), &mine);
}

TEST(Base64, LineByLineKeepsAnIncompleteGroup)
{
    auto d = NewComponent<TKvDecoderMIMELineByLine>();
    TMemoryStream out;
    d->StartDecoding(out);
    d->DecodeInto("QUJ", 1, -1);
    EXPECT_EQ(out.Data(), "");
    EXPECT_EQ(d->Remainder(), "QUJ");
    d->DecodeInto("DRE", 1, -1);
    EXPECT_EQ(out.Data(), "ABC");
    EXPECT_EQ(d->Remainder(), "RE");
    d->DecodeRemainder();
    EXPECT_EQ(out.Data(), "ABCD");
    EXPECT_EQ(d->Remainder(), "RE==");

    d->ClearRemainder();
    d->DecodeRemainder();
    EXPECT_EQ(out.Data(), "ABCD");

    // A failing group leaves what earlier calls wrote.
    d->DecodeInto("QU", 1, -1);
    EXPECT_THROW(d->DecodeInto("J" + Bytes({128}), 1, -1), EKvRangeError);
    EXPECT_EQ(out.Data(), "ABCD");

    // The whole-text call goes through the same path and keeps the incomplete tail.
    auto w = NewComponent<TKvDecoderMIMELineByLine>();
    EXPECT_EQ(w->DecodeText("QUJDRE"), "ABC");
    EXPECT_EQ(w->Remainder(), "RE");
}

TEST(Base64, DecodeTableFromAlphabet)
{
    EXPECT_EQ(KvBase64DecodeTable()['A' - 1], 0);
    EXPECT_EQ(KvBase64DecodeTable()['/' - 1], 63);
    EXPECT_EQ(KvBase64DecodeTable()['=' - 1], 255);
    EXPECT_EQ(NewComponent<TKvDecoderMIME>()->ReverseTable(), KvBase64DecodeTable());

    TKvDecodeTable t;
    TKvDecoder4to3::BuildDecodeTable("abca", t);
    EXPECT_EQ(t['a' - 1], 3); // a repeated character keeps its later index
    EXPECT_EQ(t['c' - 1], 2);
    EXPECT_EQ(t['d' - 1], 255);
    EXPECT_EQ(t[126], 255);
    EXPECT_THROW(TKvDecoder4to3::BuildDecodeTable(Bytes({'a', 200}), t), EKvRangeError);
    EXPECT_THROW(TKvDecoder4to3::BuildDecodeTable(Bytes({'a', 0}), t), EKvRangeError);
}

TEST(Base64, GoldenFilesThroughEveryChunkSize)
{
    const std::string dir = std::string(KV_TEST_DATA_DIR) + "/coders/base64/";
    kvtest::CheckGoldenCases(
        dir, Encode, [](const std::string& name, const std::string& input, const std::string& expected) {
            for (size_t chunk : {1, 16, 1024, 4096})
                EXPECT_EQ(DecodeInPieces(expected, chunk), input) << name << " in pieces of " << chunk;
        });
}

TEST(Base64AsReceived, LeavesOutNoiseAndEndsAtThePadding)
{
    // RFC 2045 section 6.8: everything outside the alphabet is ignored, the data ends at "=".
    struct Row {
        std::vector<std::string> pieces;
        std::string alphabetText; // what the pieces hold of the data
        std::string decoded;
    };
    const std::vector<Row> rows = {
        {{"AQID", "BAUG"}, "AQIDBAUG", "\x01\x02\x03\x04\x05\x06"},
        {{"AQID ", "\tBA UG\r"}, "AQIDBAUG", "\x01\x02\x03\x04\x05\x06"},
        {{"AQ\xFFID*BA", "=="}, "AQIDBA==", "\x01\x02\x03\x04"},
        {{"AQ==AQID", "AQID"}, "AQ==", "\x01"},
        {{"AQ=", "=", "AQID"}, "AQ==", "\x01"},
        {{"AQI=", "text after the end"}, "AQI=", "\x01\x02"},
        {{"AQI", "D="}, "AQID", "\x01\x02\x03"},
        {{"\x80\x81", ""}, "", ""},
        // Without padding the last group is completed; one character alone stands for no byte.
        {{"AQIDBA"}, "AQIDBA==", "\x01\x02\x03\x04"},
        {{"AQID", "B\r\n"}, "AQID", "\x01\x02\x03"},
        {{"AQIDB="}, "AQID", "\x01\x02\x03"},
        {{std::string("A\0Q\x01I", 5), "D"}, "AQID", "\x01\x02\x03"},
    };
    const auto decode = [](const std::vector<std::string>& pieces) {
        auto decoder = NewComponent<TKvDecoderMIME>();
        decoder->IgnoreNoise = true;
        TMemoryStream out;
        decoder->StartDecoding(out);
        for (const std::string& piece : pieces)
            decoder->Decode(piece);
        decoder->FinishDecoding();
        return out.Data();
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.alphabetText);
        EXPECT_EQ(decode(r.pieces), r.decoded);
        EXPECT_EQ(Decode(r.alphabetText), r.decoded);
        // Any split of the text gives the same bytes, one character at a time too.
        std::string joined;
        for (const std::string& piece : r.pieces)
            joined += piece;
        std::vector<std::string> single;
        for (char c : joined)
            single.emplace_back(1, c);
        EXPECT_EQ(decode(single), r.decoded);
    }
}
