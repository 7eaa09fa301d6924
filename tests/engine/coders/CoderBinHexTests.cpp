// BinHex 4.0: the CRC, the whole-file text the encoder writes and what the decoder accepts.
#include "coders/KvCoderBinHex4.h"

#include "KvCoderTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kvtest::RandomBytes;

std::string EncodeFile(std::string_view name, std::string_view data)
{
    TKvBytesStream source(data);
    TMemoryStream out;
    NewComponent<TKvEncoderBinHex4>()->EncodeFileData(name, source, out);
    return out.Data();
}

std::string Decode(std::string_view text)
{
    return NewComponent<TKvDecoderBinHex4>()->DecodeText(text);
}

// The binary stream behind a text, before runs are expanded.
TKvBytes DecodedStream(const std::string& text)
{
    const size_t open = text.find(':'), close = text.find(':', open + 1);
    std::string chars;
    for (char c : text.substr(open + 1, close - open - 1))
        if (c != '\r' && c != '\n')
            chars += c;
    auto decoder = NewComponent<TKvDecoderBinHex4>();
    return decoder->DecodeGroups(TKvBytes(chars.begin(), chars.end()), 1, -1);
}

// A header for the name "n" with the given fork lengths, its CRC left zero (the decoder ignores it).
TKvBytes Header(uint32_t dataLength, uint32_t resourceLength)
{
    TKvBytes h{1, 'n', 0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0};
    for (uint32_t v : {dataLength, resourceLength})
        for (int shift = 24; shift >= 0; shift -= 8)
            h.push_back(uint8_t(v >> shift));
    h.insert(h.end(), {0, 0});
    return h;
}

// Frames a binary stream the way the encoder does, without marking its 0x90 bytes, so tests can
// hand the decoder run-length codes of their own.
std::string Frame(TKvBytes stream)
{
    while (stream.size() % 3)
        stream.push_back(0);
    const TKvBytes groups = NewComponent<TKvEncoderBinHex4>()->EncodeGroups(stream);
    return ":" + std::string(groups.begin(), groups.end()) + ":";
}

std::string DecodeBody(uint32_t dataLength, const TKvBytes& body)
{
    TKvBytes stream = Header(dataLength, 0);
    stream.insert(stream.end(), body.begin(), body.end());
    return Decode(Frame(stream));
}

} // namespace

TEST(BinHex, CrcIsTheXmodemCrc16)
{
    const std::string check = "123456789";
    EXPECT_EQ(TKvEncoderBinHex4::CrcOfBytes(TKvBytes(check.begin(), check.end())), 0x31C3);
    EXPECT_EQ(TKvEncoderBinHex4::CrcOfBytes({}), 0);
    // The register form: feeding the bytes and two zero bytes gives the same value.
    uint16_t crc = 0;
    for (char c : check + std::string(2, '\0'))
        TKvEncoderBinHex4::UpdateCrc(crc, uint8_t(c));
    EXPECT_EQ(crc, 0x31C3);
}

TEST(BinHex, EmptyFileGivesTheIdentificationLineAndOneShortLine)
{
    EXPECT_EQ(EncodeFile("a", ""), "(This file must be converted with BinHex 4.0)\r\n"
                                   ":!@%!)#!J)#!J)#!!!!!!!!!!!!!!l5i!!!!!:\r\n");
    EXPECT_EQ(Decode(EncodeFile("a", "")), "");
}

TEST(BinHex, RandomDataRoundTripsInLinesOf64)
{
    const std::string data = RandomBytes(1000, 7);
    const std::string text = EncodeFile("data.bin", data);
    EXPECT_EQ(Decode(text), data);

    std::string joined;
    for (char c : text)
        if (c != '\r' && c != '\n')
            joined += c;
    EXPECT_EQ(Decode(joined), data);

    size_t at = text.find("\r\n") + 2, lines = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        if (end + 2 < text.size())
            EXPECT_EQ(end - at, 64u) << "line " << lines;
        else
            EXPECT_EQ(text[end - 1], ':');
        at = end + 2;
        ++lines;
    }
    EXPECT_EQ(text[text.find("\r\n") + 2], ':');
    EXPECT_GT(lines, 20u);

    for (size_t n : {1, 2, 3, 4, 64, 65, 200})
        EXPECT_EQ(Decode(EncodeFile("x", RandomBytes(n, unsigned(n)))), RandomBytes(n, unsigned(n))) << n;
}

TEST(BinHex, TheRunMarkerByteIsEscaped)
{
    const std::string text = EncodeFile("a", "\x90");
    const TKvBytes stream = DecodedStream(text);
    // Header (n + 22 = 23 bytes), then the data byte and its inserted zero count.
    ASSERT_GT(stream.size(), 25u);
    EXPECT_EQ(stream[23], 0x90);
    EXPECT_EQ(stream[24], 0x00);
    EXPECT_EQ(Decode(text), "\x90");

    const std::string runs = std::string(5, '\x90') + "ab\x90";
    EXPECT_EQ(Decode(EncodeFile("r", runs)), runs);
}

