// uuencode and xxencode: the length-prefixed lines, the whole-part layout and the registry entries.
#include "KvCoderTestSupport.h"
#include "coders/KvCoderUUE.h"
#include "coders/KvCoderXXE.h"
#include "message/KvEngineStartup.h"
#include "message/KvMessageCoderUUE.h"
#include "message/KvMessageCoderXXE.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kvtest::RandomBytes;

template <class E> std::string EncodeLine(std::string_view bytes, int32_t count)
{
    TKvBytesStream source(bytes);
    return NewComponent<E>()->EncodeStream(source, count);
}

template <class P> std::string EncodePart(TStream& source, const std::string& name = "a.bin")
{
    auto encoder = NewComponent<P>();
    encoder->SetFilename(name);
    TMemoryStream out;
    encoder->EncodePart(source, out);
    return out.Data();
}

std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Decodes the data lines of a whole part, between its "begin" and "end" lines.
template <class D> std::string DecodePart(const std::string& text)
{
    auto decoder = NewComponent<D>();
    TMemoryStream out;
    decoder->StartDecoding(out);
    const auto lines = SplitCrLf(text);
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        decoder->DecodeInto(lines[i], 1, -1);
    decoder->FinishDecoding();
    return out.Data();
}

template <class D> std::string DecodeLine(std::string_view line, int32_t wanted = -1)
{
    auto decoder = NewComponent<D>();
    TMemoryStream out;
    decoder->StartDecoding(out);
    decoder->DecodeInto(line, 1, wanted);
    return out.Data();
}

} // namespace

TEST(UUE, LinesCarryTheirByteCountInFront)
{
    EXPECT_EQ(EncodeLine<TKvEncoderUUE>("Cat", 45), "#0V%T");
    EXPECT_EQ(EncodeLine<TKvEncoderXXE>("Cat", 45), "1Eq3o");
    // Nothing left to read gives the zero-count line: the alphabet's first character alone.
    EXPECT_EQ(EncodeLine<TKvEncoderUUE>("", 45), "`");
    EXPECT_EQ(EncodeLine<TKvEncoderXXE>("", 45), "+");
    EXPECT_EQ(EncodeLine<TKvEncoderUUE>("C", 45), "!0P``");
    EXPECT_EQ(DecodeLine<TKvDecoderUUE>("#0V%T"), "Cat");
    EXPECT_EQ(DecodeLine<TKvDecoderXXE>("1Eq3o"), "Cat");
}

TEST(UUE, ALineLongerThanItsLengthCharacterCanSayIsRefusedBeforeReading)
{
    const std::string data(100, 'x');
    TKvBytesStream source(data);
    auto encoder = NewComponent<TKvEncoderUUE>();
    EXPECT_THROW(encoder->EncodeStream(source, 64), EKvRangeError);
    EXPECT_EQ(source.Position(), 0);
    EXPECT_EQ(encoder->EncodeStream(source, 63).size(), 1u + 84u);
    EXPECT_EQ(source.Position(), 63);
}

TEST(UUE, PartLayoutOfBeginDataFillAndEnd)
{
    const std::string data = RandomBytes(100, 1);
    TKvBytesStream source(data);
    const auto lines = SplitCrLf(EncodePart<TKvMessageEncoderUUE>(source));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "begin 660 a.bin");
    EXPECT_EQ(lines[1].size(), 61u);
    EXPECT_EQ(lines[1][0], 'M');
    EXPECT_EQ(lines[2].size(), 61u);
    EXPECT_EQ(lines[2][0], 'M');
    // Ten bytes: the length character, three full groups and one of a single byte.
    EXPECT_EQ(lines[3].size(), 17u);
    EXPECT_EQ(lines[3][0], '*');
    EXPECT_EQ(lines[3].substr(15), "``");
    EXPECT_EQ(lines[4], "`");
    EXPECT_EQ(lines[5], "end");

    TKvBytesStream again(data);
    const auto xx = SplitCrLf(EncodePart<TKvMessageEncoderXXE>(again));
    ASSERT_EQ(xx.size(), 6u);
    EXPECT_EQ(xx[1][0], 'h'); // 45 in the xxencode alphabet
    EXPECT_EQ(xx[3][0], '8'); // 10
    EXPECT_EQ(xx[4], "+");
}

TEST(UUE, EmptyAndOneBytePartsAndTheSourcePosition)
{
    TKvBytesStream empty("");
    EXPECT_EQ(EncodePart<TKvMessageEncoderUUE>(empty, "e"), "begin 660 e\r\n`\r\nend\r\n");
    TKvBytesStream emptyXX("");
    EXPECT_EQ(EncodePart<TKvMessageEncoderXXE>(emptyXX, "e"), "begin 660 e\r\n+\r\nend\r\n");

    TKvBytesStream one("C");
    EXPECT_EQ(EncodePart<TKvMessageEncoderUUE>(one, "c"), "begin 660 c\r\n!0P``\r\n`\r\nend\r\n");

    // The part is always the whole source, wherever its position stood.
    const std::string data = RandomBytes(70, 2);
    TKvBytesStream fromStart(data), fromMiddle(data);
    fromMiddle.SetPosition(50);
    EXPECT_EQ(EncodePart<TKvMessageEncoderUUE>(fromMiddle), EncodePart<TKvMessageEncoderUUE>(fromStart));

    auto encoder = NewComponent<TKvMessageEncoderXXE>();
    encoder->SetFilename("p");
    encoder->SetPermissionCode(644);
    TKvBytesStream source("");
    TMemoryStream out;
    encoder->EncodePart(source, out);
    EXPECT_EQ(SplitCrLf(out.Data())[0], "begin 644 p");
}

