// The main window frame: what start-up leaves, the attachment list with its hint, the report's
// commands and the About box.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "UiTestSupport.h"
#include "Unit1.h"

using namespace kvtest;

namespace {
std::string Hint(int lines, long long bytes)
{
    return Ansi(u8"Всего пунктов: ") + std::to_string(lines) + Ansi(u8" Общий размер: ") + std::to_string(bytes) +
           Ansi(u8" Байт");
}

class MainFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dialogs().Reset();
        dir = TempDir();
    }
    void TearDown() override
    {
        kvtest::MainWindow().N23Click();
        Dialogs().Reset();
    }
    TForm1& form = kvtest::MainWindow();
    std::string dir;
};
} // namespace

TEST_F(MainFrame, StartUpLeavesTheBlankEditableLetterAndTheCharsetLine)
{
    const StartupState& s = Startup();
    EXPECT_EQ(s.report, std::vector<std::string>{Ansi(u8"> Кодировка: windows-1251")});
    EXPECT_TRUE(s.boxes.empty()) << "no warning for the blank document";
    EXPECT_EQ(s.statusPanel1, Ansi(u8" Готово"));
    EXPECT_EQ(s.attachmentHint, Hint(0, 0));
    EXPECT_EQ(s.designMode, "On");
    EXPECT_NE(s.htmlAfterTyping.find(s.typedText), std::string::npos) << s.htmlAfterTyping;
    // The bar waits hidden over status panel 0.
    EXPECT_TRUE(s.progressBarHidden);
    EXPECT_EQ(s.progressBar.top(), s.statusBar.top() + 4);
    EXPECT_EQ(s.progressBar.width(), 199);
    EXPECT_EQ(s.progressBar.height(), s.statusBar.height() - 3);
}

TEST_F(MainFrame, FrameCarriesTheCaptionsAndCommands)
{
    EXPECT_EQ(form.Caption(), "Korvata v1.7");
    EXPECT_EQ(form.GroupBox3->title(), kv::ui::ToQ(Ansi(u8"Текст сообщения")));
    EXPECT_EQ(form.GroupBox7->title(), kv::ui::ToQ(Ansi(u8"Присоединяемые файлы")));
    EXPECT_EQ(form.GroupBox5->title(), kv::ui::ToQ(Ansi(u8"Отчет")));
    EXPECT_EQ(form.ToolButton1->Hint(), Ansi(u8"Настройки"));
    EXPECT_EQ(form.ToolButton4->Hint(), Ansi(u8"Отсылка письма"));
    EXPECT_EQ(form.ToolButton5->Hint(), Ansi(u8"Остановка рассылки"));
    EXPECT_EQ(form.ToolButton4->MenuItem(), form.N28);
    EXPECT_EQ(form.ToolButton5->MenuItem(), form.N29);
    EXPECT_EQ(form.ToolButton1->MenuItem(), form.N25);
    EXPECT_EQ(form.N12->Caption(), Ansi(u8"Эспорт"));
    EXPECT_EQ(form.ListBox2->palette().color(QPalette::Base), QColor(Qt::black));
    EXPECT_EQ(form.ListBox2->palette().color(QPalette::Text), QColor(0, 255, 0));
    EXPECT_EQ(form.size().width(), 672);
    EXPECT_EQ(form.Client()->parentWidget(), &form);
}

TEST_F(MainFrame, AttachmentHintCountsLinesAndBytes)
{
    const std::string a = WriteFile(dir, "b-first.bin", std::string(100, 'x'));
    const std::string b = WriteFile(dir, "a-second.bin", std::string(250, 'y'));
    Dialogs().AnswerFiles({a, b});
    form.N19Click();
    ASSERT_EQ(Dialogs().fileRequests.size(), 1u);
    EXPECT_EQ(Dialogs().fileRequests[0].filter, Ansi(u8"Все файлы (*.*)|*.*"));
    EXPECT_TRUE(Dialogs().fileRequests[0].allowMultiSelect);
    EXPECT_EQ(form.ListBox1->Hint(), Hint(2, 350));
    EXPECT_EQ(form.ListBox1->Item(0), b) << "the list keeps itself sorted";

    Dialogs().AnswerFiles({a});
    form.N13Click();
    EXPECT_EQ(form.ListBox1->Hint(), Hint(3, 450));

    // A cancelled dialog still refreshes the hint: a deleted file keeps its line, not its size.
    ::unlink(b.c_str());
    Dialogs().AnswerCancel();
    form.N19Click();
    EXPECT_EQ(form.ListBox1->Hint(), Hint(3, 200));
}

