// The settings window: what it reads from the settings file when created and writes when
// destroyed, the recipient list and its file, and the reset. Each test makes its own window over
// a settings directory emptied first; the main window of the process lends dialogs and commands.
#include <gtest/gtest.h>

#include <QStyle>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "KvIniFile.h"
#include "KvSecretStore.h"
#include "KvSystem.h"
#include "SpecUtils.h"
#include "UiTestSupport.h"
#include "Unit1.h"
#include "Unit2.h"

using namespace kvtest;

namespace {

// Keeps what the input box was asked, then answers as the scripted dialogs do.
class PromptRecorder : public kv::ui::TDialogService {
public:
    explicit PromptRecorder(kv::ui::TDialogService& next) : next_(next) {}
    int MessageBox(QWidget* owner, const std::string& text, const std::string& caption, kv::ui::TMsgKind kind) override
    {
        return next_.MessageBox(owner, text, caption, kind);
    }
    bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value) override
    {
        asked.push_back({caption, prompt, value});
        return next_.InputQuery(caption, prompt, value);
    }
    kv::ui::TFileDialogResult FileDialog(QWidget* owner, const kv::ui::TFileDialogRequest& request) override
    {
        return next_.FileDialog(owner, request);
    }
    struct Asked {
        std::string caption, prompt, value;
    };
    std::vector<Asked> asked;

private:
    kv::ui::TDialogService& next_;
};

std::string Q(const QString& s)
{
    return kv::ui::FromQ(s);
}

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dialogs().Reset();
        // The settings file and the key live in the test process's own configuration directory.
        ASSERT_EQ(std::string(kv::WindowsDirectory()).rfind(std::getenv("XDG_CONFIG_HOME"), 0), 0u);
        iniName = TForm2::SettingsFileName();
        Forget();
        dir = TempDir();
    }
    void TearDown() override
    {
        Dialogs().Reset();
        Forget();
    }
    void Forget()
    {
        ::unlink(iniName.c_str());
        ::rmdir(iniName.c_str());
        ::unlink((kv::WindowsDirectory() + "/secret.key").c_str());
    }
    // Created as the program block creates it: the create handler reads the file.
    static std::unique_ptr<TForm2> Create()
    {
        auto form = std::make_unique<TForm2>();
        form->DoCreate();
        return form;
    }
    // Destroyed as at program end: the destroy handler writes the file.
    static void Destroy(std::unique_ptr<TForm2>& form)
    {
        form->DoDestroy();
        form.reset();
    }
    std::string Stored(const char* key) const { return kv::TIniFile(iniName).ReadString("OPTIONS", key, "<absent>"); }
    void Store(std::initializer_list<std::pair<const char*, std::string>> values) const
    {
        kv::TIniFile ini(iniName);
        for (const auto& [key, value] : values)
            ini.WriteString("OPTIONS", key, value);
    }
    static std::vector<std::string> Entries(const TForm2& f)
    {
        std::vector<std::string> out;
        for (int i = 0; i < f.CheckListBox1->Count(); ++i)
            out.push_back(f.CheckListBox1->Item(i) + (f.CheckListBox1->Checked(i) ? "+" : ""));
        return out;
    }
    static std::string Count(int n) { return Ansi(u8"Всего пунктов: ") + std::to_string(n); }

    std::string iniName, dir;
};

} // namespace

