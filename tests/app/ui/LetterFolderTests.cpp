// A letter takes only its own files from the disk: those of the folder of the document it came
// from and the folders below it, judged on the real path. What a template names elsewhere (by a
// relative or absolute path, a file: URL, an escape, a link, in markup or in CSS, hidden or not)
// is neither shown in the editor nor carried by the letter or any export, and the report names
// it. An import that reads as an empty letter keeps the letter that was there.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "KvLocalFiles.h"
#include "LetterViewSupport.h"
#include "UiTestSupport.h"
#include "Unit1.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

std::string Picture(const std::string& path, QColor colour, int width)
{
    QImage image(width, 3, QImage::Format_RGB32);
    image.fill(colour);
    EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
    return ReadFile(path);
}

std::string Base64(const std::string& bytes)
{
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

class LetterFolder : public ::testing::Test {
public:
    void SetUp() override
    {
        Dialogs().Reset();
        root = TempDir();
        letter = root + "/letter";
        fs::create_directories(letter + "/letter_files");
        fs::create_directories(root + "/private");
        own = Picture(letter + "/letter_files/own.png", QColor(10, 200, 30), 4);
        photo = Picture(root + "/private/photo.png", QColor(250, 1, 2), 5);
        WriteFile(root, "private/look.css", "body { color: rgb(7, 7, 7); }\n");
        fs::create_symlink(root + "/private/photo.png", letter + "/out.png");
        fs::create_symlink("/proc/self/environ", letter + "/env.css");
        WriteFile(letter, "own.css",
                  "#own-bg { background-image: url(letter_files/own.png); }\n"
                  "#css-out { background-image: url(\"../private/photo.png#css\"); }\n");
    }
    void TearDown() override
    {
        form.N22Click();
        Dialogs().Reset();
        fs::remove_all(root);
    }

    // Whether the bytes, or their Base64, stand anywhere the letter went.
    bool Carried(const TForm1::TLetter& sent, const std::string& bytes, const std::string& out)
    {
        for (const TForm1::TLetterPicture& p : sent.pictures)
            if (*p.bytes == bytes)
                return true;
        std::string base64;
        for (char c : Base64(bytes))
            if (c != '=')
                base64 += c;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            const std::string written = ReadFile(e.path().string());
            std::string unfolded;
            for (char c : written)
                if (c != '\r' && c != '\n' && c != '=')
                    unfolded += c;
            if (written.find(bytes) != std::string::npos || unfolded.find(base64) != std::string::npos)
                return true;
        }
        return false;
    }
    // The letter exported in every form into a new folder.
    std::string ExportAll(const std::string& name)
    {
        const std::string out = root + "/" + name;
        fs::create_directory(out);
        Dialogs().AnswerFiles({out + "/letter.mht"}, 1);
        form.N12Click();
        Dialogs().AnswerFiles({out + "/whole.html"}, 2);
        form.N12Click();
        Dialogs().AnswerFiles({out + "/only.htm"}, 3);
        form.N12Click();
        EXPECT_TRUE(Dialogs().ErrorBoxes().empty());
        return out;
    }
    std::string Computed(const char* id, const char* property)
    {
        return form.WebBrowser1
            ->RunScript(QStringLiteral("getComputedStyle(document.getElementById('%1')).%2")
                            .arg(QLatin1String(id), QLatin1String(property)))
            .toString()
            .toStdString();
    }
    // What every form of the export holds, as a reader has it (a web archive's quoted-printable
    // text decoded, RFC 2045, section 6.7).
    std::vector<std::pair<std::string, std::string>> Exported(const std::string& out)
    {
        std::vector<std::pair<std::string, std::string>> r;
        for (const std::string name : {"letter.mht", "whole.html", "only.htm"}) {
            const std::string text = ReadFile(out + "/" + name);
            const bool archive = name == "letter.mht";
            std::string decoded;
            for (size_t i = 0; i < text.size(); ++i) {
                const auto hex = [&](size_t at) { return std::isxdigit(static_cast<unsigned char>(text[at])) != 0; };
                if (archive && text[i] == '=' && text.compare(i + 1, 2, "\r\n") == 0) {
                    i += 2;
                } else if (archive && text[i] == '=' && i + 2 < text.size() && hex(i + 1) && hex(i + 2)) {
                    decoded += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    decoded += text[i];
                }
            }
            r.emplace_back(name, decoded);
        }
        return r;
    }
    int Width(const char* id)
    {
        return form.WebBrowser1->RunScript(QStringLiteral("document.getElementById('%1').naturalWidth").arg(id))
            .toInt();
    }
    std::vector<std::string> LeftOutLines()
    {
        std::vector<std::string> r;
        const TStringList lines = form.ListBox2->Lines();
        for (int i = 0; i < lines.Count(); ++i)
            if (lines[i].rfind(Ansi(u8"> Файл не входит в письмо: "), 0) == 0)
                r.push_back(lines[i]);
        return r;
    }

    TForm1& form = kvtest::MainWindow();
    std::string root, letter, own, photo;
};

