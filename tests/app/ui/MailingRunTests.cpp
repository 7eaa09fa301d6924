// The mailing run as the main window starts and shows it: the checks before a run, the title,
// the status panel, the progress bar and the report over a scripted SMTP server on 127.0.0.1,
// "Стоп" and the close question while letters are going out (also while a server keeps the run
// waiting), a second start, a list changed during the run, the attachments that cannot be sent
// and the letter as the editor gives it. The run itself, without a window, is tested in
// tests/app/run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KvForms.h"
#include "KvSSLIOHandler.h"
#include "KvSystem.h"
#include "MailingRunSeam.h"
#include "RunTestHelpers.h"
#include "RunTestSupport.h"
#include "ScriptedServer.h"
#include "UiTestSupport.h"
#include "Unit1.h"
#include "Unit2.h"
#include "smtp/KvSMTP.h"

using namespace kvtest;

namespace {

using kvtest::Clock;
using kvtest::ClosedPort;
using kvtest::Entry;
using kvtest::JoinLines;
using kvtest::MsSince;
using kvtest::SilentListener;

class MailingRun : public RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        ASSERT_EQ(Form2, settings.get());
        settings->LabeledEdit2->SetText("Sender");
        settings->LabeledEdit7->SetText("25");
        settings->LabeledEdit8->SetText(std::to_string(kvtest::PatientMs));
        settings->LabeledEdit6->SetText("Test letter");
        settings->CheckBox2->SetChecked(false);
        settings->CheckBox1->SetChecked(false);
        settings->LabeledEdit4->SetText("");
        settings->LabeledEdit5->SetText("");
        settings->LabeledEdit10->SetText("");
        settings->CheckListBox1->Clear();
        form.N23Click();
        Session().HeloName = "client.example.org";
        savedStatus = Session().OnStatus;
        ResetHandlerStatus();
        kv::ui::Application()->SetTitle("");
    }
    void TearDown() override
    {
        Session().OnStatus = savedStatus;
        ResetHandlerStatus();
        TMailingRunSeam::TLSHandler(form.Run()).ExtraCAFile.clear();
        Session().ImplicitTLSPort = 465;
        RunTest::TearDown();
    }

    // The session the window's run drives.
    TKvSMTP& Session() { return TMailingRunSeam::Session(form.Run()); }

    // The IO handler took a copy of the status event when it was made; a test's own recorder must
    // not outlive the test there.
    void ResetHandlerStatus()
    {
        if (TKvIOHandler* h = Session().IOHandler())
            h->OnStatus = savedStatus;
    }

    // The tests' one status hook: react sees every status the session reports, before the
    // window's own handler does (TearDown puts the window's handler back).
    void OnSessionStatus(std::function<void(TKvStatus)> react)
    {
        Session().OnStatus = [this, react = std::move(react)](TObject* s, TKvStatus st, const std::string& text) {
            react(st);
            savedStatus(s, st, text);
        };
    }
    // The action from a later pass of window messages, as a user's click arrives while the run
    // lets them through.
    void Later(std::function<void()> action, int ms = 0) { QTimer::singleShot(ms, &form, std::move(action)); }

    void SetEntries(const std::vector<Entry>& entries)
    {
        kv::ui::TCheckListBox* list = settings->CheckListBox1;
        list->Clear();
        for (const Entry& e : entries)
            list->Add(e.text);
        for (const Entry& e : entries) {
            for (int i = 0; i < list->Count(); ++i)
                if (list->Item(i) == e.text)
                    list->SetChecked(i, e.checked);
        }
    }
    void UseServer(const ScriptedServer& server) { UsePort(server.Port()); }
    void UsePort(int port) { settings->LabeledEdit7->SetText(std::to_string(port)); }
    std::vector<std::string> Report() const
    {
        std::vector<std::string> r;
        const TStringList lines = form.ListBox2->Lines();
        for (int i = 0; i < lines.Count(); ++i)
            r.push_back(lines[i]);
        return r;
    }
    std::string Line(std::u8string_view format) const { return kv::Format(Ansi(format), now); }
    std::string Success() const { return Line(u8"> [%s] Отправка произведена успешно"); }
    std::string Failure() const { return Line(u8"> [%s] Отправка провалена"); }
    static std::string Reason(std::u8string_view text) { return Ansi(u8"> Причина: ") + Ansi(text); }
    static std::string Reason(const std::string& text) { return Ansi(u8"> Причина: ") + text; }

    static void ExpectScript(ScriptedServer& server)
    {
        const auto differences = server.Finish();
        EXPECT_TRUE(differences.empty()) << JoinLines(differences);
    }

    TKvStatusEvent savedStatus;
};

} // namespace