TEST_F(SettingsWindow, FirstStartShowsInitialValuesAndExitWritesEveryKey)
{
    auto f = Create();
    EXPECT_EQ(f->Caption(), Ansi(u8"Настройки"));
    EXPECT_EQ(Q(f->GroupBox1->title()), Ansi(u8"         Автор письма  "));
    EXPECT_EQ(Q(f->GroupBox2->title()), Ansi(u8"         SMTP cервер  "));
    EXPECT_EQ(Q(f->GroupBox4->title()), Ansi(u8"            Получатели письма  "));
    EXPECT_EQ(f->LabeledEdit6->LabelCaption(), Ansi(u8"            Тема письма (не обязательно):"));
    EXPECT_EQ(f->LabeledEdit8->LabelCaption(), Ansi(u8"Время ожидания ответа:"));
    EXPECT_EQ(Q(f->CheckBox1->text()), Ansi(u8"Авторизация"));
    EXPECT_EQ(Q(f->BitBtn15->text()), Ansi(u8"Сбросить"));
    EXPECT_EQ(f->BitBtn1->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(f->LabeledEdit5->Edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(f->LabeledEdit10->Edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(f->LabeledEdit5->Edit()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter), '*');
    // The designed size, grown by the factors that fit the controls to the font in use.
    EXPECT_EQ(f->size(), QSize(int(std::lround(664 * f->FitScaleX())), int(std::lround(487 * f->FitScaleY()))));
    EXPECT_EQ(f->menuWidget(), nullptr);

    EXPECT_EQ(f->LabeledEdit3->Text(), TForm2::InitialSmtpServer);
    EXPECT_EQ(f->LabeledEdit7->Text(), "25");
    EXPECT_EQ(f->LabeledEdit8->Text(), "6000");
    for (auto* e :
         {f->LabeledEdit1, f->LabeledEdit2, f->LabeledEdit6, f->LabeledEdit4, f->LabeledEdit5, f->LabeledEdit10})
        EXPECT_EQ(e->Text(), "");
    EXPECT_FALSE(f->CheckBox1->Checked());
    EXPECT_FALSE(f->CheckBox2->Checked());
    EXPECT_FALSE(f->LabeledEdit4->isEnabled());
    EXPECT_FALSE(f->LabeledEdit10->isEnabled());
    EXPECT_EQ(Q(f->Label1->text()), Count(0));
    EXPECT_NE(::access(iniName.c_str(), F_OK), 0) << "reading made no file";

    Destroy(f);
    TStringList keys;
    kv::TIniFile(iniName).ReadSection("OPTIONS", keys);
    EXPECT_EQ(keys.Text(), "Auth\r\nSaveAsHTML\r\n4\r\n5\r\n8\r\n9\r\n10\r\n11\r\n16\r\n17\r\n18\r\nTCOUNT\r\n");
    EXPECT_EQ(Stored("TCOUNT"), "0");
    EXPECT_EQ(Stored("8"), kv::EncodeSetting(TForm2::InitialSmtpServer));
    EXPECT_EQ(Stored("17"), "");
}

TEST_F(SettingsWindow, SettingsComeBackWithoutCheckMarksAndThePasswordNeverInTheClear)
{
    const std::string password = Ansi(u8"Секрет-42");
    auto f = Create();
    f->LabeledEdit1->SetText("ivan@mail.example");
    f->LabeledEdit2->SetText(Ansi(u8"Иван Петров"));
    f->LabeledEdit3->SetText("relay.example");
    f->LabeledEdit7->SetText("587");
    f->LabeledEdit8->SetText("1500");
    f->LabeledEdit6->SetText(Ansi(u8"Новости [май]"));
    f->CheckBox1->SetChecked(true);
    f->CheckBox2->SetChecked(true);
    f->LabeledEdit4->SetText("ivan");
    f->LabeledEdit5->SetText(password);
    f->LabeledEdit10->SetText(password + "x");
    for (const char* e : {"a@b.cc[Anna]", "bad entry", "c@d.ee"})
        f->CheckListBox1->Add(e);
    f->CheckListBox1->SetChecked(0, true);
    f->CheckListBox1->SetChecked(2, true);
    Destroy(f);

    const std::string file = ReadFile(iniName);
    for (const std::string& p : {password, password + "x"}) {
        EXPECT_EQ(file.find(p), std::string::npos);
        EXPECT_EQ(file.find(kv::EncodeSetting(p)), std::string::npos);
    }
    EXPECT_TRUE(kv::TKvSecretStore::IsProtected(Stored("17")));
    EXPECT_TRUE(kv::TKvSecretStore::IsProtected(Stored("18")));
    EXPECT_EQ(Stored("Auth"), "1");
    EXPECT_EQ(Stored("SaveAsHTML"), "1");
    EXPECT_EQ(Stored("TCOUNT"), "3");
    EXPECT_EQ(kv::DecodeSetting(Stored("T0")), "a@b.cc[Anna]");

    f = Create();
    EXPECT_EQ(f->LabeledEdit1->Text(), "ivan@mail.example");
    EXPECT_EQ(f->LabeledEdit2->Text(), Ansi(u8"Иван Петров"));
    EXPECT_EQ(f->LabeledEdit3->Text(), "relay.example"); // the stored server wins over the guess
    EXPECT_EQ(f->LabeledEdit7->Text(), "587");
    EXPECT_EQ(f->LabeledEdit8->Text(), "1500");
    EXPECT_EQ(f->LabeledEdit6->Text(), Ansi(u8"Новости [май]"));
    EXPECT_EQ(f->LabeledEdit4->Text(), "ivan"); // the stored login too
    EXPECT_EQ(f->LabeledEdit5->Text(), password);
    EXPECT_EQ(f->LabeledEdit10->Text(), password + "x");
    EXPECT_TRUE(f->CheckBox1->Checked());
    EXPECT_TRUE(f->LabeledEdit5->isEnabled());
    EXPECT_TRUE(f->CheckBox2->Checked());
    EXPECT_EQ(Entries(*f), (std::vector<std::string>{"a@b.cc[Anna]", "bad entry", "c@d.ee"}));
    EXPECT_EQ(Q(f->Label1->text()), Count(3));
    f.reset();
}

TEST_F(SettingsWindow, StoredValuesAsOlderOrForeignFilesHoldThem)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::string>> values;
        std::string server, login, password;
    } cases[] = {
        {"address without a stored server", {{"4", kv::EncodeSetting("a@b.cc")}}, "", "", ""},
        {"password in the codec form", {{"17", kv::EncodeSetting("old secret")}}, "", "", "old secret"},
        {"protected value under another key",
         {{"17", std::string(kv::TKvSecretStore::ProtectedPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
         "",
         "",
         ""},
        {"codec text cut at a foreign character",
         {{"8", kv::EncodeSetting("smtp.x.ru") + "!" + kv::EncodeSetting("zz")}},
         "smtp.x.ru",
         "",
         ""},
        {"auth not a number, count absent", {{"Auth", "yes"}, {"T0", kv::EncodeSetting("lost@x.ru")}}, "", "", ""},
    };
    for (const Case& c : cases) {
        Forget();
        {
            kv::TIniFile ini(iniName);
            for (const auto& [key, value] : c.values)
                ini.WriteString("OPTIONS", key, value);
        }
        auto f = Create();
        EXPECT_EQ(f->LabeledEdit3->Text(), c.server) << c.what;
        EXPECT_EQ(f->LabeledEdit4->Text(), c.login) << c.what;
        EXPECT_EQ(f->LabeledEdit5->Text(), c.password) << c.what;
        EXPECT_EQ(f->LabeledEdit7->Text(), "") << c.what; // an absent key empties the field
        EXPECT_FALSE(f->CheckBox1->Checked()) << c.what;
        EXPECT_FALSE(f->LabeledEdit4->isEnabled()) << c.what;
        EXPECT_EQ(f->CheckListBox1->Count(), 0) << c.what;
    }
}

TEST_F(SettingsWindow, TypingTheAddressFillsLoginAndServer)
{
    auto f = Create();
    const std::string address = "me@mail.example";
    for (size_t n = 1; n <= address.size(); ++n) {
        f->LabeledEdit1->SetText(address.substr(0, n));
        EXPECT_EQ(f->LabeledEdit4->Text(), address.substr(0, n));
        EXPECT_EQ(f->LabeledEdit3->Text(), n <= 2 ? "" : "smtp." + address.substr(3, n - 3));
    }
    f->CheckBox1->SetChecked(true);
    EXPECT_TRUE(f->LabeledEdit4->isEnabled() && f->LabeledEdit5->isEnabled() && f->LabeledEdit10->isEnabled());
    f->CheckBox1->SetChecked(false);
    EXPECT_FALSE(f->LabeledEdit4->isEnabled() || f->LabeledEdit5->isEnabled() || f->LabeledEdit10->isEnabled());
}

TEST_F(SettingsWindow, ShorterListRemovesTheEntriesBeyondTheCountFromTheFile)
{
    Store({{"TCOUNT", "5"},
           {"T0", kv::EncodeSetting("a@x.ru")},
           {"T1", kv::EncodeSetting("b@x.ru")},
           {"T2", kv::EncodeSetting("c@x.ru")},
           {"T3", kv::EncodeSetting("d@x.ru")},
           {"T4", kv::EncodeSetting("e@x.ru")},
           // Left by a still longer list, in another spelling, and keys that are no entry keys.
           {"t17", kv::EncodeSetting("q@x.ru")},
           {"T99999999999999999999", kv::EncodeSetting("r@x.ru")},
           {"T03", "kept"},
           {"Tx", "kept"}});
    auto f = Create();
    ASSERT_EQ(f->CheckListBox1->Count(), 5);
    f->CheckListBox1->SetItemIndex(1);
    f->BitBtn6->Click();
    f->CheckListBox1->SetItemIndex(3);
    f->BitBtn6->Click();
    EXPECT_EQ(Q(f->Label1->text()), Count(3));
    Destroy(f);
    EXPECT_EQ(Stored("TCOUNT"), "3");
    EXPECT_EQ(kv::DecodeSetting(Stored("T2")), "d@x.ru");
    for (const char* key : {"T3", "T4", "T17", "T99999999999999999999"})
        EXPECT_EQ(Stored(key), "<absent>") << key;
    const std::string file = ReadFile(iniName);
    for (const char* address : {"b@x.ru", "e@x.ru", "q@x.ru", "r@x.ru"})
        EXPECT_EQ(file.find(kv::EncodeSetting(address)), std::string::npos) << address << " stayed on disk";
    EXPECT_EQ(Stored("T03"), "kept");
    EXPECT_EQ(Stored("Tx"), "kept");
    f = Create();
    EXPECT_EQ(Entries(*f), (std::vector<std::string>{"a@x.ru", "c@x.ru", "d@x.ru"}));

    // An emptied list leaves no entry key at all.
    f->BitBtn7->Click();
    Destroy(f);
    EXPECT_EQ(Stored("TCOUNT"), "0");
    EXPECT_EQ(Stored("T0"), "<absent>");
}

TEST_F(SettingsWindow, CountDecidesHowManyEntriesAreReadButNoMoreThanTheFileHolds)
{
    Store({{"TCOUNT", "3"}, {"T0", kv::EncodeSetting("a@x.ru")}, {"T2", kv::EncodeSetting("c@x.ru")}});
    auto f = Create();
    EXPECT_EQ(Entries(*f), (std::vector<std::string>{"a@x.ru", "", "c@x.ru"})); // an absent key is an empty entry
    f.reset();
    Store({{"TCOUNT", "2000000000"}});
    f = Create();
    EXPECT_LE(f->CheckListBox1->Count(), 3);
    EXPECT_EQ(f->CheckListBox1->Item(0), "a@x.ru");
}

TEST_F(SettingsWindow, ListButtonsAddDeleteCheckAndClear)
{
    auto f = Create();
    Dialogs().inputAnswers = {{true, "no-at-sign"}, {true, ""}, {false, "x@y"}, {true, "x@y"}, {true, "b@c.de[Bob]"}};
    auto recorder = std::make_unique<PromptRecorder>(Dialogs());
    PromptRecorder* asked = recorder.get();
    auto scripted = kv::ui::SetDialogService(std::move(recorder));
    for (int i = 0; i < 5; ++i)
        f->BitBtn5->Click();
    ASSERT_EQ(asked->asked.size(), 5u);
    const PromptRecorder::Asked first = asked->asked[0];
    kv::ui::SetDialogService(std::move(scripted));
    EXPECT_EQ(first.caption, Ansi(u8" Введите правильный E-Mail"));
    EXPECT_EQ(first.prompt.rfind(Ansi(u8"Образец: "), 0), 0u);
    EXPECT_NE(first.prompt.find(Ansi(u8"@")), std::string::npos);
    EXPECT_NE(first.prompt.find(Ansi(u8"[YourOrCompanyName] (имя/компанию указывать не обязательно)")),
              std::string::npos);
    EXPECT_EQ(first.value, "");
    EXPECT_EQ(Entries(*f), (std::vector<std::string>{"x@y", "b@c.de[Bob]"})); // the syntax is checked later
    EXPECT_EQ(Q(f->Label1->text()), Count(2));
    EXPECT_TRUE(Dialogs().boxes.empty());

    f->CheckListBox1->SetItemIndex(-1);
    f->BitBtn6->Click();
    EXPECT_EQ(f->CheckListBox1->Count(), 2);

    f->BitBtn8->Click();
    EXPECT_EQ(Entries(*f), (std::vector<std::string>{"x@y+", "b@c.de[Bob]+"}));
    f->BitBtn9->Click();
    EXPECT_EQ(Entries(*f), (std::vector<std::string>{"x@y", "b@c.de[Bob]"}));

    f->CheckListBox1->SetItemIndex(0);
    f->BitBtn6->Click();
    EXPECT_EQ(Entries(*f), std::vector<std::string>{"b@c.de[Bob]"});
    f->BitBtn7->Click();
    EXPECT_EQ(f->CheckListBox1->Count(), 0);
    EXPECT_EQ(Q(f->Label1->text()), Count(0));
}

// A long list is checked and unchecked while the windows go on answering (window messages run
// during the walk, not only after it), and it comes back whole after exit and start.
TEST_F(SettingsWindow, LongListIsWorkedThroughWhileTheWindowsAnswer)
{
    constexpr int kEntries = 20000;
    auto f = Create();
    for (int i = 0; i < kEntries; ++i)
        f->CheckListBox1->Add(std::string("r").append(std::to_string(i)).append("@example.org"));
    const auto checked = [&] {
        int n = 0;
        for (int i = 0; i < f->CheckListBox1->Count(); ++i)
            n += f->CheckListBox1->Checked(i) ? 1 : 0;
        return n;
    };
    for (const bool on : {true, false}) {
        int whenAnswered = -1;
        QTimer::singleShot(0, f.get(), [&] { whenAnswered = checked(); });
        (on ? f->BitBtn8 : f->BitBtn9)->Click();
        EXPECT_EQ(checked(), on ? kEntries : 0);
        EXPECT_GE(whenAnswered, 0) << "no window message ran during the walk";
        EXPECT_NE(whenAnswered, on ? kEntries : 0) << "window messages ran only after the walk";
    }
    Destroy(f);
    f = Create();
    ASSERT_EQ(f->CheckListBox1->Count(), kEntries);
    EXPECT_EQ(f->CheckListBox1->Item(kEntries - 1), "r19999@example.org");
}

TEST_F(SettingsWindow, RecipientFileOpenReplacesAndSaveWritesLines)
{
    auto f = Create();
    f->CheckListBox1->Add("old@x.ru");
    f->CheckListBox1->SetChecked(0, true);
    const std::string list = WriteFile(dir, "list.txt", "a@b.cc[\xc8\xe2\xe0\xed]\r\nb@c.de\n\nc@d.ef\rlast@x.ru");
    Dialogs().AnswerFiles({list});
    f->BitBtn3->Click();
    ASSERT_EQ(Dialogs().fileRequests.size(), 1u);
    EXPECT_EQ(Dialogs().fileRequests[0].filter, Ansi(u8"Все файлы (*.*)|*.*"));
    EXPECT_FALSE(Dialogs().fileRequests[0].save);
    EXPECT_EQ(Entries(*f), (std::vector<std::string>{"a@b.cc[\xc8\xe2\xe0\xed]", "b@c.de", "", "c@d.ef", "last@x.ru"}));
    EXPECT_EQ(Q(f->Label1->text()), Count(5));

    f->CheckListBox1->Delete(4);
    Dialogs().AnswerCancel();
    f->BitBtn3->Click(); // a cancel still refreshes the count
    EXPECT_EQ(Q(f->Label1->text()), Count(4));

    const std::string saved = dir + "/saved.txt";
    Dialogs().AnswerFiles({saved});
    f->BitBtn4->Click();
    EXPECT_TRUE(Dialogs().fileRequests.back().save);
    EXPECT_EQ(ReadFile(saved), Utf8(u8"a@b.cc[Иван]\r\nb@c.de\r\n\r\nc@d.ef\r\n")) << "the saved list is UTF-8";
    EXPECT_TRUE(Dialogs().boxes.empty());

    // Files that cannot be read or written end in the error box and leave the list as it was.
    Dialogs().AnswerFiles({dir + "/missing.txt"});
    f->BitBtn3->Click();
    Dialogs().AnswerFiles({dir + "/no-such-dir/out.txt"});
    f->BitBtn4->Click();
    ASSERT_EQ(Dialogs().boxes.size(), 2u);
    for (const ShownBox& b : Dialogs().boxes) {
        EXPECT_EQ(b.kind, kv::ui::TMsgKind::mkError);
        EXPECT_NE(b.text.find(dir), std::string::npos) << b.text;
    }
    EXPECT_EQ(f->CheckListBox1->Count(), 4);
}

TEST_F(SettingsWindow, RecipientListsInUtf8AndCp1251GiveTheSameEntriesUnderCyrillicNames)
{
    const std::string systemDir = dir + "/Получатели";
    ASSERT_EQ(::mkdir(systemDir.c_str(), 0700), 0);
    const std::string programDir = dir + Ansi(u8"/Получатели");
    const std::vector<std::string> expected = {Ansi(u8"anna@mail.ru[Анна Смирнова]"), "b@c.de",
                                               Ansi(u8"petr@ya.ru[Пётр Иванов]")};
    struct Case {
        const char* name; // as the file system spells it
        std::string bytes;
    } cases[] = {
        {"utf8.txt", Utf8(u8"anna@mail.ru[Анна Смирнова]\nb@c.de\npetr@ya.ru[Пётр Иванов]\n")},
        {"с меткой.txt", Utf8(u8"\uFEFFanna@mail.ru[Анна Смирнова]\r\nb@c.de\r\npetr@ya.ru[Пётр Иванов]")},
        {"старый список.txt", Ansi(u8"anna@mail.ru[Анна Смирнова]\r\nb@c.de\r\npetr@ya.ru[Пётр Иванов]\r\n")},
    };
    auto f = Create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(systemDir, c.name, c.bytes);
        Dialogs().AnswerFiles({programDir + "/" + kv::Utf8ToCp1251(c.name)});
        f->BitBtn3->Click();
        EXPECT_EQ(Entries(*f), expected);
    }

    // Saved for the user in UTF-8, and read back the same.
    Dialogs().AnswerFiles({programDir + Ansi(u8"/Сохранённый.txt")});
    f->BitBtn4->Click();
    EXPECT_EQ(ReadFile(systemDir + "/Сохранённый.txt"),
              Utf8(u8"anna@mail.ru[Анна Смирнова]\r\nb@c.de\r\npetr@ya.ru[Пётр Иванов]\r\n"));
    f->CheckListBox1->Clear();
    Dialogs().AnswerFiles({programDir + Ansi(u8"/Сохранённый.txt")});
    f->BitBtn3->Click();
    EXPECT_EQ(Entries(*f), expected);
    EXPECT_TRUE(Dialogs().boxes.empty());

    // A missing list: the error box names the file as the user knows it, with a reason in cp1251.
    const std::string missing = programDir + Ansi(u8"/Пропавший.txt");
    Dialogs().AnswerFiles({missing});
    f->BitBtn3->Click();
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].text, "Cannot open file \"" + missing + "\". " + kv::sys::SystemErrorText(ENOENT));
    EXPECT_EQ(Entries(*f), expected);
}