TEST_F(LetterFolder, OnlyTheLettersOwnFilesGoAnywhere)
{
    const std::string html =
        "<html><head><link rel=\"stylesheet\" href=\"own.css\"><link rel=\"stylesheet\" href=\"env.css\">"
        "<link rel=\"stylesheet\" href=\"../private/look.css\">"
        "<style>#style-out { background: url(../private/photo.png?style) }</style></head><body>"
        "<p>Letter body</p><img id=\"own\" src=\"letter_files/own.png\">"
        "<img id=\"hidden\" src=\"../private/photo.png\" style=\"display:none\">"
        "<img id=\"zero\" src=\"../private/photo.png?zero\" width=\"0\" height=\"0\">"
        "<img id=\"absolute\" src=\"" +
        root + "/private/photo.png?abs\"><img id=\"localhost\" src=\"file://localhost" + root +
        "/private/photo.png?host\"><img id=\"escaped\" src=\"..%2Fprivate%2Fphoto.png\">"
        "<img id=\"link\" src=\"out.png\">"
        "<div id=\"attr-out\" style=\"background-image: url('../private/photo.png?attr')\"></div>"
        "<div id=\"own-bg\"></div><div id=\"css-out\"></div><div id=\"style-out\"></div>"
        "<table background=\"../private/photo.png?table\"><tr><td>cell</td></tr></table></body></html>";
    Dialogs().AnswerFiles({WriteFile(letter, "letter.html", html)});
    form.N11Click();
    ASSERT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;

    // The editor shows the letter's own picture and asks for nothing else.
    EXPECT_GT(Width("own"), 0);
    for (const char* id : {"hidden", "zero", "absolute", "localhost", "escaped", "link"})
        EXPECT_EQ(Width(id), 0) << id;
    EXPECT_NE(form.WebBrowser1->RunScript(QStringLiteral("getComputedStyle(document.body).color")).toString(),
              QStringLiteral("rgb(7, 7, 7)"));

    // The report names each file left out once, with the reason.
    const std::vector<std::string> lines = LeftOutLines();
    const std::string outside = Ansi(u8" (вне папки письма)");
    auto named = [&](const std::string& what, const std::string& reason) {
        int n = 0;
        for (const std::string& l : lines)
            n += l.find(what) != std::string::npos && l.find(reason) != std::string::npos;
        return n;
    };
    EXPECT_EQ(named("/env.css", Ansi(u8" (системный файл)")), 1);
    EXPECT_EQ(named("private/look.css", outside), 1);
    EXPECT_EQ(named("/out.png", outside), 1);
    // One line a file, however many references name it; the escaped one names it by another path.
    EXPECT_EQ(named(root + "/private/photo.png", outside), 1);
    EXPECT_EQ(named(letter + "/../private/photo.png", outside), 1);

    const TForm1::TLetter sent = form.TakeLetter(true);
    EXPECT_EQ(sent.notes.size(), lines.size());
    EXPECT_EQ(sent.text.find("private/photo.png"), std::string::npos) << sent.text;
    const std::string out = ExportAll("out");
    EXPECT_TRUE(Carried(sent, own, out));
    EXPECT_FALSE(Carried(sent, photo, out));
    // The program's environment (which the tests' runner sets) is no stylesheet.
    const std::string environment = ReadFile("/proc/self/environ");
    ASSERT_NE(environment.find("QT_QPA_PLATFORM="), std::string::npos);
    EXPECT_FALSE(Carried(sent, "QT_QPA_PLATFORM=", out));
    EXPECT_EQ(sent.text.find("QT_QPA_PLATFORM="), std::string::npos);
}

