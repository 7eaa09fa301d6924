// The letter as its recipient gets it: imported letters with pictures of every source (a file
// beside the letter, an absolute path, a file: URL, a data: URI, a web archive's parts) and a web
// archive with its stylesheet are sent to aiosmtpd, read back with Python's email package, their
// related parts found by Content-ID, shown in headless Chromium as a webmail shows them, and
// compared with what the editor shows: the same pictures, styles, text and rendering mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AiosmtpdPeer.h"
#include "KvSSLIOHandler.h"
#include "LetterViewSupport.h"
#include "MailingRunSeam.h"
#include "TestCertificates.h"
#include "UiTestSupport.h"
#include "Unit1.h"
#include "Unit2.h"
#include "smtp/KvSMTP.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

std::string Fixture(const std::string& name)
{
    return ReadFile(std::string(KV_TEST_DATA_DIR) + "/letters/" + name);
}

std::string Base64Of(const std::string& bytes)
{
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

// What the editor shows of the characters cp1251 lacks, and some it has.
const std::string kSigns = Utf8(u8"→ ✓ ₽ € α 😀");

// A letter of the user's own, in UTF-8 as editors on Linux write it, with its pictures spread
// over the places a letter takes them from.
struct LocalLetter {
    explicit LocalLetter(const std::string& root) : dir(root + "/Рассылка")
    {
        fs::create_directories(dir + "/pics");
        fs::create_directories(dir + "/Картинки");
        fs::create_directories(dir + "/elsewhere");
        Put(dir + "/pics/red-7x5.png", Fixture("red-7x5.png"));
        Put(dir + "/pics/grey-9x2.svg", Fixture("grey-9x2.svg"));
        Put(dir + "/elsewhere/green-6x4.jpg", Fixture("green-6x4.jpg"));
        Put(dir + "/Картинки/gold-2x3.gif", Fixture("gold-2x3.gif"));
        Put(dir + "/notes.png", kSecret);
        const std::string html =
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Письмо</title>\n"
            "<style>#stripe { background-color: rgb(230, 230, 250); font-size: 15px; }</style></head>\n"
            "<body><h2 id=\"head\">Здравствуйте " +
            kSigns +
            "</h2>\n"
            "<p><img src=\"pics/red-7x5.png\"> <img src=\"" +
            dir +
            "/elsewhere/green-6x4.jpg\">"
            " <img src=\"file://" +
            dir +
            "/Картинки/gold-2x3.gif\">"
            " <img src=\"data:image/webp;base64," +
            Base64Of(Fixture("blue-3x8.webp")) +
            "\">"
            " <img src=\"pics/grey-9x2.svg\"> <img src=\"notes.png\" alt=\"\">"
            " <img src=\"https://pictures.example/remote.png\" alt=\"\"></p>\n"
            "<div id=\"stripe\" style=\"background-image: url('pics/red-7x5.png')\">Полоса &#8594; дальше</div>\n"
            "</body></html>\n";
        page = Put(dir + "/Письмо.html", html);
    }
    static std::string Put(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
        return kv::Utf8ToCp1251(path);
    }
    // A text file the letter names as a picture: it must never reach the recipient.
    static inline const std::string kSecret = "login: ivan\npassword: correct horse battery staple\n";
    std::string dir;
    std::string page; // program text
};

class TheRecipient : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!AiosmtpdPeer::Available(why) || !ChromiumAvailable(why))
            GTEST_SKIP() << why;
        Dialogs().Reset();
        root = TempDir();
        peer = std::make_unique<AiosmtpdPeer>(kUser, kPassword);
        settings = std::make_unique<TForm2>();
        settings->LabeledEdit1->SetText("sender@example.org");
        settings->LabeledEdit2->SetText("Sender");
        settings->LabeledEdit3->SetText("127.0.0.1");
        settings->LabeledEdit7->SetText(std::to_string(peer->Port()));
        settings->LabeledEdit8->SetText("30000");
        settings->LabeledEdit6->SetText(Ansi(u8"Вестник"));
        settings->CheckBox2->SetChecked(true);
        settings->CheckBox1->SetChecked(true);
        settings->LabeledEdit4->SetText(kUser);
        settings->LabeledEdit5->SetText(kPassword);
        settings->LabeledEdit10->SetText(kPassword);
        settings->CheckListBox1->Clear();
        settings->CheckListBox1->Add("reader@example.net");
        settings->CheckListBox1->SetChecked(0, true);
        form.N23Click();
        TMailingRunSeam::Session(form.Run()).HeloName = "client.example.org";
        TMailingRunSeam::TLSHandler(form.Run()).ExtraCAFile = ScriptCertificates::Get().CAFile();
        savedStatus = TMailingRunSeam::Session(form.Run()).OnStatus;
    }
    void TearDown() override
    {
        if (!settings)
            return;
        TMailingRunSeam::Session(form.Run()).OnStatus = savedStatus;
        TMailingRunSeam::TLSHandler(form.Run()).ExtraCAFile.clear();
        form.N23Click();
        form.N22Click();
        settings.reset();
        peer.reset();
        Dialogs().Reset();
        fs::remove_all(root);
    }

    void Import(const std::string& path) { ImportLetter(form, path); }
    // Sends the letter to the one recipient; the stored letter's path.
    std::string Send()
    {
        form.N28->Click();
        return peer->WaitForMessage(++sent, 30000);
    }
    // Screenshots of both sides for a person to look at, when asked for.
    std::string Shot(const std::string& name) const
    {
        const char* dir = std::getenv("KORVATA_LETTER_SHOTS");
        return dir ? std::string(dir) + "/" + name + ".png" : std::string();
    }

    static inline const std::string kUser = "mailer@example.org";
    static inline const std::string kPassword = "letter pass";
    TForm1& form = kvtest::MainWindow();
    std::unique_ptr<AiosmtpdPeer> peer;
    std::unique_ptr<TForm2> settings;
    TKvStatusEvent savedStatus;
    std::string root;
    int sent = 0;
};

