// Letters the writer writes, read by mail readers of Debian as the tests' peers: maildrop's
// reformime (the part tree, and each file taken out), mpack's munpack (the files) and Perl's
// MIME::Parser (the tree and every part's bytes). A letter of pictures and attachments nests a
// multipart/related in a multipart/mixed, as every such letter of the mailing run does; another
// has three levels and multipart siblings. Each reader must see the tree the letter was built as,
// and every file with its exact bytes: a reader takes a line for a boundary line by its beginning,
// so a boundary that begins with another splits a part where the letter has none.
#include "KvCoderTestSupport.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "PythonRunner.h"
#include "TestFiles.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvMessageWriter.h"
#include "message/KvText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kReformime = "/usr/bin/reformime";
const std::string kMunpack = "/usr/bin/munpack";
const std::string kPerl = "/usr/bin/perl";

// One part of a letter as the test builds it: a multipart, a text (its one line, in cp1251) or a
// file (its name and bytes; a picture has a type and goes inline with a Content-ID).
struct PartSpec {
    std::string type; // "" for a file the writer types itself (application/octet-stream)
    int parent = -1;
    std::string fileName;
    std::string bytes;
};

struct LetterCase {
    const char* name;
    std::vector<PartSpec> parts;
};

std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

bool IsMultipart(const PartSpec& p)
{
    return p.type.starts_with("multipart/");
}

bool IsFile(const PartSpec& p)
{
    return !p.fileName.empty();
}

// The media type as a reader names it: without parameters, and a file without a type of its own
// as the writer types it.
std::string MediaType(const PartSpec& p)
{
    if (IsFile(p) && p.type.empty())
        return "application/octet-stream";
    return p.type.substr(0, p.type.find(';'));
}

// The letter as the writer writes it, in a file of the folder.
std::string WriteLetter(const LetterCase& c, const kvtest::ScratchDir& dir)
{
    auto message = NewComponent<TKvMessage>();
    message->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
    message->SetContentType("multipart/mixed");
    message->SetCharSet("windows-1251");
    message->SetSubject(Cp("Письмо с картинками"));
    message->From().SetAddress("sender@example.com");
    message->Recipients().Add()->SetAddress("rcpt@example.com");
    TKvMessageParts& parts = message->MessageParts();
    for (const PartSpec& p : c.parts) {
        TKvMessagePart* part = nullptr;
        if (IsFile(p)) {
            TKvAttachmentFile* file = TKvAttachmentFile::Create(parts, dir.WriteFile(p.fileName, p.bytes));
            if (!p.type.empty()) {
                file->SetContentType(p.type);
                file->SetDisposition("inline");
                file->SetContentID("<" + p.fileName + "@example.com>");
            }
            part = file;
        } else {
            TKvText* text = TKvText::Create(parts);
            text->SetContentType(p.type);
            if (!IsMultipart(p)) {
                text->SetCharSet("windows-1251");
                text->Body().Add(p.bytes);
            }
            part = text;
        }
        part->SetParentPart(p.parent);
    }
    TStringStream out;
    TKvMessageWriter(out).WriteMessage(*message);
    return dir.WriteFile("letter.eml", out.DataString());
}

// The section of every part as reformime numbers them ("1" the letter, "1.2" its second part).
std::vector<std::string> Sections(const LetterCase& c)
{
    std::vector<std::string> sections;
    std::map<int, int> children;
    for (size_t i = 0; i < c.parts.size(); ++i) {
        const int parent = c.parts[i].parent;
        sections.push_back((parent < 0 ? std::string("1") : sections[size_t(parent)]) + "." +
                           std::to_string(++children[parent]));
    }
    return sections;
}

const std::vector<LetterCase> kLetters = {
    // The mailing run's letter with two pictures and two attached files.
    {"PicturesAndAttachments",
     {
         {"multipart/related; type=\"text/html\"", -1, "", ""},
         {"text/html", 0, "",
          Cp("<p>Привет! <img src=\"cid:a.png@example.com\"> <img src=\"cid:b.gif@example.com\"></p>")},
         {"image/png", 0, "a.png", "\x89PNG\r\n\x1a\n" + kvtest::RandomBytes(2500, 1)},
         {"image/gif", 0, "b.gif", "GIF89a" + kvtest::RandomBytes(700, 2)},
         {"", -1, "report.pdf", "%PDF-1.4\n" + kvtest::RandomBytes(5000, 3)},
         {"", -1, "data.bin", kvtest::RandomBytes(1, 4)},
     }},
    // Three levels, and a multipart right after a part two levels below it.
    {"ThreeLevelsWithSiblings",
     {
         {"multipart/alternative", -1, "", ""},
         {"text/plain", 0, "", Cp("Привет!")},
         {"multipart/related; type=\"text/html\"", 0, "", ""},
         {"text/html", 2, "", Cp("<p>Привет! <img src=\"cid:p.png@example.com\"></p>")},
         {"image/png", 2, "p.png", "\x89PNG\r\n\x1a\n" + kvtest::RandomBytes(1200, 5)},
         {"multipart/related; type=\"text/html\"", -1, "", ""},
         {"text/html", 5, "", Cp("<p>Ещё <img src=\"cid:q.jpg@example.com\"></p>")},
         {"image/jpeg", 5, "q.jpg", "\xFF\xD8\xFF\xE0" + kvtest::RandomBytes(900, 6)},
         {"", -1, "notes.txt", "notes\r\n"},
     }},
};

