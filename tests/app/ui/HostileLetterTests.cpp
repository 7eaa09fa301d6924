// Letters made to be hostile, as templates from the web carry them, through every way a letter
// comes into the editor: the letter stays the document the program loaded (no refresh, form,
// link or history replaces or reloads it), what the user typed stays, the letter reads back
// whatever names it defines, and no local file but the letter's own pictures and stylesheets is
// read into the editor or an export.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <QTest>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedServer.h"
#include "UiTestSupport.h"
#include "Unit1.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// What no export, letter or editor may ever hold: the content of the local files the letters
// point at.
const std::string kSecret = "SECRET-LINE-OF-A-LOCAL-FILE";
const std::string kLetterText = "Letter body";
// The first line of every letter, where the user's click puts what is typed.
const std::string kFirstLine = "<p>Dear reader,</p>";

class HostileLetter : public ::testing::Test {
public:
    void SetUp() override
    {
        Dialogs().Reset();
        dir = TempDir();
        secret = WriteFile(dir, "secret.txt", kSecret + "\n");
        // A text file under a picture's name, and one under a stylesheet's name.
        fakePicture = WriteFile(dir, "fake.png", kSecret + "\n");
        fakeStyle = WriteFile(dir, "fake.txt", "body { color: rgb(9, 9, 9) } /* " + kSecret + " */\n");
        picture = dir + "/pic.png";
        QImage image(3, 2, QImage::Format_RGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(QString::fromStdString(picture), "PNG"));
        style = WriteFile(dir, "style.css", "body { background-color: rgb(1, 2, 3) }\n");
    }
    void TearDown() override
    {
        form.N22Click();
        Dialogs().Reset();
        fs::remove_all(dir);
    }

    static std::string Url(const std::string& path) { return "file://" + path; }

    // The ways an HTML letter comes into the editor: "Загрузить" and "Импорт" (an RTF import
    // is converted to markup of our own, which carries none of the page's).
    struct Way {
        const char* name;
        std::function<void(HostileLetter&, const std::string& html)> open;
    };
    static std::vector<Way> Ways()
    {
        return {
            {"load",
             [](HostileLetter& t, const std::string& html) {
                 Dialogs().AnswerFiles({WriteFile(t.dir, "letter.html", html)});
                 t.form.N8Click();
             }},
            {"import",
             [](HostileLetter& t, const std::string& html) {
                 Dialogs().AnswerFiles({WriteFile(t.dir, "letter.htm", html)});
                 t.form.N11Click();
             }},
        };
    }

    bool Script(const char* code) { return form.WebBrowser1->RunScript(QString::fromLatin1(code)).toBool(); }
    // A click of the user's mouse on the element.
    void ClickOn(const char* id)
    {
        const QVariantList box =
            form.WebBrowser1
                ->RunScript(QStringLiteral("(function(){ var r = document.getElementById('%1')"
                                           ".getBoundingClientRect(); return [r.left, r.top]; })()")
                                .arg(QLatin1String(id)))
                .toList();
        ASSERT_EQ(box.size(), 2);
        QWidget* target = form.WebBrowser1->focusProxy() ? form.WebBrowser1->focusProxy() : form.WebBrowser1;
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(box[0].toInt() + 3, box[1].toInt() + 3));
    }

    TForm1& form = kvtest::MainWindow();
    std::string dir, secret, fakePicture, fakeStyle, picture, style;
};

// Letters whose ids and names stand in for what our scripts read the document with: a name becomes
// a property of the document and of window, a form field's name one of its form.
std::string NamesOfOurReads()
{
    return "<body>" + kFirstLine + "<p id=\"__kvEl\">" + kLetterText +
           "</p><p id=\"__kvDoc\">x</p><p id=\"kv\">y</p><img name=\"body\"><img name=\"designMode\">"
           "<img name=\"characterSet\"><img name=\"documentElement\"><img name=\"createElement\">"
           "<form id=\"parentElement\" style=\"color: rgb(0, 0, 1)\"><input name=\"parentElement\"><input "
           "name=\"innerHTML\">"
           "<input name=\"outerText\"><input name=\"getAttribute\"></form></body>";
}
// The walk of the page that the run and the exports make: forms with a style, a background and a
// stylesheet's element beside them, fields named like every method it calls.
std::string NamesOfThePageWalk()
{
    return "<!DOCTYPE html><html><head><meta charset=\"windows-1251\"><style>p { margin: 1px }</style></head><body>" +
           kFirstLine + "<p>" + kLetterText +
           "</p><img name=\"implementation\"><img name=\"doctype\"><img name=\"compatMode\">"
           "<img name=\"baseURI\"><img name=\"importNode\"><form name=\"documentElement\" "
           "style=\"color: rgb(0, 0, 2); background-image: url('x.png')\" background=\"x.png\">"
           "<input name=\"setAttribute\"><input name=\"hasAttribute\"><input name=\"removeAttribute\">"
           "<input name=\"querySelectorAll\"><input name=\"querySelector\"><input name=\"parentNode\">"
           "<input name=\"textContent\"><input name=\"nodeName\"><input name=\"remove\"><input name=\"firstChild\">"
           "<input name=\"insertBefore\"><input name=\"replaceChild\"><input name=\"outerHTML\">"
           "<input name=\"getAttribute\"></form></body></html>";
}