// What is over the bound never goes, and is named with its size: a sparse file of 2 GB that
// begins as a picture, and a data: URI of more than 10 MB.
TEST_F(LetterFolder, FilesAndDataUrisOverTheBoundAreLeftOutWithTheirSize)
{
    const std::string big = letter + "/letter_files/big.png";
    fs::copy_file(letter + "/letter_files/own.png", big);
    fs::resize_file(big, uintmax_t(2) * 1024 * 1024 * 1024);
    const std::string data = "data:image/png;base64," + Base64(own) + std::string(15 * 1024 * 1024, 'A');
    const std::string html = "<p>Letter body</p><img id=\"own\" src=\"letter_files/own.png\">"
                             "<img id=\"big\" src=\"letter_files/big.png\"><img id=\"data\" src=\"" +
                             data + "\">";
    Dialogs().AnswerFiles({WriteFile(letter, "letter.html", html)});
    form.N11Click();
    EXPECT_GT(Width("own"), 0);
    EXPECT_EQ(Width("big"), 0);
    const std::vector<std::string> lines = LeftOutLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("2147483648"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("data:image/png"), std::string::npos) << lines[1];
    EXPECT_LT(lines[1].size(), 300u);
    const TForm1::TLetter sent = form.TakeLetter(true);
    ASSERT_EQ(sent.pictures.size(), 1u);
    EXPECT_TRUE(*sent.pictures[0].bytes == own);
    EXPECT_LT(sent.text.size(), 10000u) << "the data: URI is not in the letter";
    const std::string out = ExportAll("out");
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) {
            EXPECT_LT(e.file_size(), uintmax_t(1024 * 1024)) << e.path();
        }
}

// A data: picture is judged, and named in the report, by the bytes it holds, not by its signs:
// one of exactly 10 MB goes, one byte more does not, and one too long to cross from the page
// whole is named with its exact size too (its padding holds no bytes).
TEST_F(LetterFolder, ADataPictureIsJudgedByTheBytesItHolds)
{
    struct Case {
        size_t size;
        bool goes;
    };
    const size_t bound = size_t(kv::kMaxLetterFileSize);
    for (const Case& c : {Case{bound, true}, Case{bound + 1, false}, Case{12000001, false}}) {
        SCOPED_TRACE(c.size);
        const std::string bytes = own + std::string(c.size - own.size(), '\x01');
        Dialogs().AnswerFiles({WriteFile(
            letter, "letter.html", "<p>Letter body</p><img src=\"data:image/png;base64," + Base64(bytes) + "\">")});
        form.N11Click();
        const TForm1::TLetter sent = form.TakeLetter(true);
        ASSERT_EQ(sent.pictures.size(), c.goes ? 1u : 0u);
        if (c.goes) {
            EXPECT_TRUE(*sent.pictures[0].bytes == bytes);
            EXPECT_TRUE(LeftOutLines().empty());
        } else {
            ASSERT_EQ(LeftOutLines().size(), 1u);
            EXPECT_NE(
                LeftOutLines()[0].find(Ansi(u8"(больше предела в 10 МБ: ") + std::to_string(c.size) + Ansi(u8" байт)")),
                std::string::npos)
                << LeftOutLines()[0];
        }
        form.N22Click();
    }
}

