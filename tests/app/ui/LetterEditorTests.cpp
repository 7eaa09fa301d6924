// The letter editor: loading, importing, clearing, saving and exporting the letter, the
// character-set check and the two forms in which the mailing run takes the letter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QWebEnginePage>

#include "KvSysUtils.h"
#include "KvSystem.h"
#include "UiTestSupport.h"
#include "Unit1.h"

using namespace kvtest;

namespace {

std::string Lower(std::string s)
{
    // Each byte goes through unsigned char before std::tolower, because a plain char above 127
    // (any cp1251 letter) is negative, and std::tolower is undefined for negative values other
    // than EOF.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class LetterEditor : public ::testing::Test {
protected:
    // Clears the scripted dialog answers and recorded boxes so that each test starts with none,
    // and gives the test a folder for the files it writes.
    void SetUp() override
    {
        Dialogs().Reset();
        dir = TempDir();
    }
    // Resets the dialogs again so that answers a test scripted but never used do not reach the
    // next test.
    void TearDown() override { Dialogs().Reset(); }

    // Imports a file as the user would through "Импорт".
    void Import(const std::string& path)
    {
        // The scripted answer has to be queued before N11Click, which asks the dialog for a file
        // while it runs.
        Dialogs().AnswerFiles({path});
        form.N11Click();
    }
    // Copies the report list (ListBox2) line by line, in order, so a test can compare the whole
    // report with one vector.
    std::vector<std::string> Report() const
    {
        std::vector<std::string> r;
        for (int i = 0; i < form.ListBox2->Count(); ++i)
            r.push_back(form.ListBox2->Item(i));
        return r;
    }

    // The fixture holds a reference, not a window of its own, so tests that count report lines
    // clear ListBox2 first and tests that change the status panel put it back.
    TForm1& form = kvtest::MainWindow();
    std::string dir;
};

const std::string kCharsetLine1251 = Ansi(u8"> Кодировка: windows-1251");
const std::string kUtfWarning = Ansi(u8"Данная версия программы не поддерживает кодировку UTF !");

} // namespace

bool kvtest::TypeIntoEditor(TForm1& form, const std::string& text)
{
    // Typing only reaches the page once the browser is in design mode, so a page that never enters
    // it fails here instead of later.
    if (!WaitUntil([&] { return form.WebBrowser1->DesignMode() == "On"; }))
        return false;
    QApplication::setActiveWindow(&form);
    // Input is sent to the view's focus proxy when there is one, since that is the widget that
    // takes keys; otherwise it goes to the view itself.
    QWidget* target = form.WebBrowser1->focusProxy() ? form.WebBrowser1->focusProxy() : form.WebBrowser1;
    target->setFocus();
    // A click near the top-left corner puts the caret inside the page before typing, and Pump(100)
    // lets that click be handled first.
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    Pump(100);
    TypeText(target, kv::ui::ToQ(text));
    // The result is true only once the typed text appears in the document, so a lost keystroke or
    // a read-only page gives false.
    return WaitUntil([&] { return form.DocumentText().find(text) != std::string::npos; });
}

TEST_F(LetterEditor, HtmlAndTextOfALetter)
{
    // The imported page has title, head and body, but the markup the form gives back must keep the
    // head and body and drop the html element itself; Lower makes that check blind to case.
    Import(WriteFile(dir, "hi.html", "<html><head><title>T</title></head><body>Hi</body></html>"));
    const std::string html = form.DocumentHtml();
    EXPECT_NE(html.find("<head>"), std::string::npos) << html;
    EXPECT_NE(html.find("<body>Hi</body>"), std::string::npos) << html;
    EXPECT_EQ(Lower(html).find("<html"), std::string::npos) << html;
    EXPECT_EQ(Lower(html).find("</html>"), std::string::npos) << html;
    EXPECT_EQ(form.DocumentText(), "Hi");
    ASSERT_EQ(Report().size(), 1u);
    // Whatever charset is found, a load leaves exactly one report line that begins with the
    // charset prefix, no message box, a ready status and a hidden progress bar.
    EXPECT_EQ(Report()[0].rfind(Ansi(u8"> Кодировка: "), 0), 0u);
    EXPECT_TRUE(Dialogs().boxes.empty());
    EXPECT_EQ(form.StatusBar1->PanelText(1), Ansi(u8" Готово"));
    EXPECT_TRUE(form.ProgressBar1->isHidden());
    EXPECT_TRUE(WaitUntil([&] { return form.WebBrowser1->DesignMode() == "On"; })) << "a loaded letter is edited";
}