TEST_F(MailingRun, ChecksBeforeTheRunShowOneBoxPerFailureAndStartNothing)
{
    struct Case {
        const char* name;
        std::vector<Entry> entries{};
        std::string sender = "sender@example.org";
        bool auth = false;
        std::string login{}, password{}, repetition{};
        std::vector<std::u8string> boxes{};
    };
    const std::vector<Entry> oneChecked = {{"a@example.org", true}};
    const std::vector<Case> cases = {
        {.name = "no recipients",
         .boxes = {u8"Сперва в настроках укажите получателей письма!",
                   u8"Сперва в настройках пометьте получателей письма!"}},
        {.name = "none checked",
         .entries = {{"a@example.org", false}},
         .boxes = {u8"Сперва в настройках пометьте получателей письма!"}},
        {.name = "sender without @",
         .entries = oneChecked,
         .sender = "sender.example.org",
         .boxes = {u8"Сперва в настройках укажите Ваш почтовый адрес!",
                   u8"Вы неправильно указали Ваш почтовый адрес!"}},
        {.name = "sender malformed",
         .entries = oneChecked,
         .sender = "sender@ex",
         .boxes = {u8"Вы неправильно указали Ваш почтовый адрес!"}},
        {.name = "no login, no password: the checks end",
         .entries = oneChecked,
         .auth = true,
         .repetition = "x",
         .boxes = {u8"Вы не ввели логин!", u8"Вы не ввели пароль!"}},
        {.name = "no repetition",
         .entries = oneChecked,
         .auth = true,
         .login = "me",
         .password = "pw",
         .boxes = {u8"Повторите пароль!", u8"Вы неправильно ввели пароль!"}},
        {.name = "letter case counts",
         .entries = oneChecked,
         .auth = true,
         .login = "me",
         .password = "Secret",
         .repetition = "secret",
         .boxes = {u8"Вы неправильно ввели пароль!"}},
        {.name = "everything wrong at once",
         .sender = "nobody",
         .auth = true,
         .password = "pw",
         .boxes = {u8"Сперва в настроках укажите получателей письма!",
                   u8"Сперва в настройках пометьте получателей письма!",
                   u8"Сперва в настройках укажите Ваш почтовый адрес!", u8"Вы неправильно указали Ваш почтовый адрес!",
                   u8"Вы не ввели логин!", u8"Повторите пароль!", u8"Вы неправильно ввели пароль!"}},
    };
    // Nothing listens there: a run that started anyway would show in the report.
    settings->LabeledEdit7->SetText(std::to_string(ClosedPort()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetEntries(c.entries);
        settings->LabeledEdit1->SetText(c.sender);
        settings->CheckBox1->SetChecked(c.auth);
        settings->LabeledEdit4->SetText(c.login);
        settings->LabeledEdit5->SetText(c.password);
        settings->LabeledEdit10->SetText(c.repetition);
        form.ListBox2->Clear();
        form.ListBox2->Add("earlier report");
        Dialogs().Reset();

        form.N28->Click();

        ASSERT_EQ(Dialogs().boxes.size(), c.boxes.size());
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(Dialogs().boxes[i].text, Ansi(c.boxes[i])) << i;
            EXPECT_EQ(Dialogs().boxes[i].kind, kv::ui::TMsgKind::mkInformation);
            EXPECT_EQ(Dialogs().boxes[i].caption, form.Caption());
        }
        EXPECT_EQ(Report(), std::vector<std::string>{"earlier report"});
        EXPECT_FALSE(form.MailingActive());
    }
    // A sound set of settings passes every check.
    SetEntries({{"a@example.org", true}});
    settings->LabeledEdit1->SetText("sender@example.org");
    settings->LabeledEdit4->SetText("me");
    settings->LabeledEdit5->SetText("Secret");
    settings->LabeledEdit10->SetText("Secret");
    Dialogs().Reset();
    EXPECT_TRUE(form.ValidateSettings());
    EXPECT_TRUE(Dialogs().boxes.empty());
}

