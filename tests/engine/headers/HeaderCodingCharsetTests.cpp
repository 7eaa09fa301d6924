// Shift_JIS <-> ISO-2022-JP, the charset table and the locale's default charset, and the small
// protocol helpers beside them.
#include "KvExceptions.h"
#include "KvSystem.h"
#include "headers/KvCharsets.h"
#include "headers/KvCoderHeader.h"
#include "headers/KvGlobalProtocols.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

const std::string kToJIS = "\x1B$B";
const std::string kToASCII = "\x1B(B";

// ---- EncodeToISO2022JP --------------------------------------------------------------------------

struct JisCase {
    const char* name;
    std::string sjis;
    std::string iso;
};
void PrintTo(const JisCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodeToISO2022JPCases : public ::testing::TestWithParam<JisCase> {};

TEST_P(EncodeToISO2022JPCases, ConvertsByteByByte)
{
    EXPECT_EQ(EncodeToISO2022JP(GetParam().sjis), GetParam().iso);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeToISO2022JPCases,
                         ::testing::Values(JisCase{"AsciiUnchanged", "Hello, world\r\n", "Hello, world\r\n"},
                                           JisCase{"Empty", "", ""},
                                           // "日本語": the three trail ranges of the arithmetic.
                                           JisCase{"Kanji", "\x93\xFA\x96\x7B\x8C\xEA", kToJIS + "F|K\\8l" + kToASCII},
                                           JisCase{"AsciiAroundKanji",
                                                   "a\x93\xFA"
                                                   "b",
                                                   "a" + kToJIS + "F|" + kToASCII + "b"},
                                           JisCase{"LeadWithoutTrailDropped", "a\x93", "a"},
                                           JisCase{"TrailOutOfRangeDropsBoth", "\x93\x20x", "x"},
                                           JisCase{"UserAreaDroppedWithNextByte", "\xF0\x40z", "z"},
                                           JisCase{"UnmappableBytesDropped", "\x80\xA0\xFD\xFE\xFFq", "q"},
                                           JisCase{"HalfWidthKatakana", "\xA1\xB0\xA6\xDD",
                                                   kToJIS + "\x21\x23\x21\x3C\x25\x72\x25\x73" + kToASCII},
                                           JisCase{"VoicedKa", "\xB6\xDE", kToJIS + "\x25\x2C" + kToASCII},
                                           JisCase{"VoicedTo", "\xC4\xDE", kToJIS + "\x25\x49" + kToASCII},
                                           JisCase{"VoicedU", "\xB3\xDE", kToJIS + "\x25\x74" + kToASCII},
                                           JisCase{"SemiVoicedHa", "\xCA\xDF", kToJIS + "\x25\x51" + kToASCII},
                                           JisCase{"SemiVoicedHo", "\xCE\xDF", kToJIS + "\x25\x5D" + kToASCII},
                                           // A has no voiced form; Ka no semi-voiced one: the marks stand on their own.
                                           JisCase{"MarkNotAbsorbed", "\xB1\xDE\xB6\xDF",
                                                   kToJIS + "\x25\x22\x21\x2B\x25\x2B\x21\x2C" + kToASCII},
                                           JisCase{"LoneMarks", "\xDE\xDF", kToJIS + "\x21\x2B\x21\x2C" + kToASCII}),
                         [](const ::testing::TestParamInfo<JisCase>& info) { return std::string(info.param.name); });

TEST(ISO2022JP, EveryDoubleByteCharacterRoundTrips)
{
    int count = 0;
    for (int lead = 0x81; lead <= 0xEF; ++lead) {
        if (lead > 0x9F && lead < 0xE0)
            continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F)
                continue;
            const std::string sjis{char(lead), char(trail)};
            const std::string iso = EncodeToISO2022JP(sjis);
            ASSERT_EQ(iso.size(), 8u) << std::hex << lead << " " << trail;
            const int j1 = uint8_t(iso[3]), j2 = uint8_t(iso[4]);
            ASSERT_TRUE(j1 >= 0x21 && j1 <= 0x7E && j2 >= 0x21 && j2 <= 0x7E) << std::hex << lead << " " << trail;
            ASSERT_EQ(DecodeFromISO2022JP(iso), sjis) << std::hex << lead << " " << trail;
            ++count;
        }
    }
    EXPECT_EQ(count, 47 * 188);
}

// ---- DecodeFromISO2022JP ------------------------------------------------------------------------

class DecodeFromISO2022JPCases : public ::testing::TestWithParam<JisCase> {};

TEST_P(DecodeFromISO2022JPCases, ConvertsBack)
{
    EXPECT_EQ(DecodeFromISO2022JP(GetParam().iso), GetParam().sjis);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeFromISO2022JPCases,
                         ::testing::Values(JisCase{"AsciiCopied", "abc", "abc"},
                                           JisCase{"Kanji",
                                                   "a\x93\xFA\x96\x7B"
                                                   "b",
                                                   "a" + kToJIS + "F|K\\" + kToASCII + "b"},
                                           JisCase{"OtherEscapeConsumed", "xy", "x\x1B(Jy"},
                                           JisCase{"EscapeAtEndDropped", "ab(", "ab\x1B("},
                                           JisCase{"LoneEscapeAtEndDropped", "ab", "ab\x1B"},
                                           JisCase{"OddLastByteInJisDropped", "\x93\xFA", kToJIS + "F|K"}),
                         [](const ::testing::TestParamInfo<JisCase>& info) { return std::string(info.param.name); });