TEST_F(SettingsWindow, ResetPutsBackDefaultsAndClearsLetterAndAttachments)
{
    auto f = Create();
    f->LabeledEdit1->SetText("me@x.ru");
    f->LabeledEdit2->SetText("Me");
    f->LabeledEdit7->SetText("2525");
    f->LabeledEdit8->SetText("1");
    f->LabeledEdit6->SetText("Subj");
    f->CheckBox1->SetChecked(true);
    f->LabeledEdit5->SetText("pw");
    f->LabeledEdit10->SetText("pw");
    f->CheckBox2->SetChecked(true);
    f->CheckListBox1->Add("a@b.cc");
    TForm1& main = MainWindow();
    main.ListBox1->Add(WriteFile(dir, "att.txt", "12345"));

    f->BitBtn15->Click();
    EXPECT_EQ(f->LabeledEdit3->Text(), TForm2::ResetSmtpServer);
    EXPECT_NE(std::string(TForm2::ResetSmtpServer), TForm2::InitialSmtpServer);
    EXPECT_EQ(f->LabeledEdit7->Text(), "25");
    EXPECT_EQ(f->LabeledEdit8->Text(), "6000");
    for (auto* e :
         {f->LabeledEdit1, f->LabeledEdit2, f->LabeledEdit6, f->LabeledEdit4, f->LabeledEdit5, f->LabeledEdit10})
        EXPECT_EQ(e->Text(), "");
    EXPECT_FALSE(f->CheckBox1->Checked());
    EXPECT_FALSE(f->CheckBox2->Checked());
    EXPECT_FALSE(f->LabeledEdit5->isEnabled());
    EXPECT_EQ(f->CheckListBox1->Count(), 0);
    EXPECT_EQ(Q(f->Label1->text()), Count(0));
    EXPECT_EQ(main.ListBox1->Count(), 0);
    EXPECT_EQ(main.ListBox1->Hint(), Ansi(u8"Всего пунктов: 0 Общий размер: 0 Байт"));
}