// What the window adds to the run (whose report, walk and progress events the run's own tests
// check): the report list holds what the run tells, line for line; the status panel names the
// recipient and the settings window selects its entry; the title counts; the progress bar follows
// the body; the settings and the attachments come from the windows; afterwards all is idle.
TEST_F(MailingRun, WalkSkipsUncheckedAndInvalidEntriesAndReportsTheSessionInOrder)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    const std::string dir = TempDir();
    // Large enough to go out in several pieces while the body is written.
    const std::string attachment = WriteFile(dir, "notes.txt", std::string(100000, 'n') + "\r\nend\r\n");
    form.ListBox1->Add(attachment);
    SetEntries({{"a.skip@example.org", false}, {"reader@example.net[Reader]", true}, {"zz@bad", true}});

    std::vector<std::string> titles;
    auto titleWatch = QObject::connect(&form, &QWidget::windowTitleChanged,
                                       [&](const QString& t) { titles.push_back(kv::ui::FromQ(t)); });
    // The lines the run tells, in their order, whether its own or the session's.
    TMailingRun& run = form.Run();
    std::vector<std::string> told;
    const auto reportLine = run.OnReportLine;
    const auto status = run.OnStatus;
    run.OnReportLine = [&](const std::string& line) {
        told.push_back(line);
        reportLine(line);
    };
    run.OnStatus = [&](const std::string& text) {
        told.push_back(text);
        status(text);
    };
    struct Bar {
        int max = -1;
        std::vector<int> positions;
        std::vector<int64_t> told;
        int afterEnd = -1;
        bool visible = false;
        std::string panel;
        int entry = -1;
    } bar;
    const auto begin = run.OnProgressBegin;
    const auto progress = run.OnProgress;
    const auto end = run.OnProgressEnd;
    run.OnProgressBegin = [&](int64_t size) {
        begin(size);
        bar.max = form.ProgressBar1->Max();
        bar.visible = form.ProgressBar1->Visible();
        bar.panel = form.StatusBar1->PanelText(1);
        bar.entry = settings->CheckListBox1->ItemIndex();
    };
    run.OnProgress = [&](int64_t position) {
        progress(position);
        bar.positions.push_back(form.ProgressBar1->Position());
        bar.told.push_back(position);
    };
    run.OnProgressEnd = [&] {
        end();
        bar.afterEnd = form.ProgressBar1->Position();
    };

    form.N28->Click();

    run.OnReportLine = reportLine;
    run.OnStatus = status;
    run.OnProgressBegin = begin;
    run.OnProgress = progress;
    run.OnProgressEnd = end;
    QObject::disconnect(titleWatch);
    ExpectScript(server);

    // The report list is what the run told, nothing before it and nothing between.
    EXPECT_EQ(Report(), told) << JoinLines(Report());
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), SendingTo("reader@example.net[Reader]"));
    EXPECT_NE(std::find(told.begin(), told.end(), std::string("Connected.")), told.end()) << JoinLines(told);
    EXPECT_EQ(told.back(), Totals(1, 2));
    EXPECT_NE(now.find("10:20:30"), std::string::npos) << now;
    EXPECT_TRUE(Dialogs().boxes.empty());

    // The counter is the entry's place in the whole list, so it can pass the number of checked ones.
    const std::vector<std::string> counters = {Ansi(u8"Отсылка 2/2"), Ansi(u8"Отсылка 3/2"), form.Caption()};
    EXPECT_EQ(titles, counters);
    EXPECT_EQ(kv::ui::Application()->Title(), "");
    // While the letter goes out, the status panel names the entry and its line is selected.
    EXPECT_EQ(bar.panel, Ansi(u8" Текущий адресат: ") + "reader@example.net[Reader]");
    EXPECT_EQ(bar.entry, 1);

    // What went out: one text part in windows-1251, the attachment that exists, the recipient
    // with its display name.
    const auto captured = server.Captured();
    ASSERT_EQ(captured.size(), 1u);
    const std::string& data = captured[0];
    EXPECT_NE(data.find("Subject: Test letter\r\n"), std::string::npos);
    EXPECT_NE(data.find("Reader"), std::string::npos);
    EXPECT_NE(data.find("text/plain"), std::string::npos);
    EXPECT_NE(data.find("windows-1251"), std::string::npos);
    EXPECT_NE(data.find("notes.txt"), std::string::npos);

    // The bar spans the message text after its header block and goes back to 0.
    const size_t headerEnd = data.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_TRUE(bar.visible);
    EXPECT_EQ(bar.max, int(data.size() - (headerEnd + 2)));
    ASSERT_FALSE(bar.positions.empty());
    for (size_t i = 1; i < bar.positions.size(); ++i)
        EXPECT_LE(bar.positions[i - 1], bar.positions[i]);
    EXPECT_GT(bar.positions.size(), 1u);
    for (size_t i = 0; i < bar.positions.size(); ++i)
        EXPECT_EQ(bar.positions[i], bar.told[i]) << i;
    EXPECT_GT(bar.positions.back(), 100000);
    EXPECT_LE(bar.positions.back(), bar.max);
    EXPECT_EQ(bar.afterEnd, 0);

    // After the run: idle, bar hidden, the first entry selected, the report's last line in view.
    EXPECT_FALSE(form.MailingActive());
    EXPECT_FALSE(form.ProgressBar1->Visible());
    EXPECT_EQ(form.StatusBar1->PanelText(1), Ansi(u8" Готово"));
    EXPECT_EQ(settings->CheckListBox1->ItemIndex(), 0);
    EXPECT_EQ(form.ListBox2->ItemIndex(), form.ListBox2->Count() - 1);
}