// A web archive's page names a local file that is no part of it.
TEST_F(LetterFolder, AnArchiveNamingALocalFileOutsideItsFolderCarriesNoneOfIt)
{
    const std::string mht = "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n"
                            "--b\r\nContent-Type: text/html\r\nContent-Location: file:///" +
                            letter.substr(1) +
                            "/page.htm\r\n\r\n"
                            "<p>Archive letter</p><img id=\"part\" src=\"pic.png\"><img id=\"out\" src=\"file://" +
                            root +
                            "/private/photo.png\">\r\n"
                            "--b\r\nContent-Type: image/png\r\nContent-Location: file:///" +
                            letter.substr(1) + "/pic.png\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(own) +
                            "\r\n--b--\r\n";
    Dialogs().AnswerFiles({WriteFile(letter, "letter.mht", mht)});
    form.N11Click();
    ASSERT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;
    const TForm1::TLetter sent = form.TakeLetter(true);
    const std::string out = ExportAll("out");
    EXPECT_TRUE(Carried(sent, own, out));
    EXPECT_FALSE(Carried(sent, photo, out));
    EXPECT_EQ(LeftOutLines().size(), 1u);
}

// Chromium keeps a page's own <style> as a part named by cid:, whose url() references lead from
// the page; a linked stylesheet's lead from its own place.
TEST_F(LetterFolder, AnArchivesStylePicturesTravelWithTheLetter)
{
    Dialogs().AnswerFiles({std::string(KV_TEST_DATA_DIR) + "/letters/styled.mht"});
    form.N11Click();
    ASSERT_TRUE(Dialogs().ErrorBoxes().empty());
    const TForm1::TLetter sent = form.TakeLetter(true);
    EXPECT_EQ(sent.pictures.size(), 4u) << sent.text;
    for (const char* relative : {"img/hero.png", "img/band.gif", "img/stripe.jpg", "img/deep.png"})
        EXPECT_EQ(sent.text.find(relative), std::string::npos) << relative;
    const std::string out = ExportAll("out");
    for (const char* name : {"letter.mht", "only.htm"}) {
        const std::string written = ReadFile(out + "/" + name);
        EXPECT_EQ(written.find("url(\"img/hero.png\")"), std::string::npos) << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(out + "/whole_files"), fs::directory_iterator()), 4);
    EXPECT_TRUE(LeftOutLines().empty());
}