TEST_F(LetterEditor, Cp1251TextAndCharactersItLacks)
{
    // cp1251 bytes in a file without a declaration: the default encoding reads them.
    Import(WriteFile(dir, "ru.htm", Ansi(u8"<body>Здравствуйте</body>")));
    EXPECT_EQ(form.DocumentText(), Ansi(u8"Здравствуйте"));
    // Characters outside cp1251 come out as "?".
    Import(WriteFile(dir, "u.html", "<meta charset=\"utf-8\"><body>\xe2\x82\xac\xe4\xb8\xad</body>"));
    EXPECT_EQ(form.DocumentText(), "\x88?");
}

TEST_F(LetterEditor, Utf8DocumentGivesTheLineAndTheWarning)
{
    // Both spellings of the declaration must be recognised, and the dialogs are reset inside the
    // loop so that each pass counts only its own box.
    for (const char* decl : {"UTF-8", "utf-8"}) {
        Dialogs().Reset();
        Import(WriteFile(dir, "utf.html",
                         std::string("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=") +
                             decl + "\"></head><body>\xd0\x9f\xd1\x80\xd0\xb8</body></html>"));
        EXPECT_EQ(Report(), std::vector<std::string>{Ansi(u8"> Кодировка: UTF-8")});
        ASSERT_EQ(Dialogs().boxes.size(), 1u) << decl;
        EXPECT_EQ(Dialogs().boxes[0].text, kUtfWarning);
        EXPECT_EQ(Dialogs().boxes[0].kind, kv::ui::TMsgKind::mkInformation);
        // The UTF warning is informational: the page stays loaded and its text reads back in
        // cp1251.
        EXPECT_EQ(form.DocumentText(), Ansi(u8"При")) << "the load is not undone";
    }
}

TEST_F(LetterEditor, AFileTheBrowserCannotShowEndsTheWait)
{
    Import(
        WriteFile(dir, "archive.zip", std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + std::string(64, '\0')));
    // Even for a file the browser cannot show, the charset check still runs and the status returns
    // to ready.
    ASSERT_EQ(Report().size(), 1u);
    EXPECT_EQ(Report()[0].rfind(Ansi(u8"> Кодировка: "), 0), 0u);
    EXPECT_EQ(form.StatusBar1->PanelText(1), Ansi(u8" Готово"));
    Import(dir + "/missing.html");
    EXPECT_EQ(form.StatusBar1->PanelText(1), Ansi(u8" Готово")) << "a failed load ends the wait too";
}

TEST_F(LetterEditor, ReadyStateFollowsTheLoad)
{
    const std::string page = WriteFile(dir, "r.html", "<body>ready</body>");
    form.WebBrowser1->Navigate(page);
    // Navigate does not wait, so the state is still rsLoading right after it and reaches
    // rsComplete only later.
    EXPECT_EQ(form.WebBrowser1->ReadyState(), kv::ui::TKvWebBrowser::rsLoading) << "Navigate returns at once";
    EXPECT_TRUE(WaitUntil([&] { return form.WebBrowser1->ReadyState() == kv::ui::TKvWebBrowser::rsComplete; }));
    EXPECT_EQ(form.DocumentText(), "ready");

    // A stopped load ends as well.
    form.WebBrowser1->Navigate(page);
    // Per the test's comment, N15Click stops the load, and the state must still reach rsComplete.
    form.N15Click();
    EXPECT_TRUE(WaitUntil([&] { return form.WebBrowser1->ReadyState() == kv::ui::TKvWebBrowser::rsComplete; }));
}