namespace {
// What the main window draws: its paint passes that drew something, the paint events of the
// letter editor, and the status panel's text as it was last drawn.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(TForm1& form) : form_(form) { qApp->installEventFilter(this); }
    ~PaintWatch() override { qApp->removeEventFilter(this); }
    int passes = 0;
    int editorPaints = 0;
    QString statusShown;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        // A pass is the window's update request; sent on from here to see whether it drew.
        if (e->type() == QEvent::UpdateRequest && o == &form_ && !inPass_) {
            inPass_ = true;
            const int before = paints_;
            QCoreApplication::sendEvent(o, e);
            inPass_ = false;
            passes += paints_ > before;
            return true;
        }
        if (e->type() == QEvent::Paint && o->isWidgetType()) {
            ++paints_;
            auto* w = static_cast<QWidget*>(o);
            editorPaints += w == form_.WebBrowser1 || form_.WebBrowser1->isAncestorOf(w);
            if (w == form_.StatusBar1->Panel(1))
                statusShown = form_.StatusBar1->Panel(1)->text();
        }
        return false;
    }

private:
    TForm1& form_;
    bool inPass_ = false;
    int paints_ = 0;
};
} // namespace

// Letters to a fast server come far quicker than a screen shows them, each with a dozen events
// that change the report, the bar or the status: the window is drawn at most once a frame of its
// screen (where a pass composes the whole window, that is what keeps it from costing more than
// the letters), never the letter editor, and what the run leaves is drawn in the end.
TEST_F(MailingRun, WindowIsDrawnAtTheScreensPaceAndNeverTheEditor)
{
    constexpr int kLetters = 60;
    const std::string one = ReadFile(DataPath("smtp/run-one-letter.txt"));
    std::string script = one;
    for (int i = 1; i < kLetters; ++i)
        script += "\naccept\n" + one;
    ScriptedServer server(script);
    UseServer(server);
    SetEntries(std::vector<Entry>(kLetters, {"reader@example.net", true}));
    ASSERT_TRUE(WaitUntil([&] { return form.StatusBar1->Panel(1)->isVisible(); }));
    Pump(100);

    PaintWatch watch(form);
    const Stopwatch clock;
    form.N28->Click();
    const int64_t ms = clock.Ms();
    ExpectScript(server);
    EXPECT_EQ(OwnLines().back(), Totals(kLetters, kLetters));

    EXPECT_EQ(watch.editorPaints, 0);
    // Passes start a frame apart at the least; the pacer's clock counts whole milliseconds.
    EXPECT_LE(watch.passes, ms / (form.PaintIntervalMs() - 1) + 2) << ms << " ms";
    EXPECT_TRUE(WaitUntil([&] { return watch.statusShown == form.StatusBar1->Panel(1)->text(); }))
        << "the status panel shows " << watch.statusShown.toStdString();
    EXPECT_EQ(form.StatusBar1->PanelText(1), Ansi(u8" Готово"));
}

