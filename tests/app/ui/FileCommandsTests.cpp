// The main window's file commands as a Russian Linux desktop meets them: Cyrillic file and folder
// names, letters written by other editors in UTF-8, files for the user written in UTF-8, and the
// export that either writes its file or says why it could not.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "KvSysUtils.h"
#include "KvSystem.h"
#include "UiTestSupport.h"
#include "Unit1.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Source literals are UTF-8; the program's text is their cp1251 form.
std::string Cp(const std::string& utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

size_t Occurrences(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

class FileCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dialogs().Reset();
        root = TempDir();
        systemDir = root + "/Мои документы/Рассылка декабрь";
        fs::create_directories(systemDir);
        dir = Cp(systemDir);
    }
    void TearDown() override
    {
        form.N23Click();
        form.N22Click();
        Dialogs().Reset();
        fs::remove_all(root);
    }

    // A file as another program leaves it: the name in UTF-8 on disk. Returns the program's name.
    std::string Put(const std::string& utf8Name, const std::string& bytes) const
    {
        std::ofstream(systemDir + "/" + utf8Name, std::ios::binary) << bytes;
        return dir + "/" + Cp(utf8Name);
    }
    std::string Got(const std::string& utf8Name) const { return ReadFile(systemDir + "/" + utf8Name); }
    bool Exists(const std::string& utf8Name) const { return fs::exists(systemDir + "/" + utf8Name); }

    // Runs a command as its menu item does, so an error ends in the error box.
    void Run(kv::ui::TMenuItem* item, std::vector<std::string> files, int filterIndex = 1)
    {
        Dialogs().AnswerFiles(std::move(files), filterIndex);
        item->Click();
    }
    std::vector<ShownBox> ErrorBoxes() const { return Dialogs().ErrorBoxes(); }
    void Letter(const QString& html)
    {
        form.N22Click();
        form.WebBrowser1->RunScript(QStringLiteral("document.body.innerHTML = '%1'; true;").arg(html));
    }

    TForm1& form = kvtest::MainWindow();
    std::string root, systemDir, dir;
};

const std::string kGreeting = "Здравствуйте, Анна Смирнова!";

} // namespace