void PrintTo(const LetterCase& c, std::ostream* os)
{
    *os << c.name;
}

// The letter of the case written into the test's folder, and an empty folder for what a reader
// takes out of it.
class MailReaderPeers : public ::testing::TestWithParam<LetterCase> {
protected:
    void SetUp() override
    {
        letter_ = WriteLetter(GetParam(), dir_);
        out_ = (fs::path(dir_.Path()) / "x").string();
        fs::create_directory(out_);
    }

    kvtest::ScratchDir dir_;
    std::string letter_;
    std::string out_;
};

} // namespace

TEST_P(MailReaderPeers, ReformimeSeesEveryPartAndTakesOutEveryFile)
{
    if (!kvtest::ProgramAvailable(kReformime))
        GTEST_SKIP() << "no " << kReformime << " (package maildrop)";
    const LetterCase& c = GetParam();

    std::string info;
    ASSERT_EQ(kvtest::RunProgram(kReformime, {"-i"}, info, 120000, letter_), 0) << info;
    std::vector<std::pair<std::string, std::string>> seen, expected = {{"1", "multipart/mixed"}};
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("section: "))
            seen.emplace_back(line.substr(9), "");
        else if (line.starts_with("content-type: ") && !seen.empty())
            seen.back().second = line.substr(14);
    }
    const std::vector<std::string> sections = Sections(c);
    for (size_t i = 0; i < c.parts.size(); ++i)
        expected.emplace_back(sections[i], MediaType(c.parts[i]));
    EXPECT_EQ(seen, expected) << info;

    // Each file by its section ("-x" without "-s" is not used: it crashes in this reformime).
    for (size_t i = 0; i < c.parts.size(); ++i) {
        if (!IsFile(c.parts[i]))
            continue;
        std::string said;
        ASSERT_EQ(kvtest::RunProgram(kReformime, {"-s", sections[i], "-x" + out_ + "/"}, said, 120000, letter_), 0)
            << said;
        EXPECT_EQ(kvtest::ReadFileBytes(out_ + "/" + c.parts[i].fileName), c.parts[i].bytes) << c.parts[i].fileName;
    }
}

TEST_P(MailReaderPeers, MunpackWritesEveryFileAndNothingElse)
{
    if (!kvtest::ProgramAvailable(kMunpack))
        GTEST_SKIP() << "no " << kMunpack << " (package mpack)";
    const LetterCase& c = GetParam();

    std::string said;
    ASSERT_EQ(kvtest::RunProgram(kMunpack, {"-q", "-C", out_, letter_}, said), 0) << said;
    std::set<std::string> files, expected;
    for (const PartSpec& p : c.parts) {
        if (IsFile(p)) {
            expected.insert(p.fileName);
            EXPECT_EQ(kvtest::ReadFileBytes(out_ + "/" + p.fileName), p.bytes) << p.fileName;
        }
    }
    // Besides the files, munpack keeps the text in front of a file as its description (".desc").
    for (const auto& entry : fs::directory_iterator(out_))
        if (entry.path().extension() != ".desc")
            files.insert(entry.path().filename().string());
    EXPECT_EQ(files, expected) << said;
}

TEST_P(MailReaderPeers, PerlMimeParserSeesTheTreeAndEveryPartsBytes)
{
    if (!kvtest::ProgramAvailable(kPerl))
        GTEST_SKIP() << "no " << kPerl;
    const LetterCase& c = GetParam();

    std::string tree;
    const int rc = kvtest::RunProgram(kPerl, {kvtest::SupportScriptPath("MimeParserView.pl"), letter_, out_}, tree);
    if (rc == 2 && tree.empty())
        GTEST_SKIP() << "no MIME::Parser (package libmime-tools-perl)";
    ASSERT_EQ(rc, 0) << tree;

    std::vector<int> depth;
    std::string expected = "0 multipart/mixed -\n";
    for (const PartSpec& p : c.parts) {
        depth.push_back(p.parent < 0 ? 1 : depth[size_t(p.parent)] + 1);
        expected += std::to_string(depth.back()) + " " + MediaType(p) + " " + (IsFile(p) ? p.fileName : "-");
        if (!IsMultipart(p))
            expected += " " + kvtest::HexOf(p.bytes);
        expected += "\n";
    }
    EXPECT_EQ(tree, expected);
}

INSTANTIATE_TEST_SUITE_P(Letters, MailReaderPeers, ::testing::ValuesIn(kLetters),
                         [](const ::testing::TestParamInfo<LetterCase>& info) { return std::string(info.param.name); });
