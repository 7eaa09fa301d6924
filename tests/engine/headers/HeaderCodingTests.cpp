// Encoded words for header texts and display names, address headers, folding of encoded headers,
// and the decoder of encoded words.
#include "KvSysUtils.h"
#include "coders/KvCoderMIME.h"
#include "headers/KvCoderHeader.h"
#include "headers/KvHeaderList.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kCs = "windows-1251";
constexpr std::string_view kPrefixB = "=?windows-1251?B?";
constexpr std::string_view kPrefixQ = "=?windows-1251?Q?";

// Test texts are written in UTF-8 here and go to the engine in its code page.
std::string W(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

std::vector<std::string> SplitAt(const std::string& text, const std::string& sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t p = text.find(sep); p != std::string::npos; p = text.find(sep, start)) {
        parts.push_back(text.substr(start, p - start));
        start = p + sep.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

int Hex(char c)
{
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// A decoder of our own for checking the wire: every whitespace-separated token must be one whole
// encoded word with the given prefix; the decoded words are joined without the whitespace between.
::testing::AssertionResult DecodeWholeWords(const std::string& value, std::string_view prefix, std::string& out)
{
    out.clear();
    std::vector<std::string> tokens;
    std::string token;
    for (char c : value + " ") {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!token.empty())
                tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    const bool q = prefix[prefix.size() - 2] == 'Q';
    for (const std::string& t : tokens) {
        if (t.size() < prefix.size() + 2 || t.compare(0, prefix.size(), prefix) != 0 ||
            t.compare(t.size() - 2, 2, "?=") != 0)
            return ::testing::AssertionFailure() << "token is not a whole encoded word: " << t;
        if (t.size() > 75)
            return ::testing::AssertionFailure() << "encoded word longer than 75: " << t;
        const std::string body = t.substr(prefix.size(), t.size() - prefix.size() - 2);
        if (q) {
            for (size_t i = 0; i < body.size(); ++i) {
                if (body[i] == '_') {
                    out += ' ';
                } else if (body[i] == '=') {
                    if (i + 2 >= body.size())
                        return ::testing::AssertionFailure() << "escape cut at the end of " << t;
                    out += char(Hex(body[i + 1]) * 16 + Hex(body[i + 2]));
                    i += 2;
                } else if (body[i] == ',' || body[i] == '?' || body[i] == ' ') {
                    return ::testing::AssertionFailure() << "unencoded special in " << t;
                } else {
                    out += body[i];
                }
            }
        } else {
            if (body.size() % 4 != 0)
                return ::testing::AssertionFailure() << "Base64 word not in whole groups: " << t;
            auto decoder = NewComponent<TKvDecoderMIME>();
            out += decoder->DecodeText(body);
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- EncodeHeaderText ---------------------------------------------------------------------------

struct EncodeCase {
    const char* name;
    std::string text;
    char letter;
    std::string extra;
    std::string expected;
};
void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodeHeaderTextCases : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeHeaderTextCases, GivesTheWireText)
{
    const EncodeCase& c = GetParam();
    EXPECT_EQ(EncodeHeaderText(c.text, c.extra, c.letter, bit8, kCs), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeHeaderTextCases,
    ::testing::Values(
        EncodeCase{"PlainB", "Hello world", 'B', "", "Hello world"},
        EncodeCase{"PlainQ", "Hello world", 'Q', "", "Hello world"}, EncodeCase{"Empty", "", 'B', "", ""},
        EncodeCase{"OneRunB", W("Привет мир"), 'B', "", "=?windows-1251?B?z/Do4uXyIOzo8A==?="},
        EncodeCase{"OneRunQ", W("Привет мир"), 'Q', "", "=?windows-1251?Q?=CF=F0=E8=E2=E5=F2_=EC=E8=F0?="},
        EncodeCase{"PlainWordStaysOutside", W("Re: Новости недели"), 'B', "",
                   "Re: =?windows-1251?B?ze7i7vHy6CDt5eTl6+g=?="},
        EncodeCase{"TrailingPlainWord", W("Счёт 15%"), 'Q', "", "=?windows-1251?Q?=D1=F7=B8=F2?= 15%"},
        EncodeCase{"LetterEightLeavesCyrillic", W("Привет мир"), '8', "", W("Привет мир")},
        EncodeCase{"RecognisedWordForcesEquals", "a=?ISO-8859-1?Q?x?= b", 'B', "",
                   "=?windows-1251?B?YT0/SVNPLTg4NTktMT9RP3g/PQ==?= b"},
        EncodeCase{"LoneEqualsStaysPlain", "Price = 5", 'Q', "", "Price = 5"},
        // A word that only looks encoded is not recognised, so its "=" forces nothing.
        EncodeCase{"UnreadableWordStaysPlain", "=?ISO-8859-1?Q?=ZZ?=", 'Q', "", "=?ISO-8859-1?Q?=ZZ?="},
        EncodeCase{"CommaInQWord", W("Привет, мир"), 'Q', "", "=?windows-1251?Q?=CF=F0=E8=E2=E5=F2=2C_=EC=E8=F0?="},
        EncodeCase{"SpecialsInQWord", W("Ж?=_"), 'Q', "", "=?windows-1251?Q?=C6=3F=3D=5F?="},
        EncodeCase{"TabInsideRunQ", W("Ж\tЖ"), 'Q', "", "=?windows-1251?Q?=C6=09=C6?="},
        EncodeCase{"WhitespaceAroundKept", W("  Ж \t"), 'B', "", "  =?windows-1251?B?xg==?= \t"},
        EncodeCase{"PlainBetweenTwoRuns", W("Ж a Ж"), 'B', "", "=?windows-1251?B?xg==?= a =?windows-1251?B?xg==?="},
        EncodeCase{"ExtraCharsForce", "a.b c", 'Q', ".", "=?windows-1251?Q?a=2Eb?= c"},
        EncodeCase{"LowerQGivenAsIs", W("Ж"), 'q', "", "=?windows-1251?q?=C6?="},
        EncodeCase{"OtherLetterIsBase64", W("Ж"), 'X', "", "=?windows-1251?X?xg==?="},
        EncodeCase{"ControlCharForces", std::string("a\x01"), 'B', "", "=?windows-1251?B?YQE=?="},
        // A line break outside encoded words would end the header line; only a fold survives.
        EncodeCase{"BareLineBreaksBecomeBlanks", "a\r\nBcc: x@y\nz\r", 'B', "", "a  Bcc: x@y z "},
        EncodeCase{"FoldKept", "a\r\n b\r\n\tc", 'Q', "", "a\r\n b\r\n\tc"},
        EncodeCase{"BareLineBreakWithLetterEight", W("Ж\r\nBcc: x"), '8', "", W("Ж  Bcc: x")},
        EncodeCase{"LineBreakInsideRunEncoded", W("Ж\r\nЖ"), 'Q', "", "=?windows-1251?Q?=C6=0D=0A=C6?="},
        EncodeCase{"DelForces", std::string("\x7F"), 'Q', "", "=?windows-1251?Q?=7F?="}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(EncodeHeaderText, LongBase64RunFoldsIntoWordsOfAtMost75)
{
    std::string text;
    while (text.size() < 80)
        text += W("Съешь ещё этих мягких булок ");
    text.resize(80);
    text.back() = W("я")[0];
    ASSERT_EQ(text.size(), 80u);

    const std::string wire = EncodeHeaderText(text, "", 'B', bit8, kCs);
    const std::vector<std::string> words = SplitAt(wire, "\r\n ");
    ASSERT_GT(words.size(), 1u);
    for (size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(words[i]);
        EXPECT_LE(words[i].size(), 75u);
        ASSERT_EQ(words[i].compare(0, kPrefixB.size(), kPrefixB), 0);
        const std::string body = words[i].substr(kPrefixB.size(), words[i].size() - kPrefixB.size() - 2);
        EXPECT_EQ(body.find('=') != std::string::npos, i + 1 == words.size()) << "padding only on the last word";
    }
    EXPECT_EQ(words[0].size(), 75u) << "a full word uses all 75 characters";
    std::string decoded;
    ASSERT_TRUE(DecodeWholeWords(wire, kPrefixB, decoded));
    EXPECT_EQ(decoded, text);
}

TEST(EncodeHeaderText, ShiftJisIsConvertedBeforeEncoding)
{
    const std::string sjis = "\x93\xFA\x96\x7B"; // two kanji, "Japan"
    EXPECT_EQ(EncodeHeaderText(sjis, "", 'B', iso2022jp, "ISO-2022-JP"), "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=");
    // With no encoding the converted text goes out as it is.
    EXPECT_EQ(EncodeHeaderText(sjis, "", '8', iso2022jp, "ISO-2022-JP"), "\x1B$BF|K\\\x1B(B");
    // bit7 and bit8 leave the bytes alone.
    EXPECT_EQ(EncodeHeaderText(sjis, "", 'B', bit7, "x"), EncodeHeaderText(sjis, "", 'B', bit8, "x"));
}

// ---- EncodeWordRun: the 75-character limit at its edge --------------------------------------------

struct RunCase {
    const char* name;
    std::string run;
    char letter;
    std::vector<size_t> wordLengths;
};
void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodeWordRunCases : public ::testing::TestWithParam<RunCase> {};

TEST_P(EncodeWordRunCases, BreaksWhereTheNextPieceWouldPass75)
{
    const RunCase& c = GetParam();
    TKvByteSet qSet;
    for (int b = 128; b < 256; ++b)
        qSet.set(size_t(b));
    qSet.set(' ');
    const std::string prefix = std::string("=?windows-1251?") + c.letter + "?";
    const std::vector<std::string> words = SplitAt(EncodeWordRun(c.run, prefix, c.letter, qSet), "\r\n ");
    std::vector<size_t> lengths;
    for (const std::string& w : words)
        lengths.push_back(w.size());
    EXPECT_EQ(lengths, c.wordLengths);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeWordRunCases,
                         ::testing::Values(RunCase{"Q56PlainFillOneWord", std::string(56, 'a'), 'Q', {75}},
                                           RunCase{"Q57PlainNeedTwo", std::string(57, 'a'), 'Q', {75, 20}},
                                           // 18 escapes take 54 characters; the 19th does not fit beside them.
                                           RunCase{"QEscapeNeverSplit", std::string(19, '\xE0'), 'Q', {73, 22}},
                                           RunCase{"B42BytesFillOneWord", std::string(42, 'a'), 'B', {75}},
                                           RunCase{"B43BytesNeedTwo", std::string(43, 'a'), 'B', {75, 23}},
                                           RunCase{"EmptyRun", std::string(), 'B', {19}}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// ---- Folding by the header list -------------------------------------------------------------------

class FoldedSubject : public ::testing::TestWithParam<char> {};

TEST_P(FoldedSubject, EveryEncodedWordArrivesWhole)
{
    const char letter = GetParam();
    std::string subject;
    for (int i = 0; i < 4; ++i)
        subject += W("Здравствуйте, дорогие друзья и коллеги, ");
    subject += W("до встречи!");

    TKvHeaderList headers;
    // As header generation calls it: the first word leaves room for "Subject: ".
    headers.SetHeader("Subject", EncodeHeaderText(subject, "", letter, bit8, kCs, 9));
    ASSERT_GT(headers.Count(), 2);

    std::string value;
    for (int i = 0; i < headers.Count(); ++i) {
        const std::string& line = headers[i];
        EXPECT_LE(line.size(), 78u) << line;
        if (i == 0) {
            ASSERT_EQ(line.compare(0, 8, "Subject:"), 0);
            value = line.substr(8);
        } else {
            ASSERT_TRUE(line[0] == ' ' || line[0] == '\t') << "continuation line: " << line;
            value += "\r\n" + line;
        }
    }
    std::string decoded;
    ASSERT_TRUE(DecodeWholeWords(value, letter == 'Q' ? kPrefixQ : kPrefixB, decoded));
    EXPECT_EQ(decoded, subject);
}

INSTANTIATE_TEST_SUITE_P(Letters, FoldedSubject, ::testing::Values('Q', 'B'));

// ---- Address headers ------------------------------------------------------------------------------

struct AddressCase {
    const char* name;
    std::string display;
    char letter;
    std::string expected;
};
void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodeAddressCases : public ::testing::TestWithParam<AddressCase> {};

TEST_P(EncodeAddressCases, GivesTheHeaderText)
{
    const AddressCase& c = GetParam();
    TKvEMailAddressItem item;
    item.SetAddress("p@x.ru");
    item.SetName(c.display);
    EXPECT_EQ(EncodeAddressForHeader(item, c.letter, bit8, false, kCs), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeAddressCases,
    ::testing::Values(
        AddressCase{"CyrillicName", W("Иван Петров"), 'B', "=?windows-1251?B?yOLg7SDP5fLw7uI=?= <p@x.ru>"},
        AddressCase{"PlainWordUnquoted", W("Ivan Петров"), 'B', "Ivan =?windows-1251?B?z+Xy8O7i?= <p@x.ru>"},
        AddressCase{"DotForcesWholeName", W("Dr. Петров"), 'B', "=?windows-1251?B?RHIuIM/l8vDu4g==?= <p@x.ru>"},
        AddressCase{"DotEscapedInQ", W("Dr. Петров"), 'Q', "=?windows-1251?Q?Dr=2E_=CF=E5=F2=F0=EE=E2?= <p@x.ru>"},
        AddressCase{"PlainNameAlwaysQuoted", "Ivan", 'B', "\"Ivan\" <p@x.ru>"},
        AddressCase{"CommaNameQuoted", "Doe, John", 'B', "\"Doe, John\" <p@x.ru>"},
        AddressCase{"QuoteAndBackslashEscaped", "Say \"hi\" \\o/", 'B', "\"Say \\\"hi\\\" \\\\o/\" <p@x.ru>"},
        AddressCase{"LetterEightWritesRawName", W("Иван"), '8', W("Иван") + " <p@x.ru>"}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

TEST(EncodeAddressForHeader, EmptyNameWithAndWithoutTheFlag)
{
    TKvEMailAddressItem item;
    item.SetAddress("s@x.ru");
    EXPECT_EQ(EncodeAddressForHeader(item, 'B', bit8, false, kCs), "s@x.ru");
    EXPECT_EQ(item.Name(), "");

    EXPECT_EQ(EncodeAddressForHeader(item, 'B', bit8, true, kCs), "\"s@x.ru\" <s@x.ru>");
    EXPECT_EQ(item.Name(), "s@x.ru") << "the item keeps its address as name";
    EXPECT_EQ(EncodeAddressForHeader(item, 'B', bit8, false, kCs), "\"s@x.ru\" <s@x.ru>");
}

TEST(EncodeAddressListForHeader, JoinsInListOrder)
{
    TKvEMailAddressList list;
    EXPECT_EQ(EncodeAddressListForHeader(list, 'B', bit8, false, kCs), "");

    list.Add(); // neither address nor name
    list.Add()->SetAddress("b");
    EXPECT_EQ(EncodeAddressListForHeader(list, 'B', bit8, false, kCs), ", b");

    list[0]->SetAddress("a@x.ru");
    list[1]->SetName(W("Борис"));
    EXPECT_EQ(EncodeAddressListForHeader(list, 'B', bit8, true, kCs),
              "\"a@x.ru\" <a@x.ru>, =?windows-1251?B?we7w6PE=?= <b>");
}

// ---- DecodeHeaderText -----------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    std::string text;
    std::string expected;
};
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DecodeHeaderTextCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeHeaderTextCases, DecodesWhatItRecognises)
{
    const DecodeCase& c = GetParam();
    EXPECT_EQ(DecodeHeaderText(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeHeaderTextCases,
    ::testing::Values(
        DecodeCase{"Base64Word", "=?windows-1251?B?z/Do4uXy?=", W("Привет")},
        DecodeCase{"AdjacentWordsJoin",
                   "=?windows-1251?B?z/Do4uXy?= \r\n =?windows-1251?Q?_=EC=E8=F0?=", W("Привет мир")},
        DecodeCase{"UnpaddedBase64Completed", "=?ISO-8859-1?B?YWI?= =?ISO-8859-1?B?YQ?=", "aba"},
        DecodeCase{"PlainTextAroundKept", "Re: =?koi8-r?Q?=F0?= x", W("Re: П x")},
        DecodeCase{"LowerCaseLetterAndHex", "=?iso-8859-1?q?a=3db_c?=", "a=b c"},
        // Every charset the system converts comes into the program's code page.
        DecodeCase{"Utf8Word", "=?UTF-8?B?0J/RgNC40LLQtdGC?=", W("Привет")},
        DecodeCase{"UsAsciiWord", "=?us-ascii?Q?Plain_Name?=", "Plain Name"},
        DecodeCase{"Koi8uWord", "=?KOI8-U?Q?=A4?=", W("є")},
        DecodeCase{"Iso88595Word", "=?ISO-8859-5?Q?=BF=E0=D8=D2=D5=E2?=", W("Привет")},
        DecodeCase{"Windows1252Word", "=?windows-1252?Q?=80_5?=", W("€ 5")},
        DecodeCase{"Iso88591LetterTheCodePageLacks", "=?iso-8859-1?Q?Jos=E9?=", "Jos?"},
        DecodeCase{"Utf8LetterTheCodePageLacks", "=?utf-8?Q?=E4=B8=AD_x?=", "? x"},
        // RFC 2231 section 5: a language after the charset.
        DecodeCase{"CharsetWithLanguage", "=?UTF-8*ru?B?0J/RgNC40LLQtdGC?=", W("Привет")},
        // A letter's bytes split between two words are converted together.
        DecodeCase{"Utf8LetterSplitBetweenWords", "=?UTF-8?B?0J/R?= =?UTF-8?B?gA==?=", W("Пр")},
        DecodeCase{"AdjacentWordsOfTwoCharsetsJoin", "=?koi8-r?Q?=F0?= =?utf-8?Q?=D1=80?=", W("Пр")},
        // RFC 2045 section 6.8, as in a Base64 body.
        DecodeCase{"NoiseInsideBase64WordIgnored", "=?utf-8?B?0J/R\xFFgNC4*0LLQtdGC?=", W("Привет")},
        DecodeCase{"UnknownCharsetStays", "=?x-unknown?B?QUJD?= x", "=?x-unknown?B?QUJD?= x"},
        DecodeCase{"ConverterSuffixInTheNameStays", "=?UTF-8//TRANSLIT?Q?a?=", "=?UTF-8//TRANSLIT?Q?a?="},
        DecodeCase{"LetterOtherThanBAndQStays", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        DecodeCase{"BadHexStays", "=?ISO-8859-1?Q?=ZZ?=", "=?ISO-8859-1?Q?=ZZ?="},
        DecodeCase{"BadHexWordDoesNotSwallowBlank",
                   "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?=ZZ?=", "a =?ISO-8859-1?Q?=ZZ?="},
        DecodeCase{"BlankInsideWordStays", "=?ISO-8859-1?Q?a b?=", "=?ISO-8859-1?Q?a b?="},
        DecodeCase{"UnclosedWordStays", "=?ISO-8859-1?Q?abc", "=?ISO-8859-1?Q?abc"},
        DecodeCase{"EqualsBeforeEndKept", "=?ISO-8859-1?Q?ab=?=", "ab="},
        DecodeCase{"NulRemoved", std::string("a\0b", 3), "ab"},
        DecodeCase{"NulFromWordRemoved", "=?ISO-8859-1?Q?a=00b?=", "ab"},
        // Japanese letters are not in the code page.
        DecodeCase{"JapaneseWord", "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=", "??"},
        DecodeCase{"JapaneseWordAroundAscii", "=?ISO-2022-JP?B?YRskQkZ8GyhCYg==?=", "a?b"},
        // Mixed charsets: every recognised word is decoded, whichever prefix it has.
        DecodeCase{"WindowsWordBeforeIsoWord", "=?windows-1251?Q?=C6?= and =?ISO-8859-1?Q?x?=", W("Ж and x")},
        // What a word decodes to is content, not another word.
        DecodeCase{"DecodedTextNotReadAgain", "=?ISO-8859-1?B?eD0/SVNPLTg4NTktMT9RP3k/PQ==?=", "x=?ISO-8859-1?Q?y?="}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(DecodeHeaderText, ReadsBackWhatTheEncoderWrites)
{
    const std::string text = W("Тема: отчёт за март, \"итоги\" (черновик) = 100%");
    for (char letter : {'B', 'Q'}) {
        SCOPED_TRACE(letter);
        EXPECT_EQ(DecodeHeaderText(EncodeHeaderText(text, "", letter, bit8, kCs)), text);
    }
}

// Texts stitched from the pieces that matter to both sides: word delimiters, charset names,
// escapes, whitespace, bytes that force encoding.
TEST(HeaderCodingProperty, EncodedTextsDecodeBackAndNothingRaises)
{
    const std::vector<std::string> pieces = {
        "=?",    "?=",   "?",       "=",      "ISO-8859-1", "iso-2022-jp", "windows-1251", "KOI8-R", "?Q?", "?B?",
        "=ZZ",   "=3D",  "=1B$B",   "_",      " ",          "\t",          "\r\n",         "\r\n ",  "\n",  "a",
        "Price", W("Ж"), W("ёлка"), "\x1B$B", "z/Do4uXy",   ",",           "\x7F",         "\xFF",   "\x01"};
    std::mt19937 random(20261215);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        const int n = int(random() % 24);
        for (int k = 0; k < n; ++k)
            text += pieces[random() % pieces.size()];
        SCOPED_TRACE(::testing::PrintToString(text));
        std::string decodedOriginal;
        ASSERT_NO_THROW(decodedOriginal = DecodeHeaderText(text));
        for (char letter : {'B', 'Q'}) {
            std::string wire;
            ASSERT_NO_THROW(wire = EncodeHeaderText(text, "", letter, bit8, kCs));
            for (size_t p = wire.find_first_of("\r\n"); p != std::string::npos; p = wire.find_first_of("\r\n", p + 3))
                ASSERT_TRUE(wire.compare(p, 3, "\r\n ") == 0 || wire.compare(p, 3, "\r\n\t") == 0)
                    << "a line break that is no fold, at " << p << " of " << ::testing::PrintToString(wire);
            if (text.find_first_of("\r\n") == std::string::npos) {
                EXPECT_EQ(DecodeHeaderText(wire), text) << letter;
            }
        }
    }
}

} // namespace