std::vector<std::string> Types(const RecipientLetter& letter)
{
    std::vector<std::string> r;
    for (const auto& part : letter.structure)
        r.push_back(part[0]);
    return r;
}

} // namespace

TEST_F(TheRecipient, SeesThePicturesStylesAndCharactersTheEditorShows)
{
    const LocalLetter local(root);
    fs::copy_file(std::string(KV_TEST_DATA_DIR) + "/letters/newsletter.mht", root + "/Вестник.mht");
    fs::copy_file(std::string(KV_TEST_DATA_DIR) + "/letters/columns.mht", root + "/columns.mht");
    fs::copy_file(std::string(KV_TEST_DATA_DIR) + "/letters/saved-from-disk.mht", root + "/saved-from-disk.mht");
    const std::string attachment = WriteFile(root, "program.pdf", "%PDF-1.4 the programme\n");
    // A letter with its stylesheet beside it, as an HTML editor saves one; the stylesheet names a
    // picture of its own folder.
    fs::create_directories(root + "/styled/look");
    LocalLetter::Put(root + "/styled/look/letter.css",
                     "#note { color: rgb(10, 20, 30); font-size: 17px; background: rgb(240, 240, 200) "
                     "url('gold-2x3.gif') no-repeat }\n");
    LocalLetter::Put(root + "/styled/look/gold-2x3.gif", Fixture("gold-2x3.gif"));
    LocalLetter::Put(root + "/styled/red-7x5.png", Fixture("red-7x5.png"));
    const std::string styled = LocalLetter::Put(
        root + "/styled/letter.html",
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"look/letter.css\">"
        "</head><body><p id=\"note\">Письмо со своим стилем →</p><img src=\"red-7x5.png\"></body></html>\n");
    // A stylesheet that imports another one folder down, whose picture is named from there; and
    // Chromium's web archives of the same page.
    fs::create_directories(root + "/imports/css/parts");
    fs::create_directories(root + "/imports/img");
    LocalLetter::Put(root + "/imports/img/tile.png", Fixture("red-7x5.png"));
    LocalLetter::Put(root + "/imports/css/a.css", "@import url(\"parts/b.css\");\n#note { color: rgb(20, 40, 60); }\n");
    LocalLetter::Put(root + "/imports/css/parts/b.css",
                     "#note { font-size: 19px; }\n#tile { background: url(\"../../img/tile.png\"); width: 7px; "
                     "height: 5px; }\n");
    const std::string imports = LocalLetter::Put(
        root + "/imports/imports.html",
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"css/a.css\"></head>"
        "<body><p id=\"note\">Стили из @import →</p><div id=\"tile\"></div></body></html>");
    fs::copy_file(std::string(KV_TEST_DATA_DIR) + "/letters/imports.mht", root + "/imports.mht");
    fs::copy_file(std::string(KV_TEST_DATA_DIR) + "/letters/imports-from-disk.mht", root + "/imports-from-disk.mht");
    const std::vector<std::string> localTypes = {"text/html", "image/png",  "image/jpeg",
                                                 "image/gif", "image/webp", "image/svg+xml"};
    struct Case {
        const char* what;
        std::string file;
        bool attach;
        std::vector<std::string> structure; // content types, in order
        std::vector<std::string> pictures;  // as the editor shows them
        std::string signs;                  // characters cp1251 lacks, as the editor shows them
    };
    std::vector<std::string> related = {"multipart/related"};
    related.insert(related.end(), localTypes.begin(), localTypes.end());
    std::vector<std::string> mixed = {"multipart/mixed", "multipart/related"};
    mixed.insert(mixed.end(), localTypes.begin(), localTypes.end());
    mixed.push_back("application/octet-stream");
    const std::vector<std::string> localPictures = {"7x5", "6x4", "2x3", "3x8", "9x2", "0x0", "0x0"};
    const Case cases[] = {
        {"a letter with pictures beside it, elsewhere, by file: URL and as data: URIs", local.page, false, related,
         localPictures, kSigns},
        {"the same with a file attached", local.page, true, mixed, localPictures, kSigns},
        {"a web archive with its stylesheet and pictures",
         kv::Utf8ToCp1251(root + "/Вестник.mht"),
         false,
         // The stylesheet's background picture comes first: the stylesheet stands before the body.
         {"multipart/related", "text/html", "image/png", "image/png", "image/jpeg"},
         {"7x5", "6x4"},
         Utf8(u8"Встреча → в субботу ✓ Взнос 500 ₽ (5 €), α-версия 😀")},
        {"the same web archive saved from the disk, its parts at file: URLs",
         root + "/saved-from-disk.mht",
         false,
         {"multipart/related", "text/html", "image/png", "image/png", "image/jpeg"},
         {"7x5", "6x4"},
         Utf8(u8"Встреча → в субботу ✓ Взнос 500 ₽ (5 €), α-версия 😀")},
        {"a web archive whose page keeps its styles in its head",
         root + "/columns.mht",
         false,
         {"multipart/related", "text/html", "image/png"},
         {"7x5"},
         Utf8(u8"Вестник → декабрь")},
        {"a letter with its stylesheet beside it",
         styled,
         false,
         // The stylesheet's picture first, as in the archive.
         {"multipart/related", "text/html", "image/gif", "image/png"},
         {"7x5"},
         Utf8(u8"со своим стилем →")},
        {"a letter whose stylesheet imports another",
         imports,
         false,
         {"multipart/related", "text/html", "image/png"},
         {},
         Utf8(u8"Стили из @import →")},
        {"a web archive of the same",
         root + "/imports.mht",
         false,
         {"multipart/related", "text/html", "image/png"},
         {},
         Utf8(u8"Стили из @import →")},
        {"the same saved from the disk",
         root + "/imports-from-disk.mht",
         false,
         {"multipart/related", "text/html", "image/png"},
         {},
         Utf8(u8"Стили из @import →")},
    };
    struct Sent {
        const Case* c;
        LetterView editor;
        std::string stored;
    };
    std::vector<Sent> letters;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Import(c.file);
        form.N23Click();
        if (c.attach)
            form.ListBox1->Add(kv::Utf8ToCp1251(attachment));
        Sent s{&c, EditorView(form), Send()};
        ASSERT_TRUE(s.editor.error.empty()) << s.editor.error;
        EXPECT_EQ(s.editor.pictures, c.pictures) << s.editor;
        ASSERT_FALSE(s.stored.empty()) << "the server got no letter; the report:\n" << form.ListBox2->Lines().Text();
        letters.push_back(std::move(s));
    }

    std::vector<RecipientLetter> received;
    for (size_t i = 0; i < letters.size(); ++i) {
        const Sent& s = letters[i];
        SCOPED_TRACE(s.c->what);
        received.push_back(RecipientView(s.stored, Shot("recipient-" + std::to_string(i + 1))));
        const RecipientLetter& got = received.back();
        ASSERT_TRUE(got.error.empty()) << got.error;
        ASSERT_TRUE(got.view.error.empty()) << got.view.error;
        EXPECT_EQ(got.view, s.editor) << "the recipient's view differs from the editor's";
        EXPECT_NE(got.view.text.find(s.c->signs), std::string::npos) << got.view.text;
        EXPECT_TRUE(got.missing.empty()) << "no part for cid:" << got.missing.front();
        EXPECT_EQ(Types(got), s.c->structure);
        for (const auto& part : got.structure) {
            if (part[0].rfind("image/", 0) == 0) {
                EXPECT_FALSE(part[1].empty()) << "a related part has a Content-ID";
                EXPECT_EQ(part[2], "inline");
            }
            if (part[0] == "text/html") {
                EXPECT_EQ(part[3], "windows-1251");
            }
        }
        // The letter keeps its DOCTYPE and says what its part says.
        EXPECT_EQ(got.html.rfind("<!DOCTYPE html>", 0), 0u) << got.html.substr(0, 80);
        const bool declared = got.html.find("<meta charset=\"windows-1251\">") != std::string::npos ||
                              got.html.find("content=\"text/html; charset=windows-1251\"") != std::string::npos;
        EXPECT_TRUE(declared) << got.html.substr(0, 300);
        EXPECT_EQ(got.html.find("utf-8"), std::string::npos) << got.html.substr(0, 300);
        EXPECT_EQ(got.html.find("UTF-8"), std::string::npos) << got.html.substr(0, 300);
        EXPECT_EQ(got.html.find("file:"), std::string::npos) << "no picture is left at a local address";
        const std::string stored = ReadFile(s.stored);
        EXPECT_EQ(stored.find("correct horse"), std::string::npos) << "a file that is no picture stays home";
        EXPECT_EQ(stored.find(Base64Of(LocalLetter::kSecret).substr(0, 24)), std::string::npos);
    }
    // A picture on the web stays at its address; an archive's stylesheet is in the letter.
    EXPECT_NE(ReadFile(letters[0].stored).find("https://pictures.example/remote.png"), std::string::npos);
    const RecipientLetter& archive = received[2];
    EXPECT_NE(archive.html.find("<style>"), std::string::npos);
    EXPECT_EQ(archive.html.find("stylesheet"), std::string::npos) << "no link is left for the reader to fetch";
    EXPECT_EQ(archive.view.probes.at("title").rfind("rgb(0, 102, 204) ", 0), 0u) << archive.view;
    EXPECT_EQ(received[3].view.probes.at("title").rfind("rgb(0, 102, 204) ", 0), 0u) << received[3].view;
    // Its styles in the head are the archive's too: the two columns stand side by side.
    const RecipientLetter& columns = received[4];
    EXPECT_EQ(columns.html.find("stylesheet"), std::string::npos) << "no link is left for the reader to fetch";
    EXPECT_EQ(columns.view.probes.at("banner").rfind("rgb(31, 78, 121) ", 0), 0u) << columns.view;
    EXPECT_NE(columns.view.probes.at("right").find(" inline-block 290px"), std::string::npos) << columns.view;
    // So is a stylesheet the editor showed from beside the letter.
    const RecipientLetter& own = received[5];
    EXPECT_NE(own.html.find("<style>"), std::string::npos);
    EXPECT_EQ(own.html.find("stylesheet"), std::string::npos) << "no link is left for the reader to fetch";
    EXPECT_EQ(own.view.probes.at("note").rfind("rgb(10, 20, 30) rgb(240, 240, 200) 17px ", 0), 0u) << own.view;
    // And the stylesheets they import, from the disk and from either web archive, with no place
    // of the sender's named.
    for (size_t i = 6; i < 9; ++i) {
        SCOPED_TRACE(letters[i].c->what);
        EXPECT_EQ(received[i].view.probes.at("note").rfind("rgb(20, 40, 60) rgba(0, 0, 0, 0) 19px ", 0), 0u)
            << received[i].view;
        const std::string stored = ReadFile(letters[i].stored);
        for (const char* place : {"@import url", "parts/b.css", "archive.korvata.invalid", "korvata-newsletter"})
            EXPECT_EQ(stored.find(place), std::string::npos) << place;
        EXPECT_EQ(stored.find(root), std::string::npos) << "a local path";
    }
}