TEST_F(SettingsWindow, ShownModallyUntilApplyAndCountedAtShow)
{
    auto f = Create();
    f->CheckListBox1->Add("a@b.cc"); // changed behind the buttons: the show refreshes the count
    bool shown = false;
    QTimer::singleShot(0, f.get(), [&] {
        shown = f->isVisible();
        f->BitBtn1->Click();
    });
    f->ShowModal();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(f->isVisible());
    EXPECT_EQ(Q(f->Label1->text()), Count(1));
    EXPECT_EQ(f->CheckListBox1->Count(), 1); // closing only hides
}

TEST_F(SettingsWindow, FailedWriteOfTheSettingsFileIsReported)
{
    Store({{"4", kv::EncodeSetting("keep@x.ru")}});
    auto f = Create();
    ASSERT_EQ(f->LabeledEdit1->Text(), "keep@x.ru");
    ASSERT_EQ(::unlink(iniName.c_str()), 0);
    ASSERT_EQ(::mkdir(iniName.c_str(), 0700), 0); // nothing can replace a directory
    kv::ui::Guarded([&] { f->DoDestroy(); });
    f.reset();
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].text, "Unable to write to " + iniName);
    EXPECT_EQ(Dialogs().boxes[0].kind, kv::ui::TMsgKind::mkError);
}