// A stylesheet of the letter's folder imports others (@import), and they theirs: each goes into
// the letter with its pictures, named from its own place, down to the eighth level and no deeper;
// one that imports itself through another is read once; one on the web, outside the folder, too
// deep or after a rule (where it counts for nothing) is neither shown nor sent. The editor shows
// what the letter and every export carry, and none of them names a local path.
TEST_F(LetterFolder, ImportedStylesheetsGoToTheirEighthLevelAndNoDeeper)
{
    fs::create_directories(letter + "/css/parts");
    fs::create_directories(letter + "/css/chain");
    WriteFile(letter, "css/a.css",
              "@charset \"utf-8\";\n@import \"parts/b.css\";\n@import url(https://fonts.example/web.css);\n"
              "@import '../../private/look.css' screen;\n#note { color: rgb(20, 40, 60); }\n@import \"late.css\";\n");
    WriteFile(letter, "css/late.css", "#note { color: rgb(99, 99, 99); }\n");
    WriteFile(letter, "css/parts/b.css",
              "@import url(c.css) screen;\n"
              "#tile { background: url(\"../../letter_files/own.png\"); width: 4px; height: 3px; }\n");
    WriteFile(letter, "css/parts/c.css", "@import \"../a.css\";\n#loop { color: rgb(1, 1, 1); }\n");
    std::string chain;
    // The page names d0 itself (its <style> imports it), d0 imports d1 (the first level), and on.
    for (int k = 0; k <= 9; ++k) {
        const std::string n = std::to_string(k);
        WriteFile(letter, "css/chain/d" + n + ".css",
                  (k < 9 ? "@import \"d" + std::to_string(k + 1) + ".css\";\n" : std::string()) + "#d" + n +
                      " { color: rgb(" + n + ", 0, 0); }\n");
        chain += "<p id=\"d" + n + "\">level " + n + "</p>";
    }
    const std::string page =
        WriteFile(letter, "letter.html",
                  "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"css/a.css\">"
                  "<style>@import \"css/chain/d0.css\";</style></head><body><p id=\"note\">Letter body</p>"
                  "<div id=\"tile\"></div><p id=\"loop\">loop</p>" +
                      chain + "</body></html>");
    ImportLetter(form, page);
    ASSERT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;

    EXPECT_EQ(Computed("note", "color"), "rgb(20, 40, 60)");
    EXPECT_EQ(Computed("tile", "backgroundImage").rfind("url(", 0), 0u);
    EXPECT_EQ(Computed("loop", "color"), "rgb(1, 1, 1)");
    EXPECT_EQ(Computed("d8", "color"), "rgb(8, 0, 0)");
    EXPECT_NE(Computed("d9", "color"), "rgb(9, 0, 0)") << "the editor shows no level the letter leaves out";
    const std::vector<std::string> lines = LeftOutLines();
    ASSERT_EQ(lines.size(), 2u) << lines.front();
    EXPECT_NE(lines[0].find("/private/look.css" + Ansi(u8" (вне папки письма)")), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("/css/chain/d9.css" + Ansi(u8" (@import глубже 8 уровней)")), std::string::npos)
        << lines[1];

    const TForm1::TLetter sent = form.TakeLetter(true);
    const std::string out = ExportAll("out");
    EXPECT_TRUE(Carried(sent, own, out)) << "the imported stylesheet's picture";
    std::vector<std::pair<std::string, std::string>> written = Exported(out);
    written.emplace_back("the letter", sent.text);
    for (const auto& [name, text] : written) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text.find("@import"), std::string::npos);
        EXPECT_EQ(text.find("file:"), std::string::npos);
        EXPECT_EQ(text.find(root), std::string::npos) << "a local path";
        EXPECT_NE(text.find("rgb(8, 0, 0)"), std::string::npos);
        EXPECT_EQ(text.find("rgb(9, 0, 0)"), std::string::npos);
        EXPECT_EQ(text.find("rgb(99, 99, 99)"), std::string::npos);
        EXPECT_EQ(text.find("rgb(7, 7, 7)"), std::string::npos);
        EXPECT_NE(text.find("@media screen"), std::string::npos) << "an import's media stay with it";
        const size_t first = text.find("rgb(20, 40, 60)");
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(text.find("rgb(20, 40, 60)", first + 1), std::string::npos) << "read once";
    }
    std::string why;
    if (!ChromiumAvailable(why)) {
        std::cout << "[  SKIPPED ] the Chromium half: " << why << "\n";
        return;
    }
    const LetterView shown = EditorView(form);
    const std::vector<LetterView> views = SavedPageViews({out + "/letter.mht", out + "/whole.html", out + "/only.htm"});
    for (const LetterView& v : views)
        EXPECT_EQ(v, shown);
}