// An export's text as a reader has it: a web archive's quoted-printable markup decoded
// (RFC 2045, section 6.7), an HTML file as it is.
std::string ExportText(const std::string& file)
{
    const std::string text = ReadFile(file);
    if (file.size() < 4 || file.substr(file.size() - 4) != ".mht")
        return text;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=' && text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else if (text[i] == '=' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every file under the folder that holds the text.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && ReadFile(e.path().string()).find(text) != std::string::npos)
            found.push_back(e.path().string());
    return found;
}

} // namespace

TEST_F(HostileLetter, TheLetterStaysWithWhatWasTypedAndReadsBackWhole)
{
    const std::string web = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/";
    struct Letter {
        const char* name;
        std::string html;
        // What the user does with the letter; the page acts alone without it.
        std::function<void(HostileLetter&)> act;
        bool asksToNavigate;
    };
    const auto click = [](HostileLetter& t) { t.ClickOn("go"); };
    const std::vector<Letter> letters = {
        {"refresh to a local file",
         "<html><head><meta http-equiv=\"refresh\" content=\"1; url=" + Url(secret) + "\"></head><body>" + kFirstLine +
             "<p>" + kLetterText + "</p></body></html>",
         nullptr, true},
        {"refresh without a URL",
         "<html><head><meta http-equiv=\"refresh\" content=\"1\"></head><body>" + kFirstLine + "<p>" + kLetterText +
             "</p></body></html>",
         nullptr, true},
        {"form to a local file",
         "<body>" + kFirstLine + "<p>" + kLetterText + "</p><form action=\"" + Url(secret) +
             "\"><input name=\"q\" value=\"x\"><button id=\"go\" type=\"submit\">Send</button></form></body>",
         click, true},
        {"form to a web address",
         "<body>" + kFirstLine + "<p>" + kLetterText + "</p><form action=\"" + web +
             "\" method=\"post\"><button id=\"go\" type=\"submit\">Send</button></form></body>",
         click, true},
        // A document that is only shown follows its links on a click.
        {"link",
         "<body>" + kFirstLine + "<p>" + kLetterText + "</p><p><a id=\"go\" href=\"" + Url(secret) +
             "\">link</a></p></body>",
         [](HostileLetter& t) {
             t.form.WebBrowser1->SetDesignMode("Off");
             t.ClickOn("go");
         },
         true},
        {"names of our scripts' state and of the DOM's accessors", NamesOfOurReads(), nullptr, false},
        {"names of what the letter is walked with", NamesOfThePageWalk(), nullptr, false},
        {"frames, objects and embeds of local files",
         "<body>" + kFirstLine + "<p>" + kLetterText + "</p><iframe src=\"" + Url(secret) +
             "\"></iframe><object data=\"" + Url(secret) + "\"></object><embed src=\"" + Url(secret) +
             "\"><script src=\"" + Url(secret) + "\"></script></body>",
         nullptr, false},
    };
    int n = 0;
    for (const Way& way : Ways()) {
        for (const Letter& letter : letters) {
            SCOPED_TRACE(std::string(way.name) + ": " + letter.name);
            way.open(*this, letter.html);
            const std::string typed = "typed" + std::to_string(++n);
            ASSERT_TRUE(TypeIntoEditor(form, typed)) << form.DocumentHtml();
            const int refused = form.WebBrowser1->RefusedNavigations();
            if (letter.act)
                letter.act(*this);
            if (letter.asksToNavigate) {
                EXPECT_TRUE(WaitUntil([&] { return form.WebBrowser1->RefusedNavigations() > refused; }, 30000));
            }

            // The document is the one the program loaded, as the browser shows it and as the run
            // takes it in either form.
            // What the browser shows takes in the frames too.
            const std::string shown = form.WebBrowser1->ShownText();
            EXPECT_NE(shown.find(kLetterText), std::string::npos) << shown;
            EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
            for (const std::string& taken : {form.DocumentHtml(), form.DocumentText()}) {
                EXPECT_NE(taken.find(kLetterText), std::string::npos) << taken;
                EXPECT_NE(taken.find(typed), std::string::npos) << taken;
                EXPECT_EQ(taken.find(kSecret), std::string::npos) << taken;
            }
            EXPECT_EQ(form.WebBrowser1->Charset().find("[object"), std::string::npos);
            if (!letter.act) {
                EXPECT_EQ(form.WebBrowser1->DesignMode(), "On");
            }
        }
    }
}