// "Стоп" as the user chooses it reaches the run: the letter in hand finishes, the next entry is
// not visited, and the report tells the stop (the run's own tests check its lines).
TEST_F(MailingRun, StopBetweenRecipientsLetsTheCurrentLetterFinish)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}, {"second@example.net", true}});
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsConnected)
            Later([&] { form.N29->Click(); });
    });

    form.N28->Click();
    ExpectScript(server);

    const std::vector<std::string> own = OwnLines();
    const std::string stopLine = Ansi(u8"> Отсылка писем прервана пользователем");
    EXPECT_EQ(std::count(own.begin(), own.end(), Success()), 1) << JoinLines(own);
    EXPECT_EQ(std::count(own.begin(), own.end(), stopLine), 1) << JoinLines(own);
    EXPECT_EQ(std::count(own.begin(), own.end(), SendingTo("second@example.net")), 0) << JoinLines(own);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back(), Totals(1, 2));
    EXPECT_FALSE(form.MailingActive());

    // Outside a run "Стоп" changes nothing: the next run goes through its list.
    form.N29Click();
    EXPECT_FALSE(form.MailingActive());
    settings->LabeledEdit7->SetText(std::to_string(ClosedPort()));
    SetEntries({{"reader@example.net", true}});
    form.N28->Click();
    const std::vector<std::string> next = OwnLines();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), SendingTo("reader@example.net"));
    EXPECT_EQ(std::count(next.begin(), next.end(), stopLine), 0) << JoinLines(next);
    EXPECT_EQ(next.back(), Totals(0, 1));
}

TEST_F(MailingRun, CloseQuestionDuringARun)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}, {"second@example.net", true}});
    Dialogs().yesNoAnswers = {kv::ui::mrNo, kv::ui::mrYes};
    std::vector<bool> mayClose;
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsConnected) {
            // The user tries twice to close the window while the letter goes out.
            Later([&] {
                bool canClose = false;
                form.FormCloseQuery(canClose);
                mayClose.push_back(canClose);
                canClose = false;
                form.FormCloseQuery(canClose);
                mayClose.push_back(canClose);
            });
        }
    });

    form.N28->Click();
    ExpectScript(server);

    EXPECT_EQ(mayClose, (std::vector<bool>{false, true}));
    ASSERT_EQ(Dialogs().boxes.size(), 2u);
    for (const ShownBox& box : Dialogs().boxes) {
        EXPECT_EQ(box.text, Ansi(u8"Идёт отсылка писем. Вы точно хотите выйти?"));
        EXPECT_EQ(box.caption, Ansi(u8"Подтверждение"));
        EXPECT_EQ(box.kind, kv::ui::TMsgKind::mkYesNo);
        EXPECT_FALSE(box.hasOwner);
    }
    // No kept the run going; Yes stopped it after the letter in hand.
    const std::vector<std::string> report = OwnLines();
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[1], Success());
    EXPECT_EQ(report[report.size() - 3], Ansi(u8"> Отсылка писем прервана пользователем"));
    EXPECT_EQ(report.back(), Totals(1, 2));

    // With no run, closing asks nothing.
    Dialogs().Reset();
    bool canClose = false;
    form.FormCloseQuery(canClose);
    EXPECT_TRUE(canClose);
    EXPECT_TRUE(Dialogs().boxes.empty());
}

TEST_F(MailingRun, PortThatIsNoNumberEndsTheRunWithTheTotalsAndTheErrorBox)
{
    settings->LabeledEdit7->SetText("abc");
    SetEntries({{"a.skip@example.org", false}, {"reader@example.net", true}});
    kv::ui::Application()->SetTitle("earlier title");

    form.N28->Click();

    // The run was wound up before the box: the totals line ends the report.
    ASSERT_FALSE(Report().empty());
    EXPECT_EQ(Report().back(), Totals(0, 1)) << JoinLines(Report());
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].text, "'abc' is not a valid integer value");
    EXPECT_EQ(Dialogs().boxes[0].kind, kv::ui::TMsgKind::mkError);
    EXPECT_FALSE(form.ProgressBar1->Visible());
    EXPECT_FALSE(form.MailingActive());
    EXPECT_EQ(kv::ui::Application()->Title(), "earlier title");

    // The time-out text is read right after the port.
    settings->LabeledEdit7->SetText("25");
    settings->LabeledEdit8->SetText("3s");
    Dialogs().Reset();
    form.N28->Click();
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].text, "'3s' is not a valid integer value");
    kv::ui::Application()->SetTitle("");
}

