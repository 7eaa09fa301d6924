// The border between the program's cp1251 text and the system's UTF-8: file names, the texts of
// system errors, and the text files users bring and take away.
#include "KvClasses.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace kv;
namespace fs = std::filesystem;

namespace {

// Source literals are UTF-8: the program's text is their cp1251 form.
std::string Cp(const char* utf8)
{
    return Utf8ToCp1251(utf8);
}

// A directory of the test's own, under a Cyrillic name as a Russian desktop has them.
class FileBorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = kvtest::TempRoot() + "/kv-border-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ + "/Документы");
        dir = root_ + Cp("/Документы");
        systemDir = root_ + "/Документы";
    }
    void TearDown() override { fs::remove_all(root_); }

    void WriteSystemFile(const std::string& utf8Name, const std::string& bytes) const
    {
        std::ofstream(systemDir + "/" + utf8Name, std::ios::binary) << bytes;
    }
    std::string ReadSystemFile(const std::string& utf8Name) const
    {
        return kvtest::ReadFileBytes(systemDir + "/" + utf8Name);
    }

    std::string root_;
    std::string dir;       // program text (cp1251)
    std::string systemDir; // as the file system spells it (UTF-8)
};

// Pins the language and the encoding of the system's messages for one test, as a Russian desktop
// session has them, and puts the old ones back.
class MessagesIn {
public:
    explicit MessagesIn(const char* locale)
    {
        for (int category : {LC_CTYPE, LC_MESSAGES}) {
            const char* old = std::setlocale(category, nullptr);
            old_.emplace_back(category, old ? old : "C");
            ok_ = std::setlocale(category, locale) != nullptr && ok_;
        }
    }
    ~MessagesIn()
    {
        for (const auto& [category, name] : old_)
            std::setlocale(category, name.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::vector<std::pair<int, std::string>> old_;
    bool ok_ = true;
};

} // namespace

TEST(TextFiles, Utf8IsTakenOnlyWhenTheBytesAreWellFormedUtf8)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ASCII", "plain text\r\n", true},
        {"Cyrillic", "Анна Смирнова", true},
        {"four-byte character", "\xF0\x9F\x98\x80", true},
        {"the highest character", "\xF4\x8F\xBF\xBF", true},
        {"cp1251 Cyrillic", Cp("Анна Смирнова"), false},
        {"a lone continuation byte", "a\x80", false},
        {"a cut sequence", "\xD0", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte form", "\xE0\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.what;
}

TEST(TextFiles, UserFilesReadAsUtf8OrCp1251AndWriteAsUtf8)
{
    const std::string names = Cp("Анна Смирнова\r\nПётр\r\n");
    struct Case {
        const char* what;
        std::string file;
        std::string text;
    } cases[] = {
        {"UTF-8 from a Linux editor", "Анна Смирнова\r\nПётр\r\n", names},
        {"UTF-8 with a byte-order mark",
         "\xEF\xBB\xBF"
         "Анна Смирнова\r\nПётр\r\n",
         names},
        {"the program's own older file", names, names},
        {"ASCII is the same either way", "a@b.cc\r\n", "a@b.cc\r\n"},
        {"a mark alone", "\xEF\xBB\xBF", ""},
        // Not UTF-8 as a whole: every byte stays as it is.
        {"cp1251 with a UTF-8 look-alike inside", Cp("Ж") + "\xD0\x96", Cp("Ж") + "\xD0\x96"},
        {"UTF-8 characters cp1251 lacks", "日本", "??"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextFileToAnsi(c.file), c.text) << c.what;
    EXPECT_EQ(AnsiToTextFile(names), "Анна Смирнова\r\nПётр\r\n");
    EXPECT_EQ(TextFileToAnsi(AnsiToTextFile(names)), names) << "what the program writes it reads back";
}

TEST(TextFiles, PathsConvertBothWaysAndRefuseWhatCp1251CannotName)
{
    EXPECT_EQ(sys::ToSystemPath(Cp("/home/user/Документы/Прайс-лист декабрь.pdf")),
              "/home/user/Документы/Прайс-лист декабрь.pdf");
    EXPECT_EQ(sys::FromSystemPath("/tmp/Приглашение.rtf"), Cp("/tmp/Приглашение.rtf"));
    struct Case {
        std::string systemName;
        bool named;
    } cases[] = {
        {"/tmp/plain.txt", true},        {"/tmp/Ёлка №1 — «итог».txt", true},
        {"/tmp/日本.txt", false},        {"/tmp/smile \xF0\x9F\x98\x80.txt", false},
        {"/tmp/latin1-\xE9.txt", false}, // not UTF-8 at all
    };
    for (const Case& c : cases) {
        std::string name = "unchanged";
        EXPECT_EQ(sys::TryFromSystemPath(c.systemName, name), c.named) << c.systemName;
        if (c.named)
            EXPECT_EQ(sys::ToSystemPath(name), c.systemName);
        else
            EXPECT_EQ(name, "unchanged");
    }
}

TEST_F(FileBorder, CyrillicNamesReachTheFileSystemAsUtf8)
{
    const std::string file = dir + Cp("/Прайс-лист декабрь.pdf");
    {
        TFileStream f(file, fmCreate);
        f.WriteString("0123456789");
    }
    EXPECT_EQ(ReadSystemFile("Прайс-лист декабрь.pdf"), "0123456789");
    EXPECT_TRUE(sys::FileExists(file));
    EXPECT_FALSE(sys::FileExists(dir)) << "a folder is no file";
    EXPECT_TRUE(sys::DirectoryExists(dir));
    EXPECT_EQ(sys::FileSize(file), 10);
    EXPECT_EQ(sys::FileSize(dir + Cp("/нет.pdf")), -1);

    TMemoryStream m;
    m.LoadFromFile(file);
    EXPECT_EQ(m.Data(), "0123456789");

    const std::string renamed = dir + Cp("/Счёт.pdf");
    EXPECT_TRUE(sys::RenameFile(file, renamed));
    EXPECT_TRUE(fs::exists(systemDir + "/Счёт.pdf"));
    EXPECT_TRUE(sys::DeleteFile(renamed));
    EXPECT_FALSE(sys::FileExists(renamed));
}

TEST_F(FileBorder, StringListFilesOfTheProgramAndOfTheUser)
{
    const TStringList entries{Cp("a@b.cc[Анна Смирнова]"), "b@c.de", ""};
    // The program's own files keep their bytes; those for the user are UTF-8.
    entries.SaveToFile(dir + Cp("/список.dat"));
    EXPECT_EQ(ReadSystemFile("список.dat"), Cp("a@b.cc[Анна Смирнова]\r\nb@c.de\r\n\r\n"));
    entries.SaveToTextFile(dir + Cp("/список.txt"));
    EXPECT_EQ(ReadSystemFile("список.txt"), "a@b.cc[Анна Смирнова]\r\nb@c.de\r\n\r\n");

    WriteSystemFile("utf8.txt", "a@b.cc[Анна Смирнова]\nb@c.de\n\n");
    WriteSystemFile("cp1251.txt", Cp("a@b.cc[Анна Смирнова]\r\nb@c.de\r\n\r\n"));
    for (const char* name : {"utf8.txt", "cp1251.txt", "список.txt"}) {
        TStringList back{"old"};
        back.LoadFromTextFile(dir + "/" + Cp(name));
        EXPECT_EQ(back, entries) << name;
    }
}

TEST_F(FileBorder, ErrorOfAMissingCyrillicFileIsProgramText)
{
    const std::string missing = dir + Cp("/Приглашение.rtf");
    auto messageOf = [&] {
        try {
            TFileStream f(missing, fmOpenRead);
        } catch (const EKvFileError& e) {
            return e.Message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(messageOf(), "Cannot open file \"" + missing + "\". No such file or directory");

    MessagesIn russian("ru_RU.UTF-8");
    if (!russian.ok())
        GTEST_SKIP() << "the Russian locale is not installed";
    EXPECT_EQ(sys::SystemErrorText(ENOENT), Cp("Нет такого файла или каталога"));
    EXPECT_EQ(messageOf(), "Cannot open file \"" + missing + "\". " + Cp("Нет такого файла или каталога"));
    try {
        TFileStream f(root_ + Cp("/нет/такой/папки/отчёт.txt"), fmCreate);
        FAIL();
    } catch (const EKvFileError& e) {
        EXPECT_EQ(e.Message(), "Cannot create file \"" + root_ + Cp("/нет/такой/папки/отчёт.txt") + "\". " +
                                   Cp("Нет такого файла или каталога"));
    }
}

TEST(System, TemporaryDirectoryNameIsTheSameInBothEncodings)
{
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    std::string tmpl = kvtest::TempRoot() + "/kv-tmp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string ascii = tmpl;
    const std::string cyrillic = ascii + "/Временные";
    fs::create_directory(cyrillic);

    setenv("TMPDIR", ascii.c_str(), 1);
    EXPECT_EQ(sys::TempPath(), ascii + "/");
    setenv("TMPDIR", cyrillic.c_str(), 1);
    EXPECT_EQ(sys::TempPath(), "/tmp/") << "a name that would differ falls back";

    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    fs::remove_all(ascii);
}