// Chromium's web archives of a page whose stylesheet imports another: saved from the site, and
// saved from the disk (whose parts the editor shows from a host of its own). The imported part
// goes into the letter with its picture, and neither the site's @import nor the sender's folder
// nor that host is named in the letter or in any export.
TEST_F(LetterFolder, AnArchivesImportedStylesheetGoesWithTheLetterAndNamesNoPlace)
{
    for (const char* fixture : {"imports.mht", "imports-from-disk.mht"}) {
        SCOPED_TRACE(fixture);
        ImportLetter(form, std::string(KV_TEST_DATA_DIR) + "/letters/" + fixture);
        ASSERT_TRUE(Dialogs().boxes.empty() || Dialogs().boxes.front().text.find("UTF") != std::string::npos);
        Dialogs().Reset();
        EXPECT_EQ(Computed("note", "fontSize"), "19px");
        EXPECT_TRUE(LeftOutLines().empty()) << LeftOutLines().front();
        const TForm1::TLetter sent = form.TakeLetter(true);
        ASSERT_EQ(sent.pictures.size(), 1u) << sent.text;
        EXPECT_TRUE(*sent.pictures[0].bytes == ReadFile(std::string(KV_TEST_DATA_DIR) + "/letters/red-7x5.png"));
        const std::string out = ExportAll(std::string("out-") + fixture);
        std::vector<std::pair<std::string, std::string>> written = Exported(out);
        written.emplace_back("the letter", sent.text);
        for (const auto& [name, text] : written) {
            SCOPED_TRACE(name);
            for (const char* place :
                 {"@import url", "parts/b.css", "file:", "archive.korvata.invalid", "korvata-newsletter"})
                EXPECT_EQ(text.find(place), std::string::npos) << place;
            EXPECT_NE(text.find("font-size: 19px"), std::string::npos);
            EXPECT_NE(text.find("rgb(20, 40, 60)"), std::string::npos);
        }
        form.N22Click();
    }
}

TEST_F(LetterFolder, AnImportThatReadsAsAnEmptyLetterKeepsTheLetterBefore)
{
    Dialogs().AnswerFiles(
        {WriteFile(letter, "first.html", "<p>The letter before</p><img id=\"own\" src=\"letter_files/own.png\">")});
    form.N11Click();
    ASSERT_TRUE(Dialogs().boxes.empty());
    ASSERT_GT(Width("own"), 0);
    // A document with content that gives no letter: an RTF of nothing but a hidden destination.
    Dialogs().AnswerFiles({WriteFile(root, "empty.rtf", "{\\rtf1\\ansi{\\*\\generator Nobody;}}")});
    form.N11Click();
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_NE(Dialogs().boxes[0].text.find("empty.rtf"), std::string::npos) << Dialogs().boxes[0].text;
    EXPECT_NE(form.WebBrowser1->ShownText().find("The letter before"), std::string::npos);
    const TForm1::TLetter sent = form.TakeLetter(true);
    ASSERT_EQ(sent.pictures.size(), 1u);
    EXPECT_TRUE(*sent.pictures[0].bytes == own);
    // An empty document is no failure: it gives the empty letter it is.
    Dialogs().Reset();
    Dialogs().AnswerFiles({WriteFile(root, "blank.html", " \r\n")});
    form.N11Click();
    EXPECT_TRUE(Dialogs().boxes.empty());
    EXPECT_EQ(form.WebBrowser1->ShownText().find("The letter before"), std::string::npos);
}

