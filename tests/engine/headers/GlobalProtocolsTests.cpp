// Internet date-time texts, comma lists and temporary files of the reading side.
#include "KvSystem.h"
#include "TestFiles.h"
#include "headers/KvGlobalProtocols.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kv::TDateTime;

namespace {

// Runs a test at a fixed local zone offset and gives the real one back afterwards.
class ZonePin {
public:
    explicit ZonePin(int minutesEast) { kv::sys::PinUtcOffset(minutesEast); }
    ~ZonePin() { kv::sys::PinUtcOffset(std::nullopt); }
};

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return kv::EncodeDate(y, mo, d) + kv::EncodeTime(h, mi, s, 0);
}

constexpr double kSecond = 1.0 / 86400;

// A scratch directory removed with everything in it.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = kv::sys::TempPath() + "kvtestXXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~ScratchDir()
    {
        chmod(path_.c_str(), 0700);
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(InternetDateTime, ReadsTheThreeFormsAndLeavesTheZone)
{
    struct Case {
        const char* text;
        TDateTime expected;
        const char* rest;
    } cases[] = {
        // RFC 822 / 5322, also without the blank after the comma and in lower case.
        {"Sun, 06 Nov 1994 08:49:37 +0100", At(1994, 11, 6, 8, 49, 37), "+0100"},
        {"Sun,06 Nov 1994 08:49:37 +0100", At(1994, 11, 6, 8, 49, 37), "+0100"},
        {"  sun, 6 nov 1994 08:49:37 gmt  ", At(1994, 11, 6, 8, 49, 37), "gmt"},
        {"06 Nov 1994 08:49:37", At(1994, 11, 6, 8, 49, 37), ""},
        // RFC 850 with dashes and a whole-word day name.
        {"Sunday, 06-Nov-94 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37), "GMT"},
        // asctime: month first, year after the time.
        {"Sun Nov  6 08:49:37 1994", At(1994, 11, 6, 8, 49, 37), ""},
        // Two-digit years pivot at 80.
        {"06 Nov 79", At(2079, 11, 6), ""},
        {"06 Nov 80", At(1980, 11, 6), ""},
        {"06 Nov 99", At(1999, 11, 6), ""},
        {"06 Nov 05", At(2005, 11, 6), ""},
        // A written-out 1900 counts as missing: the rest is tried as the year.
        {"Sun, 06 Nov 1900 08:49:37 +0100", At(1900, 11, 6), "1900"},
        {"06 Nov 1994 08:49", At(1994, 11, 6, 8, 49), ""},
        // Twelve-hour times; the marks are case-sensitive and cut off what follows them.
        {"06 Nov 1994 08:49:37 PM", At(1994, 11, 6, 20, 49, 37), ""},
        {"06 Nov 1994 12:10:00 PM", At(1994, 11, 6, 12, 10), ""},
        {"06 Nov 1994 12:10:00 AM", At(1994, 11, 6, 0, 10), ""},
        {"06 Nov 1994 08:49:37 AM", At(1994, 11, 6, 8, 49, 37), ""},
        {"06 Nov 1994 08:49:37 pm", At(1994, 11, 6, 8, 49, 37), "pm"},
        {"06 Nov 1994 08:49:37 PM +0100", At(1994, 11, 6, 20, 49, 37), ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_NEAR(ParseInternetDateTime(text), c.expected, kSecond / 10) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(InternetDateTime, UnreadableDatesGiveZero)
{
    for (const char* text : {"", "   ", "06 November 1994 08:49:37", "1994-11-06", "31 Feb 1994",
                             "06 Nov 1994 24:00:00", "06 Nov 1994 08:60:00", "06 Nov 1994 08:49:60", "06 Nov 70000",
                             "70000 Nov 1994", "06 Nov 1994 70000:00:00", "Sun"}) {
        std::string s = text;
        EXPECT_EQ(ParseInternetDateTime(s), 0) << text;
    }
}

TEST(InternetDateTime, NamesAndZones)
{
    EXPECT_EQ(DayNameNumber("sun"), 1);
    EXPECT_EQ(DayNameNumber("SAT"), 7);
    EXPECT_EQ(DayNameNumber("Sunday"), 0);
    EXPECT_EQ(DayNameNumber(""), 0);
    EXPECT_EQ(MonthNameNumber("jan"), 1);
    EXPECT_EQ(MonthNameNumber("Dec"), 12);
    EXPECT_EQ(MonthNameNumber("November"), 0);

    const double hour = 1.0 / 24;
    struct Case {
        const char* zone;
        double offset;
    } cases[] = {
        {"+0100", hour},
        {"-0500", -5 * hour},
        {"+0530", 5.5 * hour},
        {"  +0100xyz", hour},
        {"EST", 0},
        {"GMT", 0},
        {"+05", 0},
        {"", 0},
        {"+2400", 0},
        {"+0060", 0},
        {"+ab00", 0},
        {"0100", 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(ParseZoneOffset(c.zone), c.offset, kSecond / 10) << c.zone;
}

TEST(InternetDateTime, ZonedTextsComeOutInLocalTime)
{
    {
        ZonePin utc(0);
        EXPECT_NEAR(ZonedToLocalDateTime("Sun, 06 Nov 1994 08:49:37 +0100"), At(1994, 11, 6, 7, 49, 37), kSecond / 10);
        EXPECT_NEAR(ZonedToLocalDateTime("Sun, 06 Nov 1994 08:49:37 -0500"), At(1994, 11, 6, 13, 49, 37), kSecond / 10);
        EXPECT_NEAR(ZonedToLocalDateTime("Sunday, 06-Nov-94 08:49:37 GMT"), At(1994, 11, 6, 8, 49, 37), kSecond / 10);
        EXPECT_NEAR(ZonedToLocalDateTime("Sun Nov  6 08:49:37 1994"), At(1994, 11, 6, 8, 49, 37), kSecond / 10);
        // A zone after the PM mark is never read.
        EXPECT_NEAR(ZonedToLocalDateTime("06 Nov 1994 08:49:37 PM +0100"), At(1994, 11, 6, 20, 49, 37), kSecond / 10);
        EXPECT_EQ(ZonedToLocalDateTime(""), 0);
    }
    {
        ZonePin moscow(180);
        EXPECT_NEAR(ZonedToLocalDateTime("Sun, 06 Nov 1994 08:49:37 +0100"), At(1994, 11, 6, 10, 49, 37), kSecond / 10);
        EXPECT_NEAR(LocalUtcOffset(), 3.0 / 24, kSecond / 10);
        // An unreadable date still gets the offsets.
        EXPECT_NEAR(ZonedToLocalDateTime("06 November 1994 08:49:37 +0100"), 3.0 / 24, kSecond / 10);
        EXPECT_EQ(ZonedToLocalDateTime(""), 0);
    }
}

TEST(CommaList, OnlyTheFirstQuotedStretchProtectsCommas)
{
    struct Case {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"a, \"b, c\", d", {"a", "\"b, c\"", "d"}},
        {"comp.mail,  alt.test ,", {"comp.mail", "alt.test"}},
        {" , ,a,", {"a"}},
        {"", {}},
        {"\"a\" b, c", {"\"a\" b", "c"}},
        {"\"a,b\" \"c,d\"", {"\"a,b\" \"c", "d\""}},
        {"\"open, never closed", {"\"open, never closed"}},
    };
    for (const auto& c : cases) {
        TStringList list{"stale"};
        SplitCommaList(list, c.text);
        EXPECT_EQ(list.Lines(), c.items) << c.text;
    }
}

TEST(TempFiles, CopyNeverOverwrites)
{
    ScratchDir dir;
    const std::string src = dir.File("src.bin"), dst = dir.File("dst.bin");
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    WriteFile(src, content);

    EXPECT_TRUE(CopyFileNoOverwrite(src, dst));
    EXPECT_EQ(kvtest::ReadFileBytes(dst), content);

    WriteFile(src, "changed");
    EXPECT_FALSE(CopyFileNoOverwrite(src, dst));
    EXPECT_EQ(kvtest::ReadFileBytes(dst), content);

    // A link planted at the destination is not followed.
    const std::string target = dir.File("target"), link = dir.File("link");
    WriteFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(CopyFileNoOverwrite(src, link));
    EXPECT_EQ(kvtest::ReadFileBytes(target), "keep");

    EXPECT_FALSE(CopyFileNoOverwrite(dir.File("missing"), dir.File("new")));
    EXPECT_FALSE(Exists(dir.File("new")));
    EXPECT_FALSE(CopyFileNoOverwrite(dir.Path(), dir.File("new")));
    EXPECT_FALSE(Exists(dir.File("new")));
}

TEST(TempFiles, DefaultDirectoryHasATrailingDelimiter)
{
    ScratchDir dir;
    const char* old = std::getenv("TMPDIR");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", dir.Path().c_str(), 1);
    EXPECT_EQ(DefaultTempDirectory(), dir.Path() + "/");
    setenv("TMPDIR", (dir.Path() + "/").c_str(), 1);
    EXPECT_EQ(DefaultTempDirectory(), dir.Path() + "/");
    // A relative directory would be one under the current directory.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    ASSERT_EQ(mkdir("sub", 0700), 0);
    setenv("TMPDIR", "sub", 1);
    EXPECT_EQ(DefaultTempDirectory(), "/tmp/");
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir.File("sub").c_str());
    if (saved)
        setenv("TMPDIR", saved->c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(DefaultTempDirectory().back(), '/');
}

TEST(TempFiles, NewNamesAreCreatedExclusivelyAndPrivately)
{
    ScratchDir dir;
    const std::regex form(dir.Path() + "/Korv[0-9A-F]{8}\\.tmp");
    std::string a = NewTempFileName(dir.Path());
    std::string b = NewTempFileName(dir.Path() + "/");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
    struct stat st {};
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u) << "readable by others";
    EXPECT_EQ(st.st_size, 0);

    auto stream = NewTempFile(dir.Path());
    EXPECT_TRUE(std::regex_match(stream->FileName(), form)) << stream->FileName();
    stream->WriteString("data");
    std::string name = stream->FileName();
    stream.reset();
    EXPECT_EQ(kvtest::ReadFileBytes(name), "data");

    std::string fromDefault = NewTempFileName("");
    EXPECT_EQ(fromDefault.rfind(ProcessTempDirectory(), 0), 0u) << fromDefault;
    unlink(fromDefault.c_str());
}

TEST(TempFiles, TakenNamesAndPlantedLinksAreSkipped)
{
    ScratchDir dir;
    const std::string target = dir.File("target");
    WriteFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), dir.File("Korv00000010.tmp").c_str()), 0);
    WriteFile(dir.File("Korv00000011.tmp"), "taken");

    // An extension without its dot gets one.
    EXPECT_EQ(NextFreeTempName(dir.Path(), "Korv", "tmp", 0x10), dir.File("Korv00000012.tmp"));
    EXPECT_EQ(kvtest::ReadFileBytes(target), "keep");
    EXPECT_EQ(kvtest::ReadFileBytes(dir.File("Korv00000011.tmp")), "taken");
    EXPECT_EQ(NextFreeTempName(dir.Path(), "x", "", 0xABC), dir.File("x00000ABC"));

    WriteFile(dir.File("KorvFFFFFFFE.tmp"), "");
    EXPECT_EQ(NextFreeTempName(dir.Path(), "Korv", ".tmp", 0xFFFFFFFE), dir.File("KorvFFFFFFFF.tmp"));
    EXPECT_THROW(NextFreeTempName(dir.Path(), "Korv", ".tmp", 0xFFFFFFFE), EKvIntOverflow);
}

TEST(TempFiles, NamesAreRandomAndAFullDirectoryFailsAfterBoundedTries)
{
    // Nobody can take the next names ahead: they follow neither the clock nor each other.
    ScratchDir dir;
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 8; ++i) {
        const std::string name = NewTempFileName(dir.Path());
        numbers.push_back(uint32_t(std::stoul(name.substr(name.size() - 12, 8), nullptr, 16)));
    }
    int neighbours = 0;
    for (size_t i = 1; i < numbers.size(); ++i)
        neighbours += numbers[i] - numbers[i - 1] < 1000 ? 1 : 0;
    EXPECT_LT(neighbours, 3);

    // A directory whose names are all taken (here 100 in a row from the start) fails with the
    // reason instead of trying on.
    for (uint32_t n = 0x100; n < 0x100 + 100; ++n)
        WriteFile(dir.File("Korv" + kv::IntToHex(n, 8) + ".tmp"), "");
    try {
        NextFreeTempName(dir.Path(), "Korv", ".tmp", 0x100);
        FAIL() << "no error";
    } catch (const EKvFileError& e) {
        EXPECT_NE(std::string(e.what()).find("names tried were all taken"), std::string::npos) << e.what();
    }
    EXPECT_EQ(NextFreeTempName(dir.Path(), "Korv", ".tmp", 0x101), dir.File("Korv00000164.tmp"));
}

TEST(TempFiles, AMissingDirectoryMeansTheTemporaryOneNeverTheCurrent)
{
    // Received data must not land in whatever directory the program was started from.
    ScratchDir dir;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    const std::string missing = NewTempFileName(dir.File("does-not-exist"));
    const std::string direct = NextFreeTempName("", "Korv", ".tmp");
    auto stream = NewTempFile(dir.File("does-not-exist"));
    const std::string streamed = stream->FileName();
    stream.reset();
    ASSERT_EQ(chdir(cwd), 0);
    for (const std::string& name : {missing, direct, streamed}) {
        EXPECT_EQ(name.rfind(ProcessTempDirectory(), 0), 0u) << name;
        EXPECT_TRUE(Exists(name)) << name;
        unlink(name.c_str());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(TempFiles, ARefusingDirectoryRaisesInsteadOfLooping)
{
    // /proc refuses new files even to root; a read-only directory refuses everyone else.
    struct stat st {};
    if (stat("/proc", &st) == 0 && S_ISDIR(st.st_mode)) {
        EXPECT_THROW(NewTempFileName("/proc"), EKvFileError);
    }
    if (geteuid() == 0)
        return;
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0500), 0);
    EXPECT_THROW(NewTempFileName(dir.Path()), EKvFileError);
}