TEST_F(MailingRun, SecondStartDuringARunIsRefused)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}});
    int reportSizeInside = -1;
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsConnected) {
            Later([&] {
                form.N28->Click();
                reportSizeInside = form.ListBox2->Count();
            });
        }
    });

    form.N28->Click();
    ExpectScript(server);

    EXPECT_GT(reportSizeInside, 1) << "the second start left the report of the first alone";
    EXPECT_EQ(OwnLines(), (std::vector<std::string>{SendingTo("reader@example.net"), Success(), ">", Totals(1, 1)}));
    EXPECT_TRUE(Dialogs().boxes.empty());
}

TEST_F(MailingRun, ListChangedDuringTheRunKeepsItsLengthFromTheStart)
{
    // An entry added while the first letter goes out is not visited, though the totals count it.
    {
        ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
        UseServer(server);
        SetEntries({{"reader@example.net", true}});
        OnSessionStatus([&](TKvStatus st) {
            if (st == hsConnected)
                Later([&] {
                    const int i = settings->CheckListBox1->Add("second@example.net");
                    settings->CheckListBox1->SetChecked(i, true);
                });
        });
        form.N28->Click();
        ExpectScript(server);
        EXPECT_EQ(OwnLines(),
                  (std::vector<std::string>{SendingTo("reader@example.net"), Success(), ">", Totals(1, 2)}));
        EXPECT_TRUE(Dialogs().boxes.empty());
    }
    // Entries removed meanwhile: the first index past the end is the platform's list error, shown
    // after the run has been wound up.
    {
        ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
        UseServer(server);
        SetEntries({{"reader@example.net", true}, {"second@example.net", true}, {"third@example.net", true}});
        OnSessionStatus([&](TKvStatus st) {
            if (st == hsConnected)
                Later([&] {
                    settings->CheckListBox1->Delete(2);
                    settings->CheckListBox1->Delete(1);
                });
        });
        form.N28->Click();
        ExpectScript(server);
        EXPECT_EQ(OwnLines(),
                  (std::vector<std::string>{SendingTo("reader@example.net"), Success(), ">", Totals(1, 1)}));
        ASSERT_EQ(Dialogs().boxes.size(), 1u);
        EXPECT_EQ(Dialogs().boxes[0].text, "List index out of bounds (1)");
        EXPECT_FALSE(form.MailingActive());
        EXPECT_FALSE(form.ProgressBar1->Visible());
    }
}

TEST_F(MailingRun, SettingsCommandShowsTheSettingsWindowModally)
{
    bool shown = false;
    QTimer::singleShot(0, settings.get(), [&] {
        shown = settings->isVisible();
        settings->close();
    });
    form.N25->Click();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(settings->isVisible());
}

TEST_F(MailingRun, StopDuringANetworkWaitEndsTheRunBeforeTheNextRecipient)
{
    SilentListener silent;
    // Long beside the click's 200 ms, so the click comes inside the wait on a busy machine too.
    const int timeout = 3000;
    settings->LabeledEdit8->SetText(std::to_string(timeout));
    UsePort(silent.Port());
    SetEntries({{"first@example.net", true}, {"second@example.net", true}});
    // What the run had reported when the click came: it must come while the session waits.
    std::vector<std::string> reportAtClick;
    Clock::time_point connectedAt;
    long long clickAt = -1;
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsConnected) {
            connectedAt = Clock::now();
            Later(
                [&] {
                    clickAt = MsSince(connectedAt);
                    reportAtClick = OwnLines();
                    form.N29->Click();
                },
                200);
        }
    });

    form.N28->Click();

    // The click was taken while the session still waited for the greeting, not when it gave up.
    EXPECT_GE(clickAt, 0);
    EXPECT_LT(clickAt, timeout) << "the click waited for the session";

    EXPECT_EQ(reportAtClick, std::vector<std::string>{SendingTo("first@example.net")})
        << "the click did not come during the network wait";
    const std::vector<std::string> expected = {
        SendingTo("first@example.net"),
        Failure(),
        Reason(kv::Format(Ansi(u8"сервер не ответил за отведённое время (%d мс)"), timeout)),
        ">",
        Ansi(u8"> Отсылка писем прервана пользователем"),
        ">",
        Totals(0, 2),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    EXPECT_FALSE(form.MailingActive());
}