TEST_F(LetterEditor, PageScriptsNeverRun)
{
    Import(WriteFile(dir, "s.html",
                     "<body>Hi<script>document.body.innerHTML = 'pwned'; document.title = 'x';</script></body>"));
    // The script would replace the body text; "Hi" surviving shows it never ran.
    EXPECT_EQ(form.DocumentText(), "Hi");
}

TEST_F(LetterEditor, LoadAndItsCancel)
{
    // The report is seeded with "old" so that the single line expected after the cancel proves the
    // report was replaced, not appended to.
    form.ListBox2->Clear();
    form.ListBox2->Add("old");
    Dialogs().AnswerCancel();
    form.N8Click();
    ASSERT_EQ(Dialogs().fileRequests.size(), 1u);
    EXPECT_EQ(Dialogs().fileRequests[0].filter, Ansi(u8"Текстовые документы (*.txt)|*.txt"));
    EXPECT_EQ(Report().size(), 1u);
    EXPECT_EQ(Report()[0].rfind(Ansi(u8"> Кодировка: "), 0), 0u) << "a cancelled load still checks";
    EXPECT_TRUE(form.ProgressBar1->isHidden());
    EXPECT_EQ(form.StatusBar1->PanelText(1), Ansi(u8" Готово"));

    // The file has CRLF line ends and cp1251 text; the first line must appear in the document and
    // the report must be exactly the windows-1251 charset line.
    Dialogs().AnswerFiles({WriteFile(dir, "letter.txt", Ansi(u8"Строка один\r\nline two\r\n"))});
    form.N8Click();
    EXPECT_NE(form.DocumentText().find(Ansi(u8"Строка один")), std::string::npos) << form.DocumentText();
    EXPECT_EQ(Report(), std::vector<std::string>{kCharsetLine1251});
}

TEST_F(LetterEditor, ImportCancelledChangesNothing)
{
    form.ListBox2->Clear();
    form.ListBox2->Add("kept");
    form.StatusBar1->SetPanelText(1, "kept");
    Dialogs().AnswerCancel();
    form.N11Click();
    ASSERT_EQ(Dialogs().fileRequests.size(), 1u);
    // Import offers the Qt-form filter (entries joined by ";;"), while load and save offer the
    // "name|pattern" form checked in the other tests.
    EXPECT_EQ(Dialogs().fileRequests[0].qtFilter,
              Ansi(u8"RTF, HTML, HTM, MHT (*.txt *.rtf *.html *.htm *.mht);;Все файлы (*)"));
    EXPECT_EQ(Report(), std::vector<std::string>{"kept"});
    EXPECT_EQ(form.StatusBar1->PanelText(1), "kept");
    // The status text is put back because the form outlives this test and later tests expect the
    // ready text there.
    form.StatusBar1->SetPanelText(1, Ansi(u8" Готово"));
}

TEST_F(LetterEditor, ClearGivesAnEmptyPageToWriteOn)
{
    Import(WriteFile(dir, "x.html", "<body>something</body>"));
    form.ListBox2->Add("kept");
    // N22Click gives an empty, editable page in windows-1251 and leaves the report alone.
    form.N22Click();
    EXPECT_EQ(form.DocumentText(), "");
    EXPECT_TRUE(WaitUntil([&] { return form.WebBrowser1->DesignMode() == "On"; }));
    EXPECT_EQ(form.WebBrowser1->Charset(), "windows-1251");
    EXPECT_EQ(Report().back(), "kept") << "clearing does not touch the report";
}

