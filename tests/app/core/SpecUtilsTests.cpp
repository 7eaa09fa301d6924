#include "SpecUtils.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kv;

std::string TableChars(std::initializer_list<int> indexes)
{
    std::string s;
    for (int i : indexes)
        s += SettingCodecTable[i];
    return s;
}

TEST(GuessSmtpServer, TakesEverythingAfterTheFirstAt)
{
    EXPECT_EQ(GuessSmtpServer("ivan@mail.example"), "smtp.mail.example");
    EXPECT_EQ(GuessSmtpServer("ivan@host"), "smtp.host");
    EXPECT_EQ(GuessSmtpServer("ivan@a@b.ru"), "smtp.a@b.ru");
    EXPECT_EQ(GuessSmtpServer("ivan@"), "smtp.");
    EXPECT_EQ(GuessSmtpServer("ivan.mail.example"), "");
    EXPECT_EQ(GuessSmtpServer(""), "");
}

TEST(IsValidAddress, EdgeCaseTable)
{
    struct Case {
        const char* address;
        bool valid;
    };
    const Case cases[] = {
        {"x@yy.zz", true},    {"x@yyy.z", false}, // first "." too close to the end
        {"x@y.zz", false},                        // domain of 4 characters
        {"x@.yyzz", true},                        // the domain may open with the "."
        {"x@yy.z.zz", true},                      // only the first "." counts
        {"x@yyzzz", false},                       // no "." at all
        {"@yy.zz", false},                        // empty local part
        {"x@y@y.zz", false},                      // second "@"
        {"x@yy.zz ", false},                      // trailing blank
        {" x@yy.zz", false},                      // leading blank
        {"x y@yy.zz", false},                     // inner blank
        {"xyyzz", false},                         // no "@"
        {"", false},          {"Ab-9.c_D@Mail-1.Ex_am.PLE", true},
        {"x+y@yy.zz", false}, {"x@yy.z\xE9", false}, // a Cyrillic letter
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidAddress(c.address), c.valid) << c.address;
}

// RFC 5321 section 4.5.3.1: what SMTP cannot carry is no address, whatever its characters.
TEST(IsValidAddress, LengthLimitsOfSmtp)
{
    const auto local = [](size_t n) { return std::string(n, 'l'); };
    // A domain of n characters: labels of "d" with a "." after the second character.
    const auto domain = [](size_t n) { return "dd." + std::string(n - 3, 'd'); };
    struct Case {
        std::string address;
        bool valid;
        const char* what;
    };
    const Case cases[] = {
        {local(64) + "@" + domain(5), true, "local part of 64"},
        {local(65) + "@" + domain(5), false, "local part of 65"},
        {local(64) + "@" + domain(189), true, "address of 254: a path of 256"},
        {local(64) + "@" + domain(190), false, "address of 255: a path of 257"},
        {local(1) + "@" + domain(252), true, "the longest domain a path can hold"},
        {local(1) + "@" + domain(253), false, "one more"},
        {local(1) + "@" + domain(256), false, "a domain over 255"},
        {local(10'000'000) + "@" + domain(5), false, "an entry of ten megabytes"},
        {local(1) + "@" + domain(10'000'000), false, "a domain of ten megabytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidAddress(c.address), c.valid) << c.what << " (" << c.address.size() << " octets)";
}

TEST(IsAddressText, EmptyAndPermittedCharacters)
{
    EXPECT_TRUE(IsAddressText(""));
    EXPECT_TRUE(IsAddressText("AZaz09-._"));
    EXPECT_FALSE(IsAddressText("@"));
    EXPECT_FALSE(IsAddressText(std::string(1, '\0')));
}

TEST(EntryAddressAndName, EdgeCaseTable)
{
    struct Case {
        const char* entry;
        const char* address;
        const char* name;
    };
    const Case cases[] = {
        {"a@b.ru[Ivan]", "a@b.ru", "Ivan"},
        {"a@b.ru", "a@b.ru", ""},
        {"a@b.ru[Ivan", "a@b.ru", "Iva"},
        {"a@b.ru[]", "a@b.ru", ""},
        {"a@b.ru[", "a@b.ru", ""},
        {"[x]", "", "x"},
        {"a@b.ru[Iv[an]", "a@b.ru", "Iv[an"},
        {" a@b.ru [ Ivan ] ", " a@b.ru ", " Ivan ]"}, // nothing trimmed
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EntryAddress(c.entry), c.address) << c.entry;
        EXPECT_EQ(EntryName(c.entry), c.name) << c.entry;
    }
}

TEST(SettingCodec, TableHoldsSixtyFourDistinctIniSafeCharacters)
{
    const std::string table = SettingCodecTable;
    ASSERT_EQ(table.size(), 64u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const unsigned char c = table[i];
        EXPECT_GT(c, 32) << i;
        EXPECT_LT(c, 127) << i;
        EXPECT_EQ(std::string(" \"'=;[]\\#%").find(static_cast<char>(c)), std::string::npos) << i;
        EXPECT_EQ(table.find(static_cast<char>(c)), i) << "duplicate at " << i;
    }
}

TEST(SettingCodec, EncodeGroupsBitsLikeBase64WithoutFill)
{
    EXPECT_EQ(EncodeSetting(""), "");
    EXPECT_EQ(EncodeSetting("A"), TableChars({16, 16}));
    EXPECT_EQ(EncodeSetting("abc"), TableChars({24, 22, 9, 35}));
    EXPECT_EQ(EncodeSetting("ab").size(), 3u);
    EXPECT_EQ(EncodeSetting("abcd").size(), 6u);
    EXPECT_EQ(EncodeSetting(std::string(1, '\xFF')), TableChars({63, 48}));
    EXPECT_EQ(EncodeSetting(std::string(3, '\0')), TableChars({0, 0, 0, 0}));
}

TEST(SettingCodec, DecodeDropsLeftoverBitsAndStopsOutsideTheTable)
{
    const std::string abc = EncodeSetting("abc");
    EXPECT_EQ(DecodeSetting(""), "");
    EXPECT_EQ(DecodeSetting(abc.substr(0, 1)), "");
    EXPECT_EQ(DecodeSetting(abc.substr(0, 2)), "a");
    EXPECT_EQ(DecodeSetting(abc), "abc");

    const std::string six = EncodeSetting("abcdef");
    for (char outsider : {' ', '=', '\0', '\xC0', '['})
        EXPECT_EQ(DecodeSetting(six.substr(0, 4) + outsider + six.substr(4)), "abc") << int(outsider);
    EXPECT_EQ(DecodeSetting("=" + six), "");
}

TEST(SettingCodec, EveryByteStringSurvivesTheRoundTrip)
{
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(DecodeSetting(EncodeSetting(one)), one) << b;
    }
    std::string all;
    for (int b = 255; b >= 0; --b)
        all += static_cast<char>(b);
    EXPECT_EQ(DecodeSetting(EncodeSetting(all)), all);
    EXPECT_EQ(DecodeSetting(EncodeSetting("Привет, мир")), "Привет, мир");

    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 40; ++len) {
        std::string s;
        for (std::size_t i = 0; i < len; ++i)
            s += static_cast<char>(rng() & 0xFF);
        const std::string enc = EncodeSetting(s);
        EXPECT_EQ(enc.size(), (len * 8 + 5) / 6);
        EXPECT_EQ(enc.find_first_not_of(SettingCodecTable), std::string::npos);
        EXPECT_EQ(DecodeSetting(enc), s) << len;
    }
}

class WindowsDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = kvtest::TempRoot() + "/kvcfgXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        SaveEnv("XDG_CONFIG_HOME", savedXdg_, hadXdg_);
        SaveEnv("HOME", savedHome_, hadHome_);
    }
    void TearDown() override
    {
        RestoreEnv("XDG_CONFIG_HOME", savedXdg_, hadXdg_);
        RestoreEnv("HOME", savedHome_, hadHome_);
        std::filesystem::remove_all(root_);
    }
    static void SaveEnv(const char* name, std::string& value, bool& had)
    {
        const char* v = std::getenv(name);
        had = v != nullptr;
        value = v ? v : "";
    }
    static void RestoreEnv(const char* name, const std::string& value, bool had)
    {
        if (had)
            ::setenv(name, value.c_str(), 1);
        else
            ::unsetenv(name);
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    }

    std::string root_;
    std::string savedXdg_, savedHome_;
    bool hadXdg_ = false, hadHome_ = false;
};

TEST_F(WindowsDirectoryTest, UsesXdgConfigHomeAndCreatesAPrivateDirectory)
{
    ::setenv("XDG_CONFIG_HOME", (root_ + "/cfg/").c_str(), 1);
    const std::string dir = WindowsDirectory();
    EXPECT_EQ(dir, root_ + "/cfg/korvata");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_EQ(WindowsDirectory(), dir); // an existing directory is fine
}

TEST_F(WindowsDirectoryTest, FallsBackToDotConfigUnderHome)
{
    ::setenv("HOME", root_.c_str(), 1);
    for (const char* xdg : {"", "relative/cfg"}) {
        ::setenv("XDG_CONFIG_HOME", xdg, 1);
        EXPECT_EQ(WindowsDirectory(), root_ + "/.config/korvata") << xdg;
    }
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(WindowsDirectory(), root_ + "/.config/korvata");
    EXPECT_EQ(Mode(root_ + "/.config/korvata"), 0700u);
}

TEST_F(WindowsDirectoryTest, AnOpenDirectoryIsClosedToOthersButALinkIsLeftAlone)
{
    ::setenv("XDG_CONFIG_HOME", (root_ + "/cfg").c_str(), 1);
    const std::string dir = root_ + "/cfg/korvata";
    std::filesystem::create_directories(dir);
    for (const mode_t mode : {0755, 0750, 0701, 0777}) {
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        EXPECT_EQ(WindowsDirectory(), dir);
        EXPECT_EQ(Mode(dir), 0700u) << std::oct << mode;
    }

    // A link in the directory's place: what it points to is not ours to change.
    const std::string elsewhere = root_ + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/linked").c_str(), 1);
    std::filesystem::create_directories(root_ + "/linked");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (root_ + "/linked/korvata").c_str()), 0);
    EXPECT_EQ(WindowsDirectory(), root_ + "/linked/korvata");
    EXPECT_EQ(Mode(elsewhere), 0755u);
}

} // namespace
