// The export in its three forms, for a letter of every import kind: each form is written at once,
// and the saved page, opened again in the program and in Chromium, shows the same letter: its
// pictures, styles, text and rendering mode. A web archive the program saved gives its pictures
// to a letter again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KvSysUtils.h"
#include "LetterViewSupport.h"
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