TEST_F(LetterEditor, RtfExtensionInAnyCaseGoesThroughTheConverter)
{
    // Plain text under an RTF name gets the converter's fixed-pitch form; the same text as .txt
    // is opened by the browser itself.
    Import(WriteFile(dir, "plain.RTF", "a\r\nb\r\n"));
    EXPECT_NE(Lower(form.DocumentHtml()).find("courier"), std::string::npos) << form.DocumentHtml();
    EXPECT_EQ(Report(), std::vector<std::string>{kCharsetLine1251});
    // A name made of the extension alone still goes through the converter.
    Import(WriteFile(dir, ".rtf", "{\\rtf1\\ansi Hi\\par}"));
    EXPECT_NE(form.DocumentText().find("Hi"), std::string::npos) << form.DocumentHtml();
    Import(WriteFile(dir, "plain.txt", "a\r\nb\r\n"));
    EXPECT_EQ(Lower(form.DocumentHtml()).find("courier"), std::string::npos) << form.DocumentHtml();

    // An unreadable RTF file: the platform's file error, in the error box.
    Dialogs().Reset();
    Dialogs().AnswerFiles({dir + "/gone.rtf"});
    // Here the menu item's own Click is used instead of calling the handler directly; the missing
    // file must end in an error box.
    form.N11->Click();
    ASSERT_FALSE(Dialogs().boxes.empty());
    EXPECT_EQ(Dialogs().boxes.back().kind, kv::ui::TMsgKind::mkError);
}

TEST_F(LetterEditor, BuffersWithoutADeclarationAreCp1251)
{
    form.WebBrowser1->LoadFromBytes("<body>plain</body>");
    EXPECT_EQ(form.WebBrowser1->Charset(), "windows-1251");
    form.WebBrowser1->LoadFromBytes("<meta charset=\"utf-8\"><body>\xd0\x9f</body>");
    EXPECT_EQ(form.WebBrowser1->Charset(), "UTF-8");
    // DocumentText returns cp1251 even for a page declared UTF-8, hence the comparison with Ansi.
    EXPECT_EQ(form.DocumentText(), Ansi(u8"П"));
}

TEST_F(LetterEditor, LargeBufferLoadsThroughATemporaryFile)
{
    // The program's temporary directory is the test's folder, so the file seen there is this
    // load's: it is there while the browser loads it and gone once the load is over.
    const char* old = std::getenv("TMPDIR");
    // The old value is copied before setenv, since the pointer from getenv may be invalidated by a
    // later setenv.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    const QDir folder(QString::fromStdString(dir));
    const QStringList pattern{QStringLiteral("korvata-letter-*.htm")};
    QStringList whileLoading;
    // Lists the matching temporary files at the moment the load starts.
    const QMetaObject::Connection seen = QObject::connect(form.WebBrowser1->page(), &QWebEnginePage::loadStarted, [&] {
        whileLoading = folder.entryList(pattern, QDir::Files);
    });
    std::string body(1536 * 1024, 'x');
    form.WebBrowser1->LoadFromBytes("<html><body>" + body + "</body></html>");
    // The handler captures locals by reference, so it is disconnected before they go out of scope
    // and before any later load could run it.
    QObject::disconnect(seen);
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(form.DocumentText().size(), body.size());
    EXPECT_EQ(form.WebBrowser1->Charset(), "windows-1251");
    // Exactly one matching file existed while loading, and none is left afterwards.
    EXPECT_EQ(whileLoading.size(), 1) << whileLoading.join(u' ').toStdString();
    const QStringList left = folder.entryList(pattern, QDir::Files);
    EXPECT_TRUE(left.isEmpty()) << left.join(u' ').toStdString();
}

TEST_F(LetterEditor, SaveWritesThePlainTextLines)
{
    Import(WriteFile(dir, "p.html", Ansi(u8"<body><p>Первая</p><p>second</p></body>")));
    const std::string out = dir + "/letter.txt";
    Dialogs().AnswerFiles({out});
    form.N9Click();
    EXPECT_EQ(Dialogs().fileRequests.back().filter, Ansi(u8"Текстовые документы (*.txt)|*.txt|Все файлы (*.*)|*.*"));
    // Paragraphs come out as lines separated by an empty line, each ending in CRLF, and the file
    // is UTF-8, not cp1251.
    EXPECT_EQ(ReadFile(out), Utf8(u8"Первая\r\n\r\nsecond\r\n")) << "a text file for the user is UTF-8";
}