// Files whose names hold characters that windows-1251 lacks, named by the page in UTF-8: the
// browser's own URL names them, so the editor shows them and the letter and the exports carry
// them; one outside the folder is named in the report as well as program text can spell it.
TEST_F(LetterFolder, FilesNamedWithCharactersWindows1251LacksGoAsAnyOther)
{
    fs::create_directories(letter + "/images");
    const std::string tick = Picture(letter + Utf8(u8"/images/✓галочка.png"), QColor(1, 2, 250), 6);
    Picture(root + Utf8(u8"/private/★.png"), QColor(3, 3, 3), 2);
    WriteFile(letter, Utf8(u8"стиль✓.css"), "#note { color: rgb(3, 6, 9); }\n");
    const std::string page = WriteFile(
        letter, "letter.html",
        Utf8(u8"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"стиль✓.css\">"
             u8"</head><body><p id=\"note\">Галочка</p><img id=\"tick\" src=\"images/✓галочка.png\">"
             u8"<img id=\"star\" src=\"../private/★.png\"></body></html>"));
    ImportLetter(form, page);
    EXPECT_GT(Width("tick"), 0);
    EXPECT_EQ(Width("star"), 0);
    EXPECT_EQ(Computed("note", "color"), "rgb(3, 6, 9)");
    EXPECT_EQ(LeftOutLines(), std::vector<std::string>{Ansi(u8"> Файл не входит в письмо: ") + root + "/private/?.png" +
                                                       Ansi(u8" (вне папки письма)")});
    const TForm1::TLetter sent = form.TakeLetter(true);
    ASSERT_EQ(sent.pictures.size(), 1u);
    EXPECT_TRUE(*sent.pictures[0].bytes == tick);
    EXPECT_EQ(sent.text.find("&#10003;"), std::string::npos) << "no reference is left to a file of the sender's";
    EXPECT_NE(sent.text.find("rgb(3, 6, 9)"), std::string::npos);
    const std::string out = ExportAll("out");
    EXPECT_TRUE(Carried(sent, tick, out));
    for (const auto& [name, text] : Exported(out)) {
        EXPECT_NE(text.find("rgb(3, 6, 9)"), std::string::npos) << name;
    }
}

