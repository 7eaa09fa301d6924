// The settings file as the profile functions treat it: names without regard to case, defaults for
// what is missing, bytes kept as written, and a file that is replaced whole or not at all.
#include "KvClasses.h"
#include "KvIniFile.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kv;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = kvtest::TempRoot() + "/kv-ini-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/korvata.ini";
    }
    void TearDown() override
    {
        ::chmod(dir_.c_str(), 0700);
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    std::string Contents() const { return kvtest::ReadFileBytes(file_); }
    void Put(const std::string& bytes) const
    {
        std::ofstream out(file_, std::ios::binary);
        out << bytes;
    }
    std::string dir_, file_;
};

} // namespace

TEST_F(IniFileTest, MissingFileReadsAsDefaultsAndIsNotCreatedByReading)
{
    TIniFile ini(file_);
    EXPECT_EQ(ini.ReadString("OPTIONS", "4", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("OPTIONS", "TCOUNT", 7), 7);
    EXPECT_TRUE(ini.ReadBool("OPTIONS", "Auth", true));
    EXPECT_FALSE(ini.SectionExists("OPTIONS"));
    EXPECT_NE(::access(file_.c_str(), F_OK), 0);
}

TEST_F(IniFileTest, WritesGoToTheFileAtOnceInProfileFormat)
{
    {
        TIniFile ini(file_);
        ini.WriteBool("OPTIONS", "Auth", true);
        EXPECT_EQ(Contents(), "[OPTIONS]\r\nAuth=1\r\n");
        ini.WriteString("OPTIONS", "4", "abc");
        ini.WriteInteger("OPTIONS", "TCOUNT", 3);
        ini.WriteString("OPTIONS", "auth", "0"); // the same key, spelt otherwise
    }
    EXPECT_EQ(Contents(), "[OPTIONS]\r\nAuth=0\r\n4=abc\r\nTCOUNT=3\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniFileTest, ReadsAsTheProfileFunctionsDo)
{
    Put("; comment\n[other]\nx=1\n[Options]\r\n  Key = spaced value  \r\nnum=0x1F\nbad=12a\nneg=-5\n"
        "dup=first\ndup=second\nempty=\ncyr=\xc0\xe1\xe2\n[OPTIONS]\nlater=1\n");
    TIniFile ini(file_);
    EXPECT_EQ(ini.ReadString("OPTIONS", "KEY", ""), "spaced value");
    EXPECT_EQ(ini.ReadInteger("options", "num", 0), 31);
    EXPECT_EQ(ini.ReadInteger("OPTIONS", "bad", 9), 9);
    EXPECT_EQ(ini.ReadInteger("OPTIONS", "neg", 0), -5);
    EXPECT_FALSE(ini.ReadBool("OPTIONS", "bad", false));
    EXPECT_EQ(ini.ReadString("OPTIONS", "dup", ""), "first");
    EXPECT_EQ(ini.ReadString("OPTIONS", "empty", "d"), "");
    EXPECT_TRUE(ini.ValueExists("OPTIONS", "empty"));
    EXPECT_EQ(ini.ReadString("OPTIONS", "cyr", ""), "\xc0\xe1\xe2");
    EXPECT_EQ(ini.ReadString("OPTIONS", "later", "none"), "none"); // only the first section counts
    EXPECT_EQ(ini.ReadString("other", "x", ""), "1");
    TStringList keys;
    ini.ReadSection("OPTIONS", keys);
    EXPECT_EQ(keys.Count(), 8);
}

TEST_F(IniFileTest, LinesEndingInALoneCarriageReturnAreLinesToo)
{
    // More lines than LF characters: the room made for a section's lines is counted as they are.
    Put("[A]\ra=1\r\r[B]\rb=2\r\nc=3\r");
    TIniFile ini(file_);
    EXPECT_EQ(ini.ReadString("A", "a", ""), "1");
    EXPECT_EQ(ini.ReadString("B", "b", ""), "2");
    EXPECT_EQ(ini.ReadString("B", "c", ""), "3");
}

TEST_F(IniFileTest, RewriteKeepsOtherLinesAndLeavesStaleKeys)
{
    Put("; kept\n[OPTIONS]\nTCOUNT=5\nT0=a\nT4=e\n\n[Other]\ny=2\n");
    {
        TIniFile ini(file_);
        ini.WriteInteger("OPTIONS", "TCOUNT", 3);
        ini.WriteString("OPTIONS", "T1", "b");
    }
    EXPECT_EQ(Contents(), "; kept\r\n[OPTIONS]\r\nTCOUNT=3\r\nT0=a\r\nT4=e\r\nT1=b\r\n\r\n[Other]\r\ny=2\r\n");
    TIniFile ini(file_);
    ini.EraseSection("options");
    EXPECT_EQ(Contents(), "; kept\r\n[Other]\r\ny=2\r\n");
}

TEST_F(IniFileTest, RefusesTextThatWouldPlantLines)
{
    TIniFile ini(file_);
    for (const char* value : {"a\r\n[X]", "a\nb=c", "a\rb"})
        EXPECT_THROW(ini.WriteString("OPTIONS", "k", value), EKvIniFileException) << value;
    for (const char* ident : {"a=b", "[x", ";c", "", " k", "a\nb"})
        EXPECT_THROW(ini.WriteString("OPTIONS", ident, "v"), EKvIniFileException) << ident;
    EXPECT_THROW(ini.WriteString("A]B", "k", "v"), EKvIniFileException);
    EXPECT_NE(::access(file_.c_str(), F_OK), 0);
}

TEST_F(IniFileTest, UpdateWritesOnceAndFailureLeavesThePreviousFileWhole)
{
    Put("[OPTIONS]\nold=1\n");
    {
        TIniFile ini(file_);
        ini.BeginUpdate();
        ini.WriteString("OPTIONS", "a", "1");
        ini.WriteString("OPTIONS", "b", "2");
        EXPECT_EQ(Contents(), "[OPTIONS]\nold=1\n");
        ini.EndUpdate();
    }
    EXPECT_EQ(Contents(), "[OPTIONS]\r\nold=1\r\na=1\r\nb=2\r\n");

    // A name that cannot be replaced (a directory stands there) and one in a missing directory.
    const std::string blocked = dir_ + "/blocked.ini";
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    for (const std::string& name : {blocked, dir_ + "/missing/korvata.ini"}) {
        TIniFile ini(name);
        try {
            ini.WriteString("OPTIONS", "c", "3");
            ADD_FAILURE() << "no error for " << name;
        } catch (const EKvIniFileException& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + name);
        }
    }
    for (const char* pattern : {"/blocked.ini.*", "/korvata.ini.*"})
        EXPECT_NE(std::system(("ls " + dir_ + pattern + " >/dev/null 2>&1").c_str()), 0) << "temporary file left";
    EXPECT_EQ(Contents(), "[OPTIONS]\r\nold=1\r\na=1\r\nb=2\r\n");
}

namespace {

// The names in a directory that start with prefix.
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a save in a child process that the system kills in the middle of writing the temporary
// copy (the file size limit is below what the save writes), as a crash or a kill would.
void SaveKilledMidWrite(const std::string& file)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit core{0, 0}, size{100, 100};
        ::setrlimit(RLIMIT_CORE, &core);
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::signal(SIGXFSZ, SIG_DFL);
        try {
            TIniFile ini(file);
            ini.WriteString("OPTIONS", "big", std::string(5000, 'x'));
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not cut short";
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
}

} // namespace

TEST_F(IniFileTest, CopiesLeftByAKilledSaveGoAtTheNextSave)
{
    Put("[OPTIONS]\nold=1\n");
    SaveKilledMidWrite(file_);
    const std::vector<std::string> first = NamesStartingWith(dir_, "korvata.ini.");
    ASSERT_EQ(first.size(), 1u) << "a killed save leaves its copy";
    SaveKilledMidWrite(file_); // removes the first copy before it is killed in its turn
    const std::vector<std::string> left = NamesStartingWith(dir_, "korvata.ini.");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left, first);
    EXPECT_EQ(Contents(), "[OPTIONS]\nold=1\n"); // the file itself is untouched

    // Names of the same shape that the program did not make, and what is not a regular file.
    for (const char* name : {"korvata.ini.backup", "korvata.ini.tmp-12345", "korvata.ini.tmp-1234567",
                             "korvata.ini.tmp-ab.def", "other.ini.tmp-Ab12Cd"})
        std::ofstream(dir_ + "/" + name) << "user's";
    ASSERT_EQ(::mkdir((dir_ + "/korvata.ini.tmp-dirdir").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/nonexistent", (dir_ + "/korvata.ini.tmp-LinkAb").c_str()), 0);

    {
        TIniFile ini(file_);
        ini.WriteString("OPTIONS", "new", "2");
    }
    EXPECT_EQ(Contents(), "[OPTIONS]\r\nold=1\r\nnew=2\r\n");
    EXPECT_EQ(NamesStartingWith(dir_, "korvata.ini."),
              (std::vector<std::string>{"korvata.ini.backup", "korvata.ini.tmp-12345", "korvata.ini.tmp-1234567",
                                        "korvata.ini.tmp-LinkAb", "korvata.ini.tmp-ab.def", "korvata.ini.tmp-dirdir"}));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/other.ini.tmp-Ab12Cd"));
}

TEST_F(IniFileTest, ModeComesFromTheFileAndALinkIsNeverWrittenThrough)
{
    Put("[OPTIONS]\nold=1\n");
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    {
        TIniFile ini(file_);
        ini.WriteString("OPTIONS", "a", "1");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // korvata.ini as a link to another, world-readable file: read through, replaced on save by a
    // private regular file; the other file keeps its bytes and its mode.
    const std::string other = dir_ + "/other.ini";
    {
        std::ofstream(other, std::ios::binary) << "[OPTIONS]\nfrom=link\n";
    }
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    ASSERT_EQ(::unlink(file_.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), file_.c_str()), 0);
    {
        TIniFile ini(file_);
        EXPECT_EQ(ini.ReadString("OPTIONS", "from", ""), "link");
        ini.WriteString("OPTIONS", "b", "2");
    }
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Contents(), "[OPTIONS]\r\nfrom=link\r\nb=2\r\n");
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(kvtest::ReadFileBytes(other), "[OPTIONS]\nfrom=link\n");
}

TEST_F(IniFileTest, AFifoInTheFilesPlaceReadsAsNoFile)
{
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    TIniFile ini(file_); // must not wait for a writer
    EXPECT_FALSE(ini.SectionExists("OPTIONS"));
    ini.WriteString("OPTIONS", "a", "1");
    EXPECT_EQ(Contents(), "[OPTIONS]\r\na=1\r\n");
}

TEST_F(IniFileTest, DeleteKeyRemovesEveryLineOfTheKey)
{
    Put("[OPTIONS]\nT3=a\nx=1\nt3=b\n");
    TIniFile ini(file_);
    ini.DeleteKey("OPTIONS", "T3");
    EXPECT_FALSE(ini.ValueExists("OPTIONS", "T3"));
    EXPECT_EQ(Contents(), "[OPTIONS]\r\nx=1\r\n");
}

// A long list written over a longer one, as the settings window saves it: the index by key gives
// the same file the line by line search gave, whatever was deleted, rewritten or added, and
// whichever case the names are asked in.
TEST_F(IniFileTest, LongListRewrittenOverALongerOneGivesTheSameLines)
{
    constexpr int kOld = 3000, kNew = 1000;
    std::string before = "[OPTIONS]\nTCOUNT=3000\n";
    for (int k = 0; k < kOld; ++k)
        before += "T" + std::to_string(k) + "=old" + std::to_string(k) + "\n";
    before += "dup=1\n\xC8\xEC\xFF=\xE4\n; note\ndup=2\n\n\n[Other]\nT1=other\n";
    Put(before);
    {
        TIniFile ini(file_);
        ini.BeginUpdate();
        EXPECT_EQ(ini.ReadString("options", "t2999", ""), "old2999");
        EXPECT_EQ(ini.ReadString("OPTIONS", "\xE8\xCC\xDF", ""), "\xE4"); // Cyrillic in another case
        ini.WriteInteger("OPTIONS", "TCOUNT", kNew);
        for (int k = 0; k < kNew; ++k)
            ini.WriteString("OPTIONS", "T" + std::to_string(k), "new" + std::to_string(k));
        // Deleted from the end and from the middle, past the point where the deleted lines are
        // dropped from the section.
        for (int k = kOld - 1; k >= kNew; --k)
            ini.DeleteKey("OPTIONS", "t" + std::to_string(k));
        ini.DeleteKey("OPTIONS", "DUP");
        EXPECT_FALSE(ini.ValueExists("OPTIONS", "dup"));
        EXPECT_FALSE(ini.ValueExists("OPTIONS", "T1000"));
        ini.WriteString("OPTIONS", "added", "1");
        ini.WriteString("OPTIONS", "T1000", "again");
        EXPECT_EQ(ini.ReadString("OPTIONS", "t1000", ""), "again");
        EXPECT_EQ(ini.ReadString("Other", "T1", ""), "other");
        TStringList keys;
        ini.ReadSection("OPTIONS", keys);
        EXPECT_EQ(keys.Count(), 1 + kNew + 1 + 2);
        ini.EndUpdate();
    }
    std::string after = "[OPTIONS]\r\nTCOUNT=1000\r\n";
    for (int k = 0; k < kNew; ++k)
        after += "T" + std::to_string(k) + "=new" + std::to_string(k) + "\r\n";
    // New keys go after the section's last line that is not blank, a comment included.
    after += "\xC8\xEC\xFF=\xE4\r\n; note\r\nadded=1\r\nT1000=again\r\n\r\n\r\n[Other]\r\nT1=other\r\n";
    EXPECT_EQ(Contents(), after);
    TIniFile reread(file_);
    EXPECT_EQ(reread.ReadString("OPTIONS", "T999", ""), "new999");
    EXPECT_FALSE(reread.ValueExists("OPTIONS", "T2999"));
}