TEST_F(HostileLetter, LocalFilesBeyondItsPicturesAndStylesReachNeitherTheEditorNorAnExport)
{
    const std::string html =
        "<html><head><link rel=\"stylesheet\" href=\"style.css\"><link rel=\"stylesheet\" href=\"fake.txt\">"
        "<link rel=\"icon\" href=\"secret.txt\"></head>"
        "<body background=\"secret.txt\"><p>" +
        kLetterText + "</p><img id=\"pic\" src=\"pic.png\"><img id=\"fake\" src=\"fake.png\"><img src=\"" +
        Url(secret) +
        "\"><input type=\"image\" src=\"secret.txt\"><table background=\"fake.png\"><tr><td>cell</td></tr></table>"
        "<iframe src=\"secret.txt\"></iframe><iframe src=\"" +
        Url(secret) + "\"></iframe><object data=\"secret.txt\"></object><embed src=\"" + Url(secret) +
        "\"><object data=\"pic.png\" type=\"image/png\"></object><video src=\"secret.txt\"></video>"
        "<script src=\"secret.txt\"></script><blockquote cite=\"secret.txt\">quoted</blockquote>"
        "</body></html>";
    Dialogs().AnswerFiles({WriteFile(dir, "letter.html", html)});
    form.N11Click();

    // The letter's own picture and stylesheet show; the text under a picture's name does not.
    EXPECT_GT(form.WebBrowser1->RunScript(QStringLiteral("document.getElementById('pic').naturalWidth")).toInt(), 0);
    EXPECT_EQ(form.WebBrowser1->RunScript(QStringLiteral("document.getElementById('fake').naturalWidth")).toInt(), 0);
    EXPECT_EQ(form.WebBrowser1->RunScript(QStringLiteral("getComputedStyle(document.body).backgroundColor")).toString(),
              QStringLiteral("rgb(1, 2, 3)"));
    EXPECT_EQ(form.WebBrowser1->ShownText().find(kSecret), std::string::npos) << form.WebBrowser1->ShownText();

    const std::string out = dir + "/out";
    fs::create_directory(out);
    // Every form of the export: a web archive, a page with its folder, the page alone.
    Dialogs().AnswerFiles({out + "/letter.mht"}, 1);
    form.N12Click();
    Dialogs().AnswerFiles({out + "/whole.html"}, 2);
    form.N12Click();
    Dialogs().AnswerFiles({out + "/only.htm"}, 3);
    form.N12Click();
    ASSERT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;

    const std::vector<std::string> leaked = FilesHolding(out, kSecret);
    EXPECT_TRUE(leaked.empty()) << leaked.front();
    // What the letter is made of is in every form: its picture (a file of the folder, Base64 in
    // the others) and its stylesheet's rule, written into the page.
    const std::string pictureBytes = ReadFile(picture);
    EXPECT_EQ(FilesHolding(out + "/whole_files", pictureBytes).size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(out + "/whole_files"), fs::directory_iterator()), 1);
    const std::string base64 = QByteArray::fromStdString(pictureBytes).toBase64().toStdString().substr(0, 60);
    for (const char* name : {"letter.mht", "whole.html", "only.htm"}) {
        const std::string written = ExportText(out + "/" + name);
        EXPECT_NE(written.find("rgb(1, 2, 3)"), std::string::npos) << name;
        if (std::string(name) != "whole.html") {
            EXPECT_NE(written.find(base64), std::string::npos) << name;
        }
    }

    // The document is as it was before the export.
    EXPECT_TRUE(Script("document.querySelector('script').getAttribute('src') == 'secret.txt'"
                       " && document.getElementById('fake').getAttribute('src') == 'fake.png'"
                       " && document.body.getAttribute('background') == 'secret.txt'"));
    EXPECT_NE(form.DocumentHtml().find(kLetterText), std::string::npos);
}