// A web font of the letter's own files never goes with a letter (the recipient reads it in a font
// of their own), and the report says so, whether the font stands in the letter's folder or in
// its web archive (whose font the editor shows); the letter names no place of the sender's.
TEST_F(LetterFolder, AWebFontOfTheLettersOwnFilesIsNamedInTheReport)
{
    fs::create_directories(letter + "/fonts");
    WriteFile(letter, "fonts/KvSerif.ttf", std::string("\0\1\0\0", 4) + "font");
    const std::string reason = Ansi(u8" (шрифты в письмо не входят)");
    const std::string page =
        WriteFile(letter, "letter.html",
                  "<style>@font-face { font-family: KvSerif; src: url(fonts/KvSerif.ttf) format(\"truetype\"), "
                  "local(Georgia); }\n#note { font-family: KvSerif, serif; }</style><p id=\"note\">Letter body</p>");
    // A web archive saved from the disk: its parts at file: URLs, the font among them.
    const std::string at = "file://" + letter + "/saved/";
    const std::string mht = WriteFile(
        letter, "saved.mht",
        "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/html\r\nContent-Location: " +
            at + "page.htm\r\n\r\n<link rel=\"stylesheet\" href=\"" + at +
            "look.css\"><p id=\"note\">Archive body</p>\r\n--b\r\nContent-Type: text/css\r\nContent-Location: " + at +
            "look.css\r\n\r\n@font-face { font-family: KvMono; src: url(\"fonts/KvMono.woff\"), local(Georgia); }\r\n"
            "#note { font-family: KvMono; }\r\n--b\r\nContent-Type: font/woff\r\nContent-Location: " +
            at + "fonts/KvMono.woff\r\nContent-Transfer-Encoding: base64\r\n\r\nd09GRgABAAA=\r\n--b--\r\n");
    const struct {
        std::string file, font;
    } cases[] = {{page, letter + "/fonts/KvSerif.ttf"}, {mht, letter + "/saved/fonts/KvMono.woff"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ImportLetter(form, c.file);
        EXPECT_EQ(LeftOutLines(), std::vector<std::string>{Ansi(u8"> Файл не входит в письмо: ") + c.font + reason});
        const TForm1::TLetter sent = form.TakeLetter(true);
        EXPECT_NE(sent.text.find("body"), std::string::npos);
        for (const std::string& place :
             {std::string("KvSerif.ttf"), std::string("KvMono.woff"), root, std::string("archive.korvata.invalid")})
            EXPECT_EQ(sent.text.find(place), std::string::npos) << place << "\n" << sent.text;
        EXPECT_NE(sent.text.find("local(Georgia)"), std::string::npos) << "a font of the reader's own stays";
    }
}

// A page whose only content is what its stylesheets show is a letter: a background of a linked
// stylesheet, Chromium's web archive of a page with a background in its head style (which the
// archive keeps as a linked part), generated content. What shows nothing (a background of a
// box without size, an empty generated text) leaves the letter before in place.
TEST_F(LetterFolder, APageThatShowsOnlyWhatItsStylesheetsShowIsALetter)
{
    Dialogs().AnswerFiles({WriteFile(letter, "first.html", "<p>The letter before</p>")});
    form.N11Click();
    fs::create_directories(letter + "/css");
    WriteFile(letter, "css/p.css",
              "#bg { background: url(\"../letter_files/own.png\"); width: 70px; height: 50px; }\n");
    WriteFile(letter, "css/none.css",
              "#bg { background: url(\"../letter_files/own.png\"); }\n"
              "#bg::after { content: \"\"; display: table; }\n");
    WriteFile(letter, "css/sign.css", "#bg::before { content: \"\\2713\"; }\n");
    const std::string archive = std::string(KV_TEST_DATA_DIR) + "/letters/background.mht";
    auto page = [&](const char* name, const char* sheet) {
        return WriteFile(letter, name,
                         std::string("<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"css/") + sheet +
                             "\"></head><body><div id=\"bg\"></div></body></html>");
    };
    struct Case {
        const char* what;
        std::string file;
        bool shows;
        size_t pictures;
    };
    const Case cases[] = {
        {"a background of a linked stylesheet", page("page.html", "p.css"), true, 1},
        {"Chromium's web archive of a background in the head", archive, true, 1},
        {"generated text", page("sign.html", "sign.css"), true, 0},
        {"a background without a box, an empty generated text", page("none.html", "none.css"), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dialogs().Reset();
        ImportLetter(form, c.file);
        EXPECT_EQ(Dialogs().boxes.empty() || Dialogs().boxes.front().text.find("UTF") != std::string::npos, c.shows);
        const TForm1::TLetter sent = form.TakeLetter(true);
        EXPECT_EQ(sent.text.find("The letter before") == std::string::npos, c.shows) << sent.text;
        EXPECT_EQ(sent.pictures.size(), c.shows ? c.pictures : 0u);
        if (!c.shows) {
            EXPECT_NE(Dialogs().boxes.front().text.find("none.html"), std::string::npos);
        }
        Dialogs().AnswerFiles({letter + "/first.html"});
        form.N11Click();
    }
}

// Pictures named by cid: on one line longer than any line the mail reader takes by default.
TEST_F(LetterFolder, AnArchiveOnOneLongLineImportsWithItsPictures)
{
    const int count = 2000;
    std::string page = "<p>Many pictures</p>", parts;
    for (int i = 0; i < count; ++i) {
        page += "<img src=\"cid:p" + std::to_string(i) + "@x\">";
        parts += "--b\r\nContent-Type: image/png\r\nContent-ID: <p" + std::to_string(i) +
                 "@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(own) + "\r\n";
    }
    const std::string mht =
        "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/html\r\nContent-Location: http://example.invalid/p.html\r\n\r\n" +
        page + "\r\n" + parts + "--b--\r\n";
    Dialogs().AnswerFiles({WriteFile(letter, "many.mht", mht)});
    form.N11Click();
    ASSERT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;
    const TForm1::TLetter sent = form.TakeLetter(true);
    EXPECT_EQ(sent.pictures.size(), size_t(count));
    EXPECT_EQ(sent.text.find("cid:p0@x"), std::string::npos) << "every picture named by its own Content-ID";
}

} // namespace