TEST(UUE, EveryLengthRoundTripsInBothAlphabets)
{
    for (size_t n = 0; n <= 200; ++n) {
        const std::string data = RandomBytes(n, unsigned(n + 10));
        TKvBytesStream a(data), b(data);
        EXPECT_EQ(DecodePart<TKvDecoderUUE>(EncodePart<TKvMessageEncoderUUE>(a)), data) << n;
        EXPECT_EQ(DecodePart<TKvDecoderXXE>(EncodePart<TKvMessageEncoderXXE>(b)), data) << n;
    }
    // A stream that hands out a few bytes per read gives the same text as one in memory.
    const std::string data = RandomBytes(137, 3);
    kvtest::TChunkedStream chunked(data, 5);
    TKvBytesStream memory(data);
    EXPECT_EQ(EncodePart<TKvMessageEncoderUUE>(chunked), EncodePart<TKvMessageEncoderUUE>(memory));
}

TEST(UUE, DecodingFollowsTheLengthCharacter)
{
    const std::string line = EncodeLine<TKvEncoderUUE>(RandomBytes(45, 4), 45).substr(0, 41);
    const std::string short45 = DecodeLine<TKvDecoderUUE>(line); // 10 groups for 45 bytes
    ASSERT_EQ(short45.size(), 45u);
    EXPECT_EQ(short45.substr(0, 30), RandomBytes(45, 4).substr(0, 30));
    EXPECT_EQ(short45.substr(30), std::string(15, '\0'));

    // A space counts as zero, like the backquote, in the uuencode table only.
    EXPECT_EQ(DecodeLine<TKvDecoderUUE>(" "), "");
    EXPECT_EQ(DecodeLine<TKvDecoderUUE>("`"), "");
    EXPECT_EQ(DecodeLine<TKvDecoderUUE>(""), "");
    EXPECT_EQ(DecodeLine<TKvDecoderXXE>(" ").size(), 255u);
    // A length character outside the alphabet announces 255 bytes.
    EXPECT_EQ(DecodeLine<TKvDecoderUUE>("a"), std::string(255, '\0'));

    // Two bytes wanted: the group that passes the count ends the line, later groups are ignored.
    EXPECT_EQ(DecodeLine<TKvDecoderUUE>("\"0V%T0V%T"), "Ca");
    // Three bytes wanted but two groups: the second has no room.
    EXPECT_THROW(DecodeLine<TKvDecoderUUE>("#0V%T0V%T"), EKvRangeError);
    EXPECT_THROW(DecodeLine<TKvDecoderUUE>("`0V%T"), EKvRangeError);
    // A caller's own count bypasses the length character.
    EXPECT_EQ(DecodeLine<TKvDecoderUUE>("0V%T", 3), "Cat");
}

TEST(UUE, CharactersWithoutATableEntryRaiseTheRangeError)
{
    for (const std::string& line : {std::string("\x80") + "0V%T", std::string(1, '\0') + "0V%T",
                                    std::string("#0V\xff"
                                                "T"),
                                    std::string("#0V") + '\0' + "T"}) {
        EXPECT_THROW(DecodeLine<TKvDecoderUUE>(line), EKvRangeError);
        EXPECT_THROW(DecodeLine<TKvDecoderXXE>(line), EKvRangeError);
    }
    auto decoder = NewComponent<TKvDecoderUUE>();
    EXPECT_THROW(decoder->DecodeInto("#0V%T", 1, -1), EKvAssertionFailed);
}

TEST(UUE, RegistryEntriesComeFirstAndMakeTheirEncoders)
{
    KvEngineStartup();
    const std::vector<std::string> names = MessageEncoderList()->NameList();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "UUE");
    EXPECT_EQ(names[1], "XXE");

    auto uue = TKvMessageEncoderList::FindByName("uue")->CreateEncoder();
    auto xxe = TKvMessageEncoderList::FindByName("Xxe")->CreateEncoder();
    ASSERT_NE(dynamic_cast<TKvMessageEncoderUUE*>(uue.get()), nullptr);
    ASSERT_NE(dynamic_cast<TKvMessageEncoderXXE*>(xxe.get()), nullptr);
    EXPECT_EQ(uue->PermissionCode(), 660);
    TKvBytesStream source("Cat");
    TMemoryStream out;
    uue->SetFilename("c");
    uue->EncodePart(source, out);
    EXPECT_EQ(out.Data(), "begin 660 c\r\n#0V%T\r\n`\r\nend\r\n");
}