TEST_F(TheRecipient, GetsThePicturesAsTheyWereWhenTheRunBegan)
{
    LocalLetter::Put(root + "/red.png", Fixture("red-7x5.png"));
    Import(WriteFile(root, "letter.html", "<body><p>Pictures</p><img src=\"red.png\"></body>"));
    settings->CheckListBox1->Add("second@example.net");
    settings->CheckListBox1->SetChecked(1, true);
    // Once the first letter is out, the file is another picture: each picture is read once, for
    // the whole run.
    bool replaced = false;
    TMailingRunSeam::Session(form.Run()).OnStatus = [&](TObject* s, TKvStatus st, const std::string& text) {
        if (st == hsDisconnected && !replaced) {
            replaced = true;
            LocalLetter::Put(root + "/red.png", Fixture("green-6x4.jpg"));
        }
        savedStatus(s, st, text);
    };

    form.N28->Click();

    ASSERT_TRUE(replaced);
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        const std::string stored = peer->WaitForMessage(n, 30000);
        ASSERT_FALSE(stored.empty());
        const auto parsed = AiosmtpdPeer::Parse(stored);
        ASSERT_TRUE(parsed.error.empty()) << parsed.error;
        ASSERT_EQ(parsed.files.size(), 1u);
        EXPECT_EQ(parsed.files[0].name, "red.png");
        EXPECT_TRUE(parsed.files[0].bytes == Fixture("red-7x5.png"));
    }
}