TEST_F(MainFrame, RemovingAttachments)
{
    const std::string a = WriteFile(dir, "a.bin", std::string(10, 'x'));
    const std::string b = WriteFile(dir, "b.bin", std::string(20, 'x'));
    Dialogs().AnswerFiles({a, b});
    form.N19Click();

    form.ListBox1->SetItemIndex(-1);
    form.ListBox1->SetHint("untouched");
    form.N20Click();
    EXPECT_EQ(form.ListBox1->Count(), 2);
    EXPECT_EQ(form.ListBox1->Hint(), "untouched") << "nothing selected changes nothing";

    form.ListBox1->SetItemIndex(0);
    form.N24Click();
    EXPECT_EQ(form.ListBox1->Count(), 1);
    EXPECT_EQ(form.ListBox1->Hint(), Hint(1, 20));
    EXPECT_EQ(form.ListBox1->ItemIndex(), -1);
    form.N20Click();
    EXPECT_EQ(form.ListBox1->Count(), 1) << "the next line is not selected by the deletion";

    form.N31Click();
    EXPECT_EQ(form.ListBox1->Count(), 0);
    EXPECT_EQ(form.ListBox1->Hint(), Hint(0, 0));
}

TEST_F(MainFrame, FileSizeOfWhatCannotBeReadAddsNothing)
{
    EXPECT_EQ(TForm1::FileSizeOf(dir + "/missing"), 0);
    EXPECT_EQ(TForm1::FileSizeOf(WriteFile(dir, "seven", "1234567")), 7);
    // A named pipe must neither block the window nor count.
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(TForm1::FileSizeOf(fifo), 0);
    // Neither is a file to send: the command refuses both with one box.
    Dialogs().AnswerFiles({fifo, dir});
    form.N19Click();
    EXPECT_EQ(form.ListBox1->Hint(), Hint(0, 0));
    EXPECT_EQ(Dialogs().boxes.size(), 1u);
}

TEST_F(MainFrame, ReportSaveAndClear)
{
    form.ListBox2->Clear();
    const std::string empty = dir + "/empty.txt";
    Dialogs().AnswerFiles({empty});
    form.N1Click();
    ASSERT_FALSE(Dialogs().fileRequests.empty());
    EXPECT_FALSE(Dialogs().fileRequests[0].fileMustExist) << "a new report file must be possible";
    EXPECT_TRUE(Dialogs().fileRequests[0].save);
    EXPECT_EQ(ReadFile(empty), "");

    form.ListBox2->Add(Ansi(u8"> Кодировка: windows-1251"));
    form.ListBox2->Add(">");
    const std::string two = dir + "/two.txt";
    Dialogs().AnswerFiles({two});
    form.N1Click();
    EXPECT_EQ(ReadFile(two), Utf8(u8"> Кодировка: windows-1251\r\n>\r\n")) << "the saved report is UTF-8";

    // A file that cannot be created: the platform's file error in the error box, report kept.
    Dialogs().AnswerFiles({dir + "/no/such/dir/r.txt"});
    form.N1->Click();
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].kind, kv::ui::TMsgKind::mkError);
    EXPECT_NE(Dialogs().boxes[0].text.find("r.txt"), std::string::npos);
    EXPECT_EQ(form.ListBox2->Count(), 2);

    form.N3Click();
    EXPECT_EQ(form.ListBox2->Count(), 0);
}

TEST_F(MainFrame, TaskBarTitleStandsInForTheCaptionWhileSet)
{
    kv::ui::Application()->SetTitle(Ansi(u8"Отсылка 1/3"));
    EXPECT_EQ(form.windowTitle(), kv::ui::ToQ(Ansi(u8"Отсылка 1/3")));
    EXPECT_EQ(form.Caption(), "Korvata v1.7");
    kv::ui::Application()->SetTitle("");
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Korvata v1.7"));
    EXPECT_FALSE(kv::ui::Application()->IsMinimized());
}

TEST_F(MainFrame, AboutBox)
{
    form.N6Click();
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].kind, kv::ui::TMsgKind::mkInformation);
    EXPECT_EQ(Dialogs().boxes[0].text.rfind("Korvata v1.7", 0), 0u);
    EXPECT_NE(Dialogs().boxes[0].text.find("\n"), std::string::npos);
}
