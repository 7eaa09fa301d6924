// The export in its three forms, for a letter of every import kind: each form is written at once,
// and the saved page, opened again in the program and in Chromium, shows the same letter: its
// pictures, styles, text and rendering mode. A web archive the program saved gives its pictures
// to a letter again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "KvSysUtils.h"
#include "KvWebBrowser.h"
#include "KvWebPage.h"
#include "LetterViewSupport.h"
#include "PythonRunner.h"
#include "UiTestSupport.h"
#include "Unit1.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

std::string Fixture(const std::string& name)
{
    return ReadFile(std::string(KV_TEST_DATA_DIR) + "/" + name);
}

class ExportRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dialogs().Reset();
        root = TempDir();
    }
    void TearDown() override
    {
        form.N22Click();
        Dialogs().Reset();
        fs::remove_all(root);
    }
    void Import(const std::string& path) { ImportLetter(form, path); }
    std::vector<ShownBox> ErrorBoxes() const { return Dialogs().ErrorBoxes(); }
    // The pictures a letter of the current document carries, as bytes.
    std::vector<std::string> LetterPictures()
    {
        std::vector<std::string> r;
        for (const auto& p : form.TakeLetter(true).pictures)
            r.push_back(*p.bytes);
        return r;
    }

    TForm1& form = kvtest::MainWindow();
    std::string root;
};

} // namespace

TEST_F(ExportRoundTrip, EveryFormOfEveryLetterOpensAgainAsTheSameLetter)
{
    std::string why;
    const bool chromium = ChromiumAvailable(why);

    fs::create_directories(root + "/pics");
    std::ofstream(root + "/pics/red-7x5.png", std::ios::binary) << Fixture("letters/red-7x5.png");
    std::ofstream(root + "/green-6x4.jpg", std::ios::binary) << Fixture("letters/green-6x4.jpg");
    // Its own stylesheet beside it, naming one of its pictures.
    std::ofstream(root + "/pics/look.css")
        << "#note { font-size: 19px; background: rgb(250, 240, 230) url('red-7x5.png') no-repeat; }\n";
    const std::string html = WriteFile(
        root, "letter.html",
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>#note { color: rgb(200, 0, 0); }</style>"
        "<link rel=\"stylesheet\" href=\"pics/look.css\"></head>"
        "<body><p id=\"note\">Здравствуйте → ✓</p><img src=\"pics/red-7x5.png\"><img src=\"" +
            root + "/green-6x4.jpg\"><img src=\"data:image/gif;base64," +
            QByteArray::fromStdString(Fixture("letters/gold-2x3.gif")).toBase64().toStdString() + "\"></body></html>");
    // A stylesheet that imports another one folder down, whose picture is named from there.
    fs::create_directories(root + "/imports/css/parts");
    fs::create_directories(root + "/imports/img");
    std::ofstream(root + "/imports/img/tile.png", std::ios::binary) << Fixture("letters/red-7x5.png");
    std::ofstream(root + "/imports/css/a.css") << "@import url(\"parts/b.css\");\n#note { color: rgb(20, 40, 60); }\n";
    std::ofstream(root + "/imports/css/parts/b.css")
        << "#note { font-size: 19px; }\n#tile { background: url(\"../../img/tile.png\"); width: 7px; height: 5px; }\n";
    const std::string imports = WriteFile(root + "/imports", "imports.html",
                                          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" "
                                          "href=\"css/a.css\"></head><body><p id=\"note\">Стили из @import →</p>"
                                          "<div id=\"tile\"></div></body></html>");
    const std::string mht = WriteFile(root, "newsletter.mht", Fixture("letters/newsletter.mht"));
    const std::string fromDisk = WriteFile(root, "saved-from-disk.mht", Fixture("letters/saved-from-disk.mht"));
    const std::string rtf = WriteFile(root, "styles.rtf", Fixture("rtf/styles.rtf"));
    const std::string txt = WriteFile(root, "notes.txt", Utf8(u8"Список дел\r\n1. Письмо → отправить\r\n"));

    struct Kind {
        const char* what;
        std::string file;
        size_t pictures; // what the letter carries
    };
    const Kind kinds[] = {
        {"HTML with local and data: pictures and its own stylesheet", html, 3},
        {"web archive with a stylesheet", mht, 3},
        {"web archive of a page saved from the disk", fromDisk, 3},
        {"HTML whose stylesheet imports another", imports, 1},
        {"web archive of the same", WriteFile(root, "imports.mht", Fixture("letters/imports.mht")), 1},
        {"web archive of the same saved from the disk",
         WriteFile(root, "imports-from-disk.mht", Fixture("letters/imports-from-disk.mht")), 1},
        {"RTF", rtf, 0},
        {"plain text", txt, 0},
    };
    struct Form {
        int filterIndex;
        const char* extension;
    };
    const Form forms[] = {{1, "mht"}, {2, "html"}, {3, "htm"}};

    struct Saved {
        std::string trace;
        std::string file;
        LetterView original;
    };
    std::vector<Saved> saved;
    int n = 0;
    for (const Kind& k : kinds) {
        Import(k.file);
        const LetterView original = EditorView(form);
        ASSERT_TRUE(original.error.empty()) << k.what << ": " << original.error;
        if (k.file == txt) {
            EXPECT_NE(original.text.find(Utf8(u8"→")), std::string::npos) << "a sign cp1251 lacks shows, and so goes";
        }
        const std::vector<std::string> pictures = LetterPictures();
        EXPECT_EQ(pictures.size(), k.pictures) << k.what;
        for (const Form& f : forms) {
            const std::string trace = std::string(k.what) + ", form " + std::to_string(f.filterIndex);
            SCOPED_TRACE(trace);
            // Names as a Russian desktop has them: the page's folder is named in its references.
            const std::string stem = root + "/" + Utf8(u8"Выгрузка ") + std::to_string(++n);
            const std::string file = stem + "." + f.extension;
            Dialogs().Reset();
            Dialogs().AnswerFiles({kv::Utf8ToCp1251(file)}, f.filterIndex);
            form.N12->Click();
            ASSERT_TRUE(ErrorBoxes().empty()) << ErrorBoxes().front().text;
            ASSERT_TRUE(fs::exists(file));
            if (f.filterIndex == 2 && k.pictures > 0) {
                const std::string folder = stem + "_files";
                EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), long(k.pictures));
            }
            for (const auto& entry : fs::directory_iterator(root))
                EXPECT_EQ(entry.path().filename().string().rfind(".korvata-", 0), std::string::npos)
                    << "a temporary file is left: " << entry.path();

            // Opened again in the program, the saved page is the same letter.
            Import(kv::Utf8ToCp1251(file));
            EXPECT_EQ(EditorView(form), original);
            if (f.filterIndex == 1) {
                EXPECT_EQ(LetterPictures(), pictures) << "the program's own archive gives the pictures back";
            }
            saved.push_back({trace, file, original});
            Import(k.file);
        }
    }

    // Opened in Chromium, too.
    if (!chromium) {
        std::cout << "[  SKIPPED ] the Chromium half: " << why << "\n";
        return;
    }
    std::vector<std::string> files;
    for (const Saved& s : saved)
        files.push_back(s.file);
    const std::vector<LetterView> views = SavedPageViews(files);
    for (size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(views[i], saved[i].original) << saved[i].trace;
}