TEST(DecodeFromISO2022JP, PairOutsideTheArithmeticRaisesRangeError)
{
    EXPECT_THROW(DecodeFromISO2022JP(kToJIS + "\x7F\x7F"), EKvRangeError);
    EXPECT_THROW(DecodeFromISO2022JP(kToJIS + "\r\n"), EKvRangeError);
}

// ---- Charset table and the locale's default -------------------------------------------------------

TEST(CharsetNames, RowsThatAreRead)
{
    EXPECT_EQ(CharsetNames.size(), 791u);
    EXPECT_EQ(CharsetNames[0], "");
    EXPECT_EQ(CharsetNames[1], "US-ASCII");
    EXPECT_EQ(CharsetNames[61], "csEUCKR");
    EXPECT_EQ(CharsetNames[64], "ISO-2022-JP");
    EXPECT_EQ(CharsetNames[223], "ISO-8859-1");
    EXPECT_EQ(CharsetNames[628], "KOI8-R");
    EXPECT_EQ(CharsetNames[777], "GB2312");
    EXPECT_EQ(CharsetNames[779], "Big5");
    EXPECT_EQ(CharsetNames[781], "windows-1251");
    EXPECT_EQ(CharsetName(-1), "");
    EXPECT_EQ(CharsetName(791), "");
}

class LocalePin {
public:
    explicit LocalePin(const char* name) { kv::sys::PinLocale(std::string(name)); }
    ~LocalePin() { kv::sys::PinLocale(std::nullopt); }
};

struct LocaleCase {
    const char* locale;
    uint16_t row;
    const char* charset;
};
void PrintTo(const LocaleCase& c, std::ostream* os)
{
    *os << c.locale;
}

class SystemCharsetCases : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(SystemCharsetCases, ChoosesTheRowByLanguage)
{
    LocalePin pin(GetParam().locale);
    EXPECT_EQ(GetSystemCharsetIndex(), GetParam().row);
    EXPECT_EQ(CharsetNames[GetSystemCharsetIndex()], GetParam().charset);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, SystemCharsetCases,
    ::testing::Values(LocaleCase{"ru_RU.UTF-8", 628, "KOI8-R"}, LocaleCase{"uk_UA.UTF-8", 781, "windows-1251"},
                      LocaleCase{"zh_CN.UTF-8", 777, "GB2312"}, LocaleCase{"zh_SG", 777, "GB2312"},
                      LocaleCase{"zh_TW.UTF-8", 779, "Big5"}, LocaleCase{"zh_HK", 779, "Big5"},
                      LocaleCase{"ja_JP.eucJP", 64, "ISO-2022-JP"}, LocaleCase{"ko_KR.UTF-8", 61, "csEUCKR"},
                      LocaleCase{"en_US.UTF-8", 223, "ISO-8859-1"}, LocaleCase{"de_DE@euro", 223, "ISO-8859-1"},
                      LocaleCase{"C", 223, "ISO-8859-1"}));

// ---- Helpers ------------------------------------------------------------------------------------

struct RemoveCase {
    const char* value;
    const char* name;
    const char* expected;
};
void PrintTo(const RemoveCase& c, std::ostream* os)
{
    *os << c.value;
}

class RemoveHeaderParameterCases : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveHeaderParameterCases, RemovesOneParameter)
{
    EXPECT_EQ(RemoveHeaderParameter(GetParam().value, GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveHeaderParameterCases,
    ::testing::Values(RemoveCase{"text/plain; charset=x; format=flowed", "charset", "text/plain;  format=flowed"},
                      RemoveCase{"text/plain; charset=x", "charset", "text/plain"},
                      RemoveCase{"text/plain", "charset", "text/plain"},
                      RemoveCase{"text/plain; CharSet=\"x\"", "charset", "text/plain"},
                      RemoveCase{"text/plain; charset=\"a;b\"; format=flowed", "charset", "text/plain;  format=flowed"},
                      RemoveCase{"x-charset-y; a=b", "charset", "x- a=b"},
                      RemoveCase{"text/plain; charset=x", "", "text/plain; charset=x"}));

TEST(GlobalProtocolsHelpers, NoLeadBytesInTheCodePage)
{
    for (int b = 0; b < 256; ++b)
        EXPECT_FALSE(IsLeadByte(uint8_t(b))) << b;
}

TEST(GlobalProtocolsHelpers, ComputerNameIsTheWholeHostName)
{
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    const std::string name = GetLocalComputerName();
    EXPECT_FALSE(name.empty());
    if (host[0] != 0) {
        EXPECT_EQ(name, host);
    }
}

} // namespace