TEST_F(MailingRun, AttachmentThatIsNoRegularFileIsRefusedWhenAdded)
{
    const std::string dir = TempDir();
    const std::string regular = WriteFile(dir, "notes.txt", "notes");
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir + "/folder";
    std::filesystem::create_directory(folder);
    Dialogs().AnswerFiles({regular, fifo, folder, "/dev/null"});

    form.N19Click();

    ASSERT_EQ(form.ListBox1->Count(), 1);
    EXPECT_EQ(form.ListBox1->Item(0), regular);
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].text, Ansi(u8"Это не обычный файл, его нельзя вложить в письмо:") + "\r\n" + fifo +
                                           "\r\n" + folder + "\r\n/dev/null");
    EXPECT_EQ(Dialogs().boxes[0].caption, form.Caption());
}

TEST_F(MailingRun, AttachmentMissingOrUnreadableRefusesTheRunWithABox)
{
    UsePort(ClosedPort());
    SetEntries({{"reader@example.net", true}});
    const std::string dir = TempDir();
    const std::string present = WriteFile(dir, "present.txt", "here");
    const std::string missing = dir + "/gone.bin";
    // A named pipe in the list (put there by hand) would block an open; the check does not wait.
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    form.ListBox1->Add(present);
    form.ListBox1->Add(missing);
    form.ListBox1->Add(fifo);
    form.ListBox2->Clear();
    form.ListBox2->Add("earlier report");

    form.N28->Click();

    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].text, Ansi(u8"Рассылка не начата: эти вложения не найдены или не читаются:") + "\r\n" +
                                           missing + "\r\n" + fifo);
    EXPECT_EQ(Report(), std::vector<std::string>{"earlier report"});
    EXPECT_FALSE(form.MailingActive());
}

bool kvtest::EndLetterRenderer(TForm1& form)
{
    QWebEnginePage* page = form.WebBrowser1->page();
    if (page->renderProcessPid() <= 0)
        return false;
    bool gone = false;
    auto watch = QObject::connect(page, &QWebEnginePage::renderProcessTerminated, [&] { gone = true; });
    ::kill(pid_t(page->renderProcessPid()), SIGKILL);
    const bool seen = WaitUntil([&] { return gone; }, 30000);
    QObject::disconnect(watch);
    return seen;
}

// The run takes the letter as the editor shows it, also when the letter names its elements like
// the names our scripts keep their state under and read the document with.
TEST_F(MailingRun, LetterWithTheNamesOfOurScriptsGoesOutWhole)
{
    const std::string dir = TempDir();
    const std::string letter =
        WriteFile(dir, "names.html",
                  "<body><p id=\"__kvEl\">Whole letter text</p><p id=\"__kvDoc\">second line</p><img name=\"body\">"
                  "<form name=\"parentElement\" style=\"color: rgb(0, 0, 1)\"><input name=\"innerHTML\"><input "
                  "name=\"outerText\"><input name=\"getAttribute\"><input name=\"removeChild\"></form></body>");
    for (const bool html : {true, false}) {
        SCOPED_TRACE(html ? "HTML" : "plain text");
        ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
        UseServer(server);
        SetEntries({{"reader@example.net", true}});
        settings->CheckBox2->SetChecked(html);
        Dialogs().AnswerFiles({letter});
        form.N11Click();
        Dialogs().Reset();

        form.N28->Click();
        ExpectScript(server);

        EXPECT_TRUE(Dialogs().boxes.empty());
        const auto captured = server.Captured();
        ASSERT_EQ(captured.size(), 1u);
        const std::string& data = captured[0];
        EXPECT_NE(data.find("Whole letter text"), std::string::npos) << data;
        EXPECT_NE(data.find("second line"), std::string::npos) << data;
        EXPECT_NE(data.find(html ? "text/html" : "text/plain"), std::string::npos);
        EXPECT_EQ(OwnLines(),
                  (std::vector<std::string>{SendingTo("reader@example.net"), Success(), ">", Totals(1, 1)}));
    }
    form.N22Click();
    std::filesystem::remove_all(dir);
}