TEST_F(FileCommands, EveryCommandWorksUnderCyrillicNames)
{
    struct Case {
        const char* command;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"attach, and the size hint counts the files",
         [&] {
             Run(form.N19,
                 {Put("Прайс-лист декабрь.pdf", std::string(100, 'x')), Put("Счёт №5.pdf", std::string(250, 'y'))});
             EXPECT_EQ(form.ListBox1->Hint(), Ansi(u8"Всего пунктов: 2 Общий размер: 350 Байт"));
         }},
        {"import RTF",
         [&] {
             Run(form.N11, {Put("Приглашение.rtf", "{\\rtf1\\ansi\\ansicpg1251 {\\b " + Cp(kGreeting) + "}\\par}")});
             EXPECT_NE(form.DocumentText().find(Cp(kGreeting)), std::string::npos) << form.DocumentHtml();
         }},
        {"import HTML",
         [&] {
             Run(form.N11, {Put("Письмо.html", "<meta charset=\"windows-1251\"><body><p>" + Cp(kGreeting) + "</p>")});
             EXPECT_NE(form.DocumentText().find(Cp(kGreeting)), std::string::npos) << form.DocumentHtml();
         }},
        {"import plain text in UTF-8",
         [&] {
             Run(form.N11, {Put("Текст.txt", kGreeting + "\n")});
             EXPECT_EQ(form.DocumentText(), Cp(kGreeting) + "\n");
         }},
        {"import plain text in UTF-8 with signs cp1251 lacks: they show and go into the letter",
         [&] {
             Run(form.N11, {Put("Цены.txt", "\n" + kGreeting + " 1 500 ₽ → ✓ <b>&amp;\n")});
             EXPECT_EQ(form.DocumentText(), Cp("\n" + kGreeting + " 1 500 ? ? ? <b>&amp;\n"));
             EXPECT_NE(form.DocumentHtml().find(Cp(kGreeting) + " 1 500 &#8381; &#8594; &#10003; &lt;b&gt;&amp;amp;"),
                       std::string::npos)
                 << form.DocumentHtml();
             EXPECT_EQ(form.ListBox2->Lines()[0], Cp("> Кодировка: windows-1251"));
             EXPECT_TRUE(Dialogs().boxes.empty()) << "the page is the program's own, in windows-1251";
         }},
        {"load a letter in UTF-8, as Linux editors write it",
         [&] {
             Run(form.N8, {Put("Письмо.txt", kGreeting + "\nВторая строка\n")});
             EXPECT_EQ(form.DocumentText(), Cp(kGreeting + "\nВторая строка\n"));
         }},
        {"load a letter in UTF-8 with a byte-order mark",
         [&] {
             Run(form.N8, {Put("С меткой.txt", "\xEF\xBB\xBF" + kGreeting + "\n")});
             EXPECT_EQ(form.DocumentText(), Cp(kGreeting) + "\n");
         }},
        {"load a letter the program saved in cp1251 before",
         [&] {
             Run(form.N8, {Put("Старое письмо.txt", Cp(kGreeting + "\r\nВторая строка\r\n"))});
             EXPECT_EQ(form.DocumentText(), Cp(kGreeting + "\nВторая строка\n"));
         }},
        {"save the letter as text, in UTF-8",
         [&] {
             Letter(QStringLiteral(u"<p>Здравствуйте, Анна Смирнова!</p><p>Вторая</p>"));
             Run(form.N9, {dir + "/" + Cp("Копия письма.txt")});
             EXPECT_EQ(Got("Копия письма.txt"), kGreeting + "\r\n\r\nВторая\r\n");
         }},
        {"save the report, in UTF-8",
         [&] {
             form.ListBox2->Clear();
             form.ListBox2->Add(Cp("> Кодировка: windows-1251"));
             Run(form.N1, {dir + "/" + Cp("Отчёт.txt")});
             EXPECT_EQ(Got("Отчёт.txt"), "> Кодировка: windows-1251\r\n");
         }},
        {"export as a web archive",
         [&] {
             Letter(QStringLiteral(u"<b>Привет</b>"));
             Run(form.N12, {dir + "/" + Cp("Архив.mht")}, 1);
             EXPECT_NE(Got("Архив.mht").find("multipart/related"), std::string::npos);
         }},
        {"export as a complete page",
         [&] {
             Letter(QStringLiteral(u"<b>Привет</b>"));
             Run(form.N12, {dir + "/" + Cp("Страница.html")}, 2);
             EXPECT_NE(Lower(Got("Страница.html")).find("<b>"), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Dialogs().Reset();
        c.run();
        EXPECT_TRUE(ErrorBoxes().empty()) << ErrorBoxes().front().text;
        EXPECT_EQ(Dialogs().fileRequests.size(), 1u);
    }
}

TEST_F(FileCommands, HtmlOnlyExportDeclaresTheCharsetOfItsBytes)
{
    // The page's own declaration says UTF-8; the file is written in windows-1251, and says so.
    Run(form.N11, {Put("Чужое.html", "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
                                     "</head><body><b>Привет</b></body>")});
    Run(form.N12, {dir + "/" + Cp("Только HTML.html")}, 3);
    const std::string ansi = Got("Только HTML.html");
    EXPECT_EQ(Occurrences(Lower(ansi), "charset"), 1u) << ansi;
    EXPECT_NE(ansi.find("<meta charset=\"windows-1251\">"), std::string::npos) << ansi;
    EXPECT_NE(ansi.find(Cp("<b>Привет</b>")), std::string::npos) << ansi;

    // A page with characters that windows-1251 lacks goes out whole, in windows-1251, those
    // characters as references.
    Letter(QStringLiteral(u"Привет, 日本"));
    Run(form.N12, {dir + "/" + Cp("Юникод.htm")}, 3);
    const std::string referenced = Got("Юникод.htm");
    EXPECT_EQ(Occurrences(Lower(referenced), "charset"), 1u) << referenced;
    EXPECT_NE(referenced.find("<meta charset=\"windows-1251\">"), std::string::npos) << referenced;
    EXPECT_NE(referenced.find(Cp("Привет, ") + "&#26085;&#26412;"), std::string::npos) << referenced;
    EXPECT_TRUE(ErrorBoxes().empty());
}

TEST_F(FileCommands, ExportTypeDecidesTheFormAndAddsTheMissingExtension)
{
    Letter(QStringLiteral(u"<b>Привет</b>"));
    struct Case {
        int filterIndex;
        const char* typed;
        const char* written;
        const char* mark; // what only that form holds
    } cases[] = {
        {3, "Только HTML", "Только HTML.html", "<meta charset=\"windows-1251\">"},
        {2, "Полная страница", "Полная страница.html", "<b>"},
        {1, "Архив", "Архив.mht", "multipart/related"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Run(form.N12, {dir + "/" + Cp(c.typed)}, c.filterIndex);
        ASSERT_TRUE(Exists(c.written));
        EXPECT_FALSE(Exists(c.typed));
        const std::string bytes = Got(c.written);
        EXPECT_NE(Lower(bytes).find(c.mark), std::string::npos) << bytes.substr(0, 300);
        EXPECT_EQ(bytes.find("multipart/related") != std::string::npos, c.filterIndex == 1) << "the form is the type's";
    }
    EXPECT_TRUE(ErrorBoxes().empty());
}

TEST_F(FileCommands, ExportThatCannotWriteSaysSo)
{
    Letter(QStringLiteral(u"<b>Привет</b>"));
    const std::string notAFolder = Put("Письмо.txt", "x");
    struct Case {
        const char* what;
        std::string file;
        int filterIndex;
    } cases[] = {
        {"a folder that does not exist, HTML only", dir + Cp("/Нет такой папки/Выгрузка.html"), 3},
        {"a folder that does not exist, web archive", dir + Cp("/Нет такой папки/Выгрузка.mht"), 1},
        {"a file in place of the folder, complete page", notAFolder + Cp("/Выгрузка.html"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dialogs().Reset();
        form.ListBox2->Clear();
        Run(form.N12, {c.file}, c.filterIndex);
        ASSERT_EQ(ErrorBoxes().size(), 1u);
        EXPECT_EQ(ErrorBoxes()[0].text.rfind(Ansi(u8"Не удалось записать файл \"") + c.file + "\". ", 0), 0u)
            << ErrorBoxes()[0].text;
        EXPECT_EQ(form.ListBox2->Count(), 1) << "the character-set check still ran";
    }
    EXPECT_FALSE(fs::exists(systemDir + "/Нет такой папки"));
}

// A letter the editor cannot read back (its page's process is gone) would be written as an empty
// page: no form writes anything, and each says why.
TEST_F(FileCommands, ExportOfALetterThatCannotBeReadSaysSo)
{
    Letter(QStringLiteral(u"<b>Привет</b>"));
    ASSERT_TRUE(EndLetterRenderer(form));
    for (const int filterIndex : {1, 2, 3}) {
        SCOPED_TRACE(filterIndex);
        Dialogs().Reset();
        const std::string file = dir + Cp("/Выгрузка") + (filterIndex == 1 ? ".mht" : ".html");
        Run(form.N12, {file}, filterIndex);
        ASSERT_EQ(ErrorBoxes().size(), 1u);
        EXPECT_EQ(ErrorBoxes()[0].text, Ansi(u8"Не удалось прочитать письмо из редактора."));
        EXPECT_EQ(std::distance(fs::directory_iterator(systemDir), fs::directory_iterator()), 0)
            << "nothing is written, no temporary file is left";
    }
}

TEST_F(FileCommands, FilesThatCannotBeReadLeaveTheLetterAsItWas)
{
    Letter(QStringLiteral(u"Было"));
    for (kv::ui::TMenuItem* item : {form.N8, form.N11}) {
        Dialogs().Reset();
        Run(item, {dir + Cp("/Пропавшее.txt")});
        ASSERT_EQ(ErrorBoxes().size(), 1u);
        EXPECT_EQ(ErrorBoxes()[0].text,
                  "Cannot open file \"" + dir + Cp("/Пропавшее.txt") + "\". " + kv::sys::SystemErrorText(ENOENT))
            << "the name as the user knows it";
        EXPECT_EQ(form.DocumentText(), Cp("Было"));
        EXPECT_TRUE(form.ProgressBar1->isHidden());
    }
}

TEST_F(FileCommands, NamesThatCp1251CannotHoldAreRefusedAloud)
{
    const std::string kept = Put("Прайс.pdf", "12345");
    kv::ui::TFileDialogResult answer;
    answer.accepted = true;
    answer.files = {kept};
    answer.refused = {systemDir + "/日本 отчёт.pdf"};
    Dialogs().fileAnswers.push_back(answer);
    form.N19->Click();
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    const std::string& text = Dialogs().boxes[0].text;
    EXPECT_NE(text.find(dir + Cp("/?? отчёт.pdf")), std::string::npos) << text;
    EXPECT_NE(text.find("windows-1251"), std::string::npos) << text;
    EXPECT_EQ(form.ListBox1->Count(), 1) << "the file that can be named is still added";
    EXPECT_EQ(form.ListBox1->Item(0), kept);

    // Nothing left to work on: the command ends as after a cancel.
    answer.files.clear();
    Dialogs().boxes.clear();
    Dialogs().fileAnswers.push_back(answer);
    form.N9->Click();
    EXPECT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(systemDir), fs::directory_iterator()), 1) << "nothing was written";
}

TEST_F(FileCommands, LongUtf8LetterLoadsWholeInCp1251)
{
    // Past what the browser takes in one piece: the text goes through a temporary file.
    std::string line = kGreeting + "\n";
    std::string text;
    while (text.size() <= kv::ui::TKvWebBrowser::kDirectLoadLimit * 2)
        text += line;
    Run(form.N8, {Put("Длинное письмо.txt", text)});
    EXPECT_EQ(form.DocumentText(), Cp(text));
    EXPECT_EQ(form.WebBrowser1->Charset(), "windows-1251");
}