TEST_F(LetterEditor, ExportKeepsTheEditsAndSwallowsACancel)
{
    // The page is cleared, put into design mode and edited by a script, so the export has to carry
    // edits the file never had.
    form.N22Click();
    form.WebBrowser1->SetDesignMode("On");
    form.WebBrowser1->RunScript(QStringLiteral("document.body.innerHTML = '<b>edited</b>'; true;"));

    form.ListBox2->Clear();
    Dialogs().AnswerCancel();
    // A cancelled export shows no box, yet the report is still rewritten to the charset line.
    form.N12Click();
    EXPECT_TRUE(Dialogs().boxes.empty());
    EXPECT_EQ(Report(), std::vector<std::string>{kCharsetLine1251});

    const std::string single = dir + "/single.htm";
    // The second argument goes with the chosen file type: with 3 the file written holds the edit
    // as markup, with 1 it is a multipart/related archive.
    Dialogs().AnswerFiles({single}, 3);
    form.N12Click();
    EXPECT_NE(ReadFile(single).find("<b>edited</b>"), std::string::npos) << ReadFile(single);

    const std::string mht = dir + "/archive.mht";
    Dialogs().AnswerFiles({mht}, 1);
    form.N12Click();
    const std::string archive = ReadFile(mht);
    EXPECT_NE(archive.find("multipart/related"), std::string::npos) << archive.substr(0, 300);
    EXPECT_NE(archive.find("edited"), std::string::npos);
}

TEST_F(LetterEditor, BrowserProgressMovesOnlyAHiddenBar)
{
    form.ProgressBar1->SetMax(10);
    form.ProgressBar1->SetPosition(3);
    form.ProgressBar1->show();
    // While the bar is shown, browser progress leaves its max and position untouched (10 and 3);
    // once hidden, the same call sets them to 100 and 50.
    form.WebBrowser1ProgressChange(50, 100);
    EXPECT_EQ(form.ProgressBar1->Max(), 10);
    EXPECT_EQ(form.ProgressBar1->Position(), 3);
    form.ProgressBar1->hide();
    form.WebBrowser1ProgressChange(50, 100);
    EXPECT_EQ(form.ProgressBar1->Max(), 100);
    EXPECT_EQ(form.ProgressBar1->Position(), 50);
}

TEST_F(LetterEditor, RefreshReplacesTheReportByTheCharsetLine)
{
    form.N22Click();
    form.ListBox2->Add("extra");
    // N17Click replaces the whole report, dropping "extra", with the single charset line.
    form.N17Click();
    EXPECT_EQ(Report(), std::vector<std::string>{kCharsetLine1251});
    EXPECT_TRUE(form.ProgressBar1->isHidden());
}

TEST_F(LetterEditor, EveryNewLetterTakesTypedText)
{
    struct Case {
        const char* command;
        std::function<void()> run;
    };
    // The cases run in order on the same form, so each starts from the letter the previous one
    // left, including text already typed.
    const Case cases[] = {
        {"load",
         [&] {
             Dialogs().AnswerFiles({WriteFile(dir, "l.txt", "loaded\r\n")});
             form.N8Click();
         }},
        {"import HTML", [&] { Import(WriteFile(dir, "i.html", "<body><p>imported</p></body>")); }},
        {"import RTF",
         [&] { Import(WriteFile(dir, "i.rtf", "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 rich\\par}")); }},
        {"import plain RTF", [&] { Import(WriteFile(dir, "p.rtf", "plain")); }},
        {"clear", [&] { form.N22Click(); }},
        {"clear twice",
         [&] {
             form.N22Click();
             form.N22Click();
         }},
    };
    for (const Case& c : cases) {
        c.run();
        const std::string typed = Ansi(u8"Набрано ") + c.command;
        EXPECT_TRUE(TypeIntoEditor(form, typed)) << c.command << ": " << form.DocumentHtml();
    }
}