// A letter the editor shows but the run cannot read back would go out blank to every recipient,
// each a success: the run ends before its first recipient, and says why.
TEST_F(MailingRun, LetterThatCannotBeReadBackStartsNoRun)
{
    const std::string dir = TempDir();
    // A picture document shows its text but has no body to take it from.
    const std::string picture = WriteFile(dir, "letter.svg",
                                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"60\">"
                                          "<text x=\"10\" y=\"30\">Words of a picture</text></svg>");
    const auto openPicture = [&] {
        Dialogs().AnswerFiles({picture});
        form.N11Click();
    };
    // The page's process is gone: nothing answers.
    const auto killRenderer = [&] {
        Dialogs().AnswerFiles({WriteFile(dir, "plain.html", "<body>A letter</body>")});
        form.N11Click();
        EXPECT_TRUE(EndLetterRenderer(form));
    };
    struct Case {
        const char* name;
        std::function<void()> open;
        bool html;
    };
    const std::vector<Case> cases = {
        {"picture document, HTML", openPicture, true},
        {"picture document, plain text", openPicture, false},
        {"renderer gone, HTML", killRenderer, true},
        {"renderer gone, plain text", killRenderer, false},
    };
    UsePort(ClosedPort());
    SetEntries({{"reader@example.net", true}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings->CheckBox2->SetChecked(c.html);
        c.open();
        Dialogs().Reset();

        form.N28->Click();

        ASSERT_EQ(Dialogs().boxes.size(), 1u);
        EXPECT_EQ(Dialogs().boxes[0].text, Ansi(u8"Рассылка прервана: текст письма не удалось прочитать из редактора, "
                                                u8"письма не отправлены. Загрузите письмо снова."));
        EXPECT_EQ(Dialogs().boxes[0].kind, kv::ui::TMsgKind::mkInformation);
        EXPECT_EQ(Report(), std::vector<std::string>{Totals(0, 1)});
        EXPECT_FALSE(form.MailingActive());
        EXPECT_TRUE(form.ProgressBar1->isHidden());
    }
    // A new letter brings the editor back.
    form.N22Click();
    EXPECT_TRUE(WaitUntil([&] { return form.WebBrowser1->DesignMode() == "On"; }, 30000));
    EXPECT_EQ(form.DocumentText(), "");
    std::filesystem::remove_all(dir);
}

// What the run takes from the settings window for each letter: every field from its own control.
TEST_F(MailingRun, EachLetterTakesItsSettingsFromTheirOwnControls)
{
    settings->LabeledEdit1->SetText("from@example.org");
    settings->LabeledEdit2->SetText("From Name");
    settings->LabeledEdit3->SetText("mx.example.org");
    settings->LabeledEdit4->SetText("the login");
    settings->LabeledEdit5->SetText("the password");
    settings->LabeledEdit6->SetText("The subject");
    settings->LabeledEdit7->SetText("587");
    settings->LabeledEdit8->SetText("1500");
    settings->CheckBox1->SetChecked(true);
    settings->CheckBox2->SetChecked(true);

    const TLetterSettings l = TForm1::ReadLetterSettings(*settings);

    EXPECT_EQ(l.fromAddress, "from@example.org");
    EXPECT_EQ(l.fromName, "From Name");
    EXPECT_EQ(l.server, "mx.example.org");
    EXPECT_EQ(l.userName, "the login");
    EXPECT_EQ(l.password.Text(), "the password");
    EXPECT_EQ(l.subject, "The subject");
    EXPECT_EQ(l.port, 587);
    EXPECT_EQ(l.timeout, 1500);
    EXPECT_TRUE(l.authenticate);
    EXPECT_TRUE(l.html);
    settings->CheckBox1->SetChecked(false);
    settings->CheckBox2->SetChecked(false);
    const TLetterSettings off = TForm1::ReadLetterSettings(*settings);
    EXPECT_FALSE(off.authenticate);
    EXPECT_FALSE(off.html);
}