TEST(BinHex, LongNamesAreCutTo255Characters)
{
    const std::string name(300, 'q');
    const TKvBytes stream = DecodedStream(EncodeFile(name, "z"));
    EXPECT_EQ(stream[0], 255);
    EXPECT_EQ(std::string(stream.begin() + 1, stream.begin() + 256), name.substr(0, 255));
    EXPECT_EQ(stream[256], 0); // the version follows the cut name
    EXPECT_EQ(Decode(EncodeFile(name, "z")), "z");
}

TEST(BinHex, RunsExpandFromTheByteInFrontOfTheMarker)
{
    const std::pair<TKvBytes, std::string> cases[] = {
        {{65, 0x90, 4}, "AAAA"},
        {{65, 0x90, 1}, "A"},
        {{0x90, 0}, "\x90"},
        {{65, 0x90, 0, 0x90, 3}, "A\x90\x90\x90"},
        {{65, 0x90, 2, 0x90, 2, 66}, "AAAB"},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(DecodeBody(uint32_t(expected.size()), body), expected);
}

TEST(BinHex, AnEmptyDataForkGivesTheResourceFork)
{
    TKvBytes stream = Header(0, 3);
    stream.insert(stream.end(), {0, 0, 'r', 'e', 's', 0, 0});
    EXPECT_EQ(Decode(Frame(stream)), "res");
}

TEST(BinHex, MissingColonsAndEmptyFraming)
{
    for (const auto& [text, message] :
         {std::pair<std::string, std::string>{"no colon here",
                                              "Block passed to TKvDecoderBinHex4.Decode is missing a starting colon :"},
          {"(comment)\r\n:abc", "Block passed to TKvDecoderBinHex4.Decode is missing a terminating colon :"}}) {
        try {
            Decode(text);
            ADD_FAILURE() << text;
        } catch (const EKvMissingColon& e) {
            EXPECT_EQ(e.Message(), message);
        }
    }
    EXPECT_EQ(Decode(""), "");
    EXPECT_EQ(Decode("comment\r\n:\r\n\r\n:"), "");
}

TEST(BinHex, MalformedStreamsRaiseTheRangeErrorAndWriteNothing)
{
    // Lengths are kept to multiples of three, so no padding byte completes a marker.
    TKvBytes lastMarker = Header(3, 0); // 23 bytes
    lastMarker.insert(lastMarker.end(), {65, 65, 65, 0x90});
    const std::vector<TKvBytes> streams = {
        lastMarker,
        {0x90, 3, 0},             // nothing in front to repeat
        {0x90, 1, 0x90, 3, 0, 0}, // the removed pair leaves the second marker first
    };
    for (const auto& stream : streams) {
        TMemoryStream out;
        auto decoder = NewComponent<TKvDecoderBinHex4>();
        decoder->StartDecoding(out);
        EXPECT_THROW(decoder->DecodeInto(Frame(stream), 1, -1), EKvRangeError);
        EXPECT_EQ(out.Size(), 0);
    }
    // Too short for the header, or for the fork the header announces, however large.
    EXPECT_THROW(Decode(Frame({5, 'a', 'b'})), EKvRangeError);
    EXPECT_THROW(DecodeBody(10, {1, 2, 3}), EKvRangeError);
    EXPECT_THROW(DecodeBody(0xFFFFFFFFu, {1, 2, 3}), EKvRangeError);
    TKvBytes resource = Header(0, 0xFFFFFFF0u);
    resource.insert(resource.end(), 10, 'x');
    EXPECT_THROW(Decode(Frame(resource)), EKvRangeError);
}

TEST(BinHex, RunsPastTheForkAreCountedNotKept)
{
    // Thousands of maximal runs after a one-byte fork: the output is that byte, and a marker
    // left without its count further on is still reported.
    TKvBytes body{'z'};
    for (int i = 0; i < 5002; ++i)
        body.insert(body.end(), {0x90, 0xFF});
    EXPECT_EQ(DecodeBody(1, body), "z");
    body.push_back(0x90);
    EXPECT_THROW(DecodeBody(1, body), EKvRangeError);

    // A fork longer than the header's length is cut to that length; a run may supply it.
    EXPECT_EQ(DecodeBody(300, {'k', 0x90, 0xFF, 0x90, 0x2F}), std::string(300, 'k'));
}

TEST(BinHex, EncodeTextAndDecodeTextAreInverses)
{
    const std::vector<std::string> texts = {"",
                                            "Hello",
                                            std::string("\x90", 1),
                                            std::string("\x90\x00\x90\x90", 4),
                                            std::string(100, 'a'),
                                            RandomBytes(3000, 5)};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        const std::string encoded = NewComponent<TKvEncoderBinHex4>()->EncodeText(text);
        EXPECT_EQ(Decode(encoded), text);
        if (!text.empty()) {
            // The text is the file form, whose stream the writer's attachments use as well.
            EXPECT_EQ(encoded, EncodeFile("", text));
        }
    }
}