// The exports walk the letter as the run does: a letter whose names stand in for what that walk
// reads is written whole in every form.
TEST_F(HostileLetter, ALetterNamedLikeWhatReadsItExportsWhole)
{
    const std::string out = dir + "/out";
    fs::create_directory(out);
    int n = 0;
    for (const std::string& html : {NamesOfOurReads(), NamesOfThePageWalk()}) {
        Dialogs().AnswerFiles({WriteFile(dir, "names.html", html)});
        form.N11Click();
        for (const int filterIndex : {1, 2, 3}) {
            const std::string file = out + "/export" + std::to_string(++n) + (filterIndex == 1 ? ".mht" : ".html");
            SCOPED_TRACE(file);
            Dialogs().Reset();
            Dialogs().AnswerFiles({file}, filterIndex);
            form.N12Click();
            ASSERT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;
            const std::string written = ExportText(file);
            EXPECT_NE(written.find(kLetterText), std::string::npos) << written;
            EXPECT_NE(written.find("name=\"getAttribute\""), std::string::npos) << written;
        }
    }
}

// A web archive of a few hundred bytes whose page names one part both as a picture and as a
// stylesheet (by a link or by an @import), which the browser would never finish loading: it
// shows, and its letter and its exports carry what it carries, whatever the part and wherever it
// says it stands.
TEST_F(HostileLetter, AnArchiveNamingOnePartAsAPictureAndAsAStylesheetShows)
{
    const std::string gif = ReadFile(DataPath("letters/gold-2x3.gif"));
    const std::string css = "p { color: rgb(200, 0, 0) }";
    const std::string out = dir + "/out";
    fs::create_directory(out);
    int n = 0;
    for (const bool picture : {true, false}) {
        const std::string extension = picture ? ".gif" : ".css";
        const std::pair<std::string, std::string> places[] = {
            {"http://example.invalid/page.html", "http://example.invalid/p" + extension},
            {"file://" + dir + "/page.html", "file://" + dir + "/p" + extension},
            {"file://" + dir + "/page.html", "file:///proc/self/environ"},
        };
        for (const auto& [pageLocation, url] : places)
            for (const bool imported : {false, true}) {
                SCOPED_TRACE(url + (imported ? " imported" : " linked"));
                const std::string sheet = imported ? "<style>@import url(\"" + url + "\");</style>"
                                                   : "<link rel=\"stylesheet\" href=\"" + url + "\">";
                const std::string page = "<html><head></head><body><p>" + kLetterText + "</p><img src=\"" + url +
                                         "\">" + sheet + "</body></html>";
                const std::string part =
                    picture
                        ? "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\nContent-Location: " + url +
                              "\r\n\r\n" + QByteArray::fromStdString(gif).toBase64().toStdString()
                        : "Content-Type: text/css\r\nContent-Location: " + url + "\r\n\r\n" + css;
                const std::string archive =
                    "From: <Saved by Blink>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/related; type=\"text/html\"; boundary=\"b\"\r\n\r\n"
                    "--b\r\nContent-Type: text/html\r\nContent-Location: " +
                    pageLocation + "\r\n\r\n" + page + "\r\n--b\r\n" + part + "\r\n--b--\r\n";
                Dialogs().Reset();
                Dialogs().AnswerFiles({WriteFile(dir, "small.mht", archive)});
                form.N11Click();
                ASSERT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;
                EXPECT_NE(form.WebBrowser1->ShownText().find(kLetterText), std::string::npos);
                const TForm1::TLetter sent = form.TakeLetter(true);
                EXPECT_NE(sent.text.find(kLetterText), std::string::npos);
                if (picture) {
                    ASSERT_EQ(sent.pictures.size(), 1u);
                    EXPECT_TRUE(*sent.pictures[0].bytes == gif);
                }
                // A linked stylesheet goes into the letter; an imported one stays an @import, of
                // the location the editor shows it from.
                const bool sheetInLetter = !picture && !imported;
                if (sheetInLetter) {
                    EXPECT_NE(sent.text.find(css), std::string::npos) << sent.text;
                }
                if (!imported) {
                    EXPECT_EQ(sent.text.find("korvata-stylesheet"), std::string::npos) << sent.text;
                }
                for (const int filterIndex : {1, 2, 3}) {
                    const std::string file =
                        out + "/export" + std::to_string(++n) + (filterIndex == 1 ? ".mht" : ".html");
                    Dialogs().AnswerFiles({file}, filterIndex);
                    form.N12Click();
                    ASSERT_TRUE(Dialogs().boxes.empty()) << Dialogs().boxes.front().text;
                    const std::string written = ExportText(file);
                    EXPECT_NE(written.find(kLetterText), std::string::npos);
                    if (!imported) {
                        EXPECT_EQ(written.find("korvata-stylesheet"), std::string::npos) << written;
                    }
                }
            }
    }
}