TEST_F(LetterEditor, ImportedRichTextKeepsItsFormatting)
{
    // The browser's own reading of the converted letter: what it cannot parse it drops.
    Import(std::string(KV_TEST_DATA_DIR) + "/rtf/styles.rtf");
    // Finds the first span whose text contains the word and returns its computed property, or an
    // empty string if no span matches; %1 and %2 are filled by arg.
    const auto style = [&](const char* word, const char* property) {
        return form.WebBrowser1
            ->RunScript(QStringLiteral("(function(){ for (const s of document.querySelectorAll('span'))"
                                       " if (s.textContent.indexOf('%1') >= 0) return getComputedStyle(s).%2;"
                                       " return ''; })()")
                            .arg(QLatin1String(word), QLatin1String(property)))
            .toString()
            .toStdString();
    };
    EXPECT_EQ(style("bold", "fontWeight"), "700");
    EXPECT_EQ(style("plain", "fontWeight"), "400");
    EXPECT_EQ(style("red", "fontStyle"), "italic");
    EXPECT_EQ(style("red", "color"), "rgb(255, 0, 0)");
    EXPECT_EQ(style("blue", "color"), "rgb(0, 0, 255)");
    EXPECT_NE(style("blue", "textDecorationLine").find("line-through"), std::string::npos);
    // CSS counts 96 px to 72 pt, so 10 pt is 10 × 96 / 72 ≈ 13.3333 px and 12 pt is exactly 16 px.
    EXPECT_EQ(style("plain", "fontSize"), "13.3333px") << "10 pt";
    EXPECT_EQ(style("big", "fontSize"), "16px") << "12 pt";
    EXPECT_EQ(style("plain", "fontFamily"), "Arial");

    // A centred paragraph after a list stands outside the list.
    Import(std::string(KV_TEST_DATA_DIR) + "/rtf/list-then-centre.rtf");
    // Returns "none" when no centred div exists; otherwise whether it sits outside every li,
    // joined by a colon to its text.
    const QVariant centred = form.WebBrowser1->RunScript(
        QStringLiteral("(function(){ var d = document.querySelector('div[align=center]');"
                       " return d ? (d.closest('li') === null) + ':' + d.textContent : 'none'; })()"));
    EXPECT_EQ(centred.toString().toStdString(), "true:centre");
    const QVariant items =
        form.WebBrowser1->RunScript(QStringLiteral("(function(){ var r = []; for (const li of "
                                                   "document.querySelectorAll('li')) r.push(li.textContent);"
                                                   " return r.join('|'); })()"));
    // The list must hold exactly the two items, with the centred paragraph in neither.
    EXPECT_EQ(items.toString().toStdString(), "one|two");
}

TEST_F(LetterEditor, ImportedRichTextKeepsItsPageColour)
{
    // The letter is the page the document was written on: its colour is the body's, in the editor
    // and in the markup the run sends.
    Import(std::string(KV_TEST_DATA_DIR) + "/rtf/lo-page-colour.rtf");
    EXPECT_EQ(form.WebBrowser1->RunScript(QStringLiteral("getComputedStyle(document.body).backgroundColor"))
                  .toString()
                  .toStdString(),
              "rgb(255, 244, 214)");
    const std::string html = form.DocumentHtml();
    // #FFF4D6 is the same colour as the computed rgb(255, 244, 214): FF = 255, F4 = 244, D6 = 214.
    EXPECT_NE(html.find("<body style=\"background-color:#FFF4D6;\">"), std::string::npos) << html;

    Import(WriteFile(dir, "white.rtf",
                     "{\\rtf1\\ansi{\\*\\background{\\shp{\\*\\shpinst{\\sp{\\sn fillColor}"
                     "{\\sv 14087423}}}}}Hi\\par}"));
    // A fully transparent computed colour means the body was given no background at all.
    EXPECT_EQ(form.WebBrowser1->RunScript(QStringLiteral("getComputedStyle(document.body).backgroundColor"))
                  .toString()
                  .toStdString(),
              "rgba(0, 0, 0, 0)")
        << "a background the document does not show";
}

TEST_F(LetterEditor, MarkupBetweenMarkerBytesInPlainTextStaysText)
{
    Import(WriteFile(dir, "evil.rtf", "a\x01<img src=x onerror=alert(1)><b>bold</b>\x01z"));
    // The markup between the \x01 bytes must create no img or b element and must stay in the text
    // character for character.
    EXPECT_EQ(form.WebBrowser1->RunScript(QStringLiteral("document.querySelectorAll('img, b').length")).toInt(), 0);
    EXPECT_NE(form.DocumentText().find("<img src=x onerror=alert(1)>"), std::string::npos) << form.DocumentText();
}