// A page whose lines are long runs of words, and lines that end in a blank at every length around
// where a quoted-printable line is cut: the archive keeps every line within the 76 characters of
// RFC 2045 (sections 6.7 and 6.8), and a mail reader gets the page and its picture back exactly.
TEST_F(ExportRoundTrip, AWebArchiveOfLongLinesKeepsTheLineLimitAndDecodesExactly)
{
    if (!kvtest::PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    const std::string png = Fixture("letters/red-7x5.png");
    std::ofstream(root + "/red-7x5.png", std::ios::binary) << png;
    std::string body;
    std::string words;
    for (int i = 0; i < 60; ++i)
        words += std::string(size_t(1 + i % 9), char('a' + i % 26)) + " ";
    body += "<p>" + words + "</p>\n";
    body += "<p>" + Utf8(u8"Длинная строка слов по-русски: ") + words + "</p>\n";
    // The blank at the end of a line is written as "=20" and must still fit.
    for (int n = 66; n <= 80; ++n)
        body += "<p>" + std::string(size_t(n), 'x') + " \n</p>";
    body += "<p>" + std::string(200, '=') + "</p><p>" + std::string(120, '.') + "</p>\n";
    const std::string page = WriteFile(root, "long.html",
                                       "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" + body +
                                           "<img src=\"red-7x5.png\"></body></html>");
    Import(page);

    const std::string file = root + "/long.mht";
    Dialogs().Reset();
    Dialogs().AnswerFiles({file}, 1);
    form.N12->Click();
    ASSERT_TRUE(ErrorBoxes().empty()) << ErrorBoxes().front().text;
    const std::string archive = ReadFile(file);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(archive.find("Message-ID"), std::string::npos) << "a saved page names no message, nor the machine";

    std::istringstream lines(archive);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        ASSERT_FALSE(line.empty() || line.back() != '\r') << "line " << number << " does not end with CR LF";
        EXPECT_LE(line.size() - 1, 76u) << "line " << number << ": " << line;
    }

    // The markup the archive must hold: the page as the export writes it, its picture named by the
    // Content-ID the archive gives it, its last line ended too (the reader gives a line break of
    // the text as LF).
    const kv::ui::TKvPageFiles files = kv::ui::GatherPageFiles(*form.WebBrowser1, form.WebBrowser1->LoadPageFile);
    ASSERT_EQ(files.pictures.size(), 1u);
    kv::ui::TKvMarkupForm markupForm;
    markupForm.rootTags = true;
    markupForm.declareCharset = true;
    markupForm.pictures[files.pictures[0].url] = "cid:PICTURE";
    std::string expected = kv::ui::PageMarkup(*form.WebBrowser1, files, markupForm);
    ASSERT_EQ(expected.find('\r'), std::string::npos);
    if (expected.empty() || expected.back() != '\n')
        expected += '\n';

    std::string python;
    ASSERT_EQ(kvtest::RunPython({kvtest::SupportScriptPath("RoundTripCheck.py"), "--every-part", file}, python), 0)
        << python;
    EXPECT_EQ(python.find("defect"), std::string::npos) << python;
    EXPECT_EQ(python.find("error"), std::string::npos) << python;
    std::vector<std::string> bodies;
    std::istringstream items(python);
    for (std::string kind, a, b; items >> kind;) {
        if (kind == "text" && items >> a)
            bodies.push_back(kvtest::FromHexText(a));
        else if (kind == "file" && items >> a >> b)
            bodies.push_back(kvtest::FromHexText(b));
    }
    ASSERT_EQ(bodies.size(), 2u) << python;
    const std::string html = std::regex_replace(bodies[0], std::regex("cid:[^\"']+"), "cid:PICTURE");
    EXPECT_EQ(html, expected);
    EXPECT_TRUE(bodies[1] == png) << "the picture's bytes differ";
}
