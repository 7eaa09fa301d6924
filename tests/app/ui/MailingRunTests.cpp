// The mailing run of the main window: the checks before a run, the walk over the recipient list
// against a scripted SMTP server on 127.0.0.1 and against aiosmtpd over TLS, the report it writes
// with the reason of every failure, the progress bar, the task-bar title, a window that stays
// alive while a server keeps it waiting, "Стоп" and the close question while letters are going
// out, and the attachments that cannot be sent.
#include <gtest/gtest.h>

#include <QTimer>
#include <QWebEnginePage>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AiosmtpdPeer.h"
#include "KvForms.h"
#include "KvSSLIOHandler.h"
#include "KvSystem.h"
#include "RunTestSupport.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"
#include "UiTestSupport.h"
#include "Unit1.h"
#include "Unit2.h"
#include "smtp/KvSMTP.h"

using namespace kvtest;

namespace {

struct Entry {
    std::string text;
    bool checked;
};

int ClosedPort()
{
    return kvtest::ClosedLoopbackPort();
}

// A server that takes connections into its backlog and never says a word: the kernel completes
// the connect, nothing ever answers.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

using Clock = std::chrono::steady_clock;
long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string r;
    for (const auto& l : lines)
        r += "  " + l + "\n";
    return r;
}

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
        form.KvSMTP1->HeloName = "client.example.org";
        savedStatus = form.KvSMTP1->OnStatus;
        ResetHandlerStatus();
        kv::ui::Application()->SetTitle("");
    }
    void TearDown() override
    {
        form.KvSMTP1->OnStatus = savedStatus;
        ResetHandlerStatus();
        form.KvSSLIOHandler1->ExtraCAFile.clear();
        form.KvSMTP1->ImplicitTLSPort = 465;
        form.Run().StopRequested = false;
        RunTest::TearDown();
    }

    // The IO handler took a copy of the status event when it was made; a test's own recorder must
    // not outlive the test there.
    void ResetHandlerStatus()
    {
        if (TKvIOHandler* h = form.KvSMTP1->IOHandler())
            h->OnStatus = savedStatus;
    }

    // The tests' one status hook: react sees every status the session reports, before the
    // window's own handler does (TearDown puts the window's handler back).
    void OnSessionStatus(std::function<void(TKvStatus)> react)
    {
        form.KvSMTP1->OnStatus = [this, react = std::move(react)](TObject* s, TKvStatus st, const std::string& text) {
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
    void UseLogin(const std::string& login, const std::string& password)
    {
        settings->CheckBox1->SetChecked(true);
        settings->LabeledEdit4->SetText(login);
        settings->LabeledEdit5->SetText(password);
        settings->LabeledEdit10->SetText(password);
    }
    // The tests' own CA, as a private CA would be trusted; the system's store stays in use.
    void TrustTestCA() { form.KvSSLIOHandler1->ExtraCAFile = ScriptCertificates::Get().CAFile(); }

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
        EXPECT_FALSE(form.MailingActive);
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
    struct Bar {
        int max = -1;
        std::vector<int> positions;
        std::vector<int64_t> counts;
        int afterEnd = -1;
        bool visible = false;
    } bar;
    const TWorkBeginEvent begin = form.KvSMTP1->OnWorkBegin;
    const TWorkEvent work = form.KvSMTP1->OnWork;
    const TWorkEndEvent end = form.KvSMTP1->OnWorkEnd;
    form.KvSMTP1->OnWorkBegin = [&](TObject* s, TWorkMode m, int64_t n) {
        begin(s, m, n);
        bar.max = form.ProgressBar1->Max();
        bar.visible = form.ProgressBar1->Visible();
    };
    form.KvSMTP1->OnWork = [&](TObject* s, TWorkMode m, int64_t n) {
        work(s, m, n);
        bar.positions.push_back(form.ProgressBar1->Position());
        bar.counts.push_back(n);
    };
    form.KvSMTP1->OnWorkEnd = [&](TObject* s, TWorkMode m) {
        end(s, m);
        bar.afterEnd = form.ProgressBar1->Position();
    };

    form.N28->Click();

    form.KvSMTP1->OnWorkBegin = begin;
    form.KvSMTP1->OnWork = work;
    form.KvSMTP1->OnWorkEnd = end;
    QObject::disconnect(titleWatch);
    ExpectScript(server);

    const std::vector<std::string> expected = {
        SendingTo("reader@example.net[Reader]"),
        // An address literal is not resolved, so no "Resolving hostname" line.
        "Connecting to 127.0.0.1.",
        "Connected.",
        "Encoding text",
        "Encoding attachment",
        "Disconnecting.",
        "Disconnected.",
        Success(),
        ">",
        SendingTo("zz@bad"),
        Totals(1, 2),
    };
    EXPECT_EQ(Report(), expected) << JoinLines(Report());
    EXPECT_NE(now.find("10:20:30"), std::string::npos) << now;
    EXPECT_TRUE(Dialogs().boxes.empty());

    // The counter is the entry's place in the whole list, so it can pass the number of checked ones.
    const std::vector<std::string> counters = {Ansi(u8"Отсылка 2/2"), Ansi(u8"Отсылка 3/2"), form.Caption()};
    EXPECT_EQ(titles, counters);
    EXPECT_EQ(kv::ui::Application()->Title(), "");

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
        EXPECT_EQ(bar.positions[i], bar.counts[i]) << i;
    EXPECT_GT(bar.positions.back(), 100000);
    EXPECT_LE(bar.positions.back(), bar.max);
    EXPECT_EQ(bar.afterEnd, 0);

    // After the run: idle, bar hidden, the first entry selected, the message empty.
    EXPECT_FALSE(form.MailingActive);
    EXPECT_FALSE(form.ProgressBar1->Visible());
    EXPECT_EQ(form.StatusBar1->PanelText(1), Ansi(u8" Готово"));
    EXPECT_EQ(settings->CheckListBox1->ItemIndex(), 0);
    EXPECT_EQ(form.ListBox2->ItemIndex(), form.ListBox2->Count() - 1);
    EXPECT_EQ(form.KvMessage1->MessageParts().Count(), 0);
    EXPECT_EQ(form.KvMessage1->Recipients().Count(), 0);
}

// The bar's span for a letter with a text and a binary attachment is what rendering the letter
// into memory gives (whole, less its header block), the body as it went out, and every render
// carries the letter's one Message-ID.
TEST_F(MailingRun, ProgressBarSpanIsTheRenderedBodyOfALetterWithAttachments)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    const std::string dir = TempDir();
    std::string lines;
    for (int i = 0; i < 2000; ++i)
        lines += (i % 3 == 0 ? ".dot line " : "line ") + std::to_string(i) + std::string(size_t(i % 200), 'x') + "\r\n";
    std::string binary(300000, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 7919 + i / 13) & 255);
    form.ListBox1->Add(WriteFile(dir, "notes.txt", lines + "."));
    form.ListBox1->Add(WriteFile(dir, "picture.bin", binary));
    SetEntries({{"reader@example.net", true}});

    struct Begin {
        int max = -1;
        int64_t rendered = -1;
        std::string id;
        std::string renderedText;
    };
    std::vector<Begin> begins;
    const TWorkBeginEvent begin = form.KvSMTP1->OnWorkBegin;
    form.KvSMTP1->OnWorkBegin = [&](TObject* s, TWorkMode m, int64_t n) {
        begin(s, m, n);
        if (m != wmWrite)
            return;
        Begin b;
        b.max = form.ProgressBar1->Max();
        TStringStream whole;
        form.KvMessage1->WriteToStream(whole);
        TMemoryStream head;
        form.KvMessage1->WriteToStream(head, true);
        b.rendered = whole.Size() - head.Size();
        b.renderedText = whole.DataString();
        b.id = form.KvMessage1->MessageId();
        begins.push_back(b);
    };
    form.N28->Click();
    form.KvSMTP1->OnWorkBegin = begin;
    ExpectScript(server);

    EXPECT_EQ(OwnLines(), (std::vector<std::string>{SendingTo("reader@example.net"), Success(), ">", Totals(1, 1)}))
        << JoinLines(Report());
    ASSERT_EQ(begins.size(), 1u);
    const auto captured = server.Captured();
    ASSERT_EQ(captured.size(), 1u);
    const std::string& data = captured[0];
    const size_t headerEnd = data.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_GT(begins[0].max, 700000);
    EXPECT_EQ(int64_t(begins[0].max), begins[0].rendered);
    EXPECT_EQ(begins[0].max, int(data.size() - (headerEnd + 2)));
    ASSERT_FALSE(begins[0].id.empty());
    const std::string idLine = "Message-ID: " + begins[0].id + "\r\n";
    EXPECT_NE(data.find(idLine), std::string::npos) << begins[0].id;
    EXPECT_NE(begins[0].renderedText.find(idLine), std::string::npos) << begins[0].id;
}

// A session trace holds the session once: the renders that size the bar never reach it. The
// trace file is opened once per process at its first use, so the traced run is a child's.
TEST_F(MailingRun, SessionTraceHoldsTheLetterOnceAndNothingOfTheBarSizing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again from the start: the file's name comes through the
    // environment so that both sides agree on it.
    const char* dirVar = "KVTEST_PROGRESS_TRACE_DIR";
    if (!std::getenv(dirVar))
        ::setenv(dirVar, TempDir().c_str(), 1);
    const std::string path = std::string(std::getenv(dirVar)) + "/session.trace";
    const std::string attachment = WriteFile(std::getenv(dirVar), "notes.txt", std::string(50000, 'n') + "\r\n");

    EXPECT_EXIT(
        {
            ::setenv("KORVATA_TRACE", path.c_str(), 1);
            ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
            UseServer(server);
            form.ListBox1->Add(attachment);
            SetEntries({{"reader@example.net", true}});
            form.N28->Click();
            const bool scripted = server.Finish().empty();
            std::exit(scripted && form.Run().SentCount == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    const std::string trace = ReadFile(path);
    const auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t p = 0; (p = trace.find(line, p)) != std::string::npos; ++p)
            ++n;
        return n;
    };
    EXPECT_EQ(count("C: MAIL FROM: <sender@example.org> SIZE="), 1u) << trace;
    EXPECT_EQ(count("C: Subject: Test letter\n"), 1u) << trace;
    EXPECT_EQ(count("C: Message-ID: "), 1u) << trace;
    EXPECT_EQ(count("C: .\n"), 1u) << trace;
    ::unsetenv(dirVar);
}

TEST_F(MailingRun, RefusedRecipientGivesTheFailureLineAndTheRunGoesOn)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-refused-then-accepted.txt")));
    UseServer(server);
    SetEntries({{"gone@example.net", true}, {"reader@example.net", true}});

    form.N28->Click();
    ExpectScript(server);

    // The server's refusal, as it said it, is the reason.
    const std::vector<std::string> expected = {
        SendingTo("gone@example.net"),
        Failure(),
        Reason(std::string("550 5.1.1 no such user here")),
        ">",
        SendingTo("reader@example.net"),
        Success(),
        ">",
        Totals(1, 2),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    // The refused session still ended with QUIT, and its status lines stay in the report.
    const std::vector<std::string> report = Report();
    ASSERT_GE(report.size(), 4u);
    EXPECT_EQ(report[1], "Connecting to 127.0.0.1.");
    EXPECT_EQ(std::count(report.begin(), report.end(), std::string("Disconnected.")), 2);
    // The second letter started from an empty message: its one RCPT is in the script.
    EXPECT_EQ(server.Captured().size(), 1u);
    EXPECT_TRUE(Dialogs().boxes.empty()) << "the engine's error text is shown nowhere";
}

TEST_F(MailingRun, EverySessionLogsInAnewAlsoAfterARefusedQuit)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-auth-quit-refused.txt")),
                          ScriptCertificates::Get().ServerContext());
    UseServer(server);
    TrustTestCA();
    SetEntries({{"first@example.net", true}, {"second@example.net", true}});
    UseLogin("mailer", "Se-cret 1");
    settings->CheckBox2->SetChecked(true);

    form.N28->Click();
    ExpectScript(server);

    // The letter was accepted before QUIT was refused: it counts as sent.
    const std::vector<std::string> expected = {
        SendingTo("first@example.net"), Success(), ">", SendingTo("second@example.net"), Success(), ">", Totals(2, 2),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    for (const std::string& line : Report())
        EXPECT_EQ(line.find("Se-cret"), std::string::npos) << "the password never reaches the report";
    const auto captured = server.Captured();
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_NE(captured[0].find("text/html"), std::string::npos);
}

TEST_F(MailingRun, UnreachableServerFailsEveryEntryAndLeavesTheMessageEmpty)
{
    settings->LabeledEdit7->SetText(std::to_string(ClosedPort()));
    SetEntries({{"one@example.net", true}, {"two@example.net[Two]", true}});

    form.N28->Click();

    // The reason words the refused connect and keeps the system's own text after it.
    const std::vector<std::string> own = OwnLines();
    ASSERT_EQ(own.size(), 9u) << JoinLines(Report());
    const std::string reason = Reason(u8"сервер отверг подключение (порт закрыт): ");
    EXPECT_TRUE(own[2].starts_with(reason)) << own[2];
    const std::vector<std::string> expected = {
        SendingTo("one@example.net"),
        Failure(),
        own[2],
        ">",
        SendingTo("two@example.net[Two]"),
        Failure(),
        own[2],
        ">",
        Totals(0, 2),
    };
    EXPECT_EQ(own, expected) << JoinLines(Report());
    const std::vector<std::string> report = Report();
    EXPECT_EQ(std::count(report.begin(), report.end(), std::string("Connecting to 127.0.0.1.")), 2);
    EXPECT_EQ(form.KvMessage1->MessageParts().Count(), 0);
    EXPECT_EQ(form.KvMessage1->Recipients().Count(), 0);
    EXPECT_FALSE(form.KvSMTP1->IsConnected());
}

TEST_F(MailingRun, TheReasonTellsARefusedConnectionFromAnUnreachableServer)
{
    // Worded from the system's error number that the socket error carries, with the system's own
    // text after it.
    struct Case {
        const char* host;
        int port;
        std::u8string_view reason;
    } cases[] = {
        {"127.0.0.1", ClosedPort(), u8"сервер отверг подключение (порт закрыт): "},
        // The kernel refuses a TCP connect to the broadcast address at once; nothing leaves the
        // machine.
        {"255.255.255.255", 25, u8"сервер недоступен: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        settings->LabeledEdit3->SetText(c.host);
        settings->LabeledEdit7->SetText(std::to_string(c.port));
        SetEntries({{"one@example.net", true}});

        form.N28->Click();

        const std::vector<std::string> own = OwnLines();
        ASSERT_EQ(own.size(), 5u) << JoinLines(Report());
        EXPECT_TRUE(own[2].starts_with(Reason(c.reason))) << own[2];
    }
}

TEST_F(MailingRun, StopBetweenRecipientsLetsTheCurrentLetterFinish)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}, {"second@example.net", true}});
    // "Стоп" as the user chooses it while the first session runs.
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsConnected)
            Later([&] { form.N29->Click(); });
    });

    form.N28->Click();
    ExpectScript(server);

    const std::vector<std::string> expected = {
        SendingTo("reader@example.net"),
        Success(),
        ">",
        Ansi(u8"> Отсылка писем прервана пользователем"),
        ">",
        Totals(1, 2),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    EXPECT_FALSE(form.MailingActive);

    // The next run clears the request: outside a run "Стоп" only sets the flag.
    form.N29Click();
    EXPECT_TRUE(form.Run().StopRequested);
    settings->LabeledEdit7->SetText(std::to_string(ClosedPort()));
    SetEntries({{"reader@example.net", true}});
    form.N28->Click();
    EXPECT_EQ(OwnLines().back(), Totals(0, 1));
    EXPECT_FALSE(form.Run().StopRequested);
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

    const std::vector<std::string> expected = {SendingTo("reader@example.net"), Totals(0, 1)};
    EXPECT_EQ(Report(), expected) << JoinLines(Report());
    ASSERT_EQ(Dialogs().boxes.size(), 1u);
    EXPECT_EQ(Dialogs().boxes[0].text, "'abc' is not a valid integer value");
    EXPECT_EQ(Dialogs().boxes[0].kind, kv::ui::TMsgKind::mkError);
    EXPECT_FALSE(form.ProgressBar1->Visible());
    EXPECT_FALSE(form.MailingActive);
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
        EXPECT_FALSE(form.MailingActive);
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

TEST_F(MailingRun, SettingsChangedDuringALetterApplyFromTheNextRecipient)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-two-letters.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}, {"second@example.net", true}});
    // As if the settings window had been opened from a pass of window messages and changed.
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsConnected && form.Run().SentCount == 0)
            Later([&] {
                settings->LabeledEdit6->SetText("Changed");
                settings->LabeledEdit1->SetText("other@example.org");
                // The address change guesses a server of its own; keep ours.
                settings->LabeledEdit3->SetText("127.0.0.1");
            });
    });

    form.N28->Click();
    ExpectScript(server);

    const auto captured = server.Captured();
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_NE(captured[0].find("Subject: Test letter\r\n"), std::string::npos);
    EXPECT_NE(captured[1].find("Subject: Changed\r\n"), std::string::npos);
    // An entry without a name part: the bare address, no display name.
    EXPECT_NE(captured[1].find("To: second@example.net\r\n"), std::string::npos) << captured[1].substr(0, 600);
    EXPECT_EQ(OwnLines().back(), Totals(2, 2));
}

namespace {

std::string U8(std::u8string_view text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size())
        ++n;
    return n;
}

} // namespace

TEST_F(MailingRun, RunOverStartTLSWithAuthLoginDeliversEveryLetterToAiosmtpd)
{
    std::string why;
    if (!AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    const std::string user = "mailer@example.org";
    const std::string password = "s3cret pass:word";
    AiosmtpdPeer peer(user, password);
    UsePort(peer.Port());
    TrustTestCA();
    UseLogin(user, password);
    settings->LabeledEdit6->SetText(Ansi(u8"Отчёт за декабрь"));
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes.push_back(char((i * 7 + i / 256) & 0xFF));
    bytes += "\r\n.\r\n";
    const std::string attachment = WriteFile(TempDir(), "report.bin", bytes);
    form.ListBox1->Add(attachment);
    const std::vector<std::string> addresses = {"one@example.net", "two@example.net", "three@example.net"};
    SetEntries({{"one@example.net[One]", true}, {"two@example.net", true}, {"three@example.net[Three]", true}});

    form.N28->Click();

    const std::vector<std::string> expected = {
        SendingTo("one@example.net[One]"),
        Success(),
        ">",
        SendingTo("two@example.net"),
        Success(),
        ">",
        SendingTo("three@example.net[Three]"),
        Success(),
        ">",
        Totals(3, 3),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    for (const std::string& line : Report())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << "the password never reaches the report";

    // Each stored letter as a mail program reads it: one per recipient, intact.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const std::string stored = peer.WaitForMessage(n);
        ASSERT_FALSE(stored.empty()) << "the server stored no message " << n;
        EXPECT_NE(AiosmtpdPeer::Envelope(stored).find("RCPT " + addresses[size_t(n - 1)] + "\n"), std::string::npos)
            << AiosmtpdPeer::Envelope(stored);
        const auto parsed = AiosmtpdPeer::Parse(stored);
        ASSERT_TRUE(parsed.error.empty()) << parsed.error;
        EXPECT_TRUE(parsed.defects.empty()) << parsed.defects[0];
        EXPECT_EQ(parsed.subject, U8(u8"Отчёт за декабрь"));
        EXPECT_EQ(parsed.from, "Sender <sender@example.org>");
        ASSERT_EQ(parsed.files.size(), 1u);
        EXPECT_EQ(parsed.files[0].name, "report.bin");
        EXPECT_TRUE(parsed.files[0].bytes == bytes) << "attachment bytes differ";
    }
    EXPECT_TRUE(peer.WaitForMessage(4, 100).empty());
}

TEST_F(MailingRun, ServerWithoutAuthLoginGetsNothingAndTheReasonSaysWhatItOffers)
{
    std::string why;
    if (!AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    struct Case {
        const char* what;
        std::vector<std::string> mechanisms;
        std::u8string_view reason;
    } cases[] = {
        {"only PLAIN", {"PLAIN"}, u8"сервер не предлагает вход AUTH LOGIN (предлагает: PLAIN)"},
        {"no AUTH at all", {}, u8"сервер не предлагает вход AUTH LOGIN (и никакого другого)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AiosmtpdPeer peer("mailer@example.org", "pw of mine", {.mechanisms = c.mechanisms});
        UsePort(peer.Port());
        TrustTestCA();
        UseLogin("mailer@example.org", "pw of mine");
        SetEntries({{"reader@example.net", true}, {"second@example.net", true}, {"third@example.net", true}});

        form.N28->Click();

        // Every further recipient would meet the same server: the run ends after the first.
        const std::vector<std::string> expected = {
            SendingTo("reader@example.net"),
            Failure(),
            Reason(c.reason),
            ">",
            Ansi(u8"> Сервер не предлагает вход AUTH LOGIN: отсылка писем остановлена, проверьте сервер и вход в "
                 u8"настройках"),
            ">",
            Totals(0, 3),
        };
        EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
        // Nothing went out unauthenticated: after the EHLO over TLS, only QUIT; and one session.
        const std::string commands = peer.Commands();
        for (const char* command : {"AUTH", "RSET", "MAIL", "RCPT", "DATA"})
            EXPECT_EQ(commands.find(command), std::string::npos) << command << " in\n" << commands;
        EXPECT_EQ(Occurrences(commands, "STARTTLS"), 1u) << commands;
        EXPECT_EQ(Occurrences(commands, "QUIT"), 1u) << commands;
        EXPECT_FALSE(form.MailingActive);
        EXPECT_TRUE(peer.WaitForMessage(1, 100).empty());
    }
}

TEST_F(MailingRun, CyrillicLoginAndPasswordLogInAsTheServerKeepsThem)
{
    std::string why;
    if (!AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    // The server compares with the UTF-8 bytes; the settings hold the program's cp1251.
    AiosmtpdPeer peer(U8(u8"Почтальон"), U8(u8"Пароль-1"));
    UsePort(peer.Port());
    TrustTestCA();
    UseLogin(Ansi(u8"Почтальон"), Ansi(u8"Пароль-1"));
    SetEntries({{"reader@example.net", true}});

    form.N28->Click();

    EXPECT_EQ(OwnLines(), (std::vector<std::string>{SendingTo("reader@example.net"), Success(), ">", Totals(1, 1)}))
        << JoinLines(Report());
    EXPECT_FALSE(peer.WaitForMessage(1).empty());
}

TEST_F(MailingRun, ARefusedLoginEndsTheRunAfterItsRecipient)
{
    std::string why;
    if (!AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    AiosmtpdPeer peer("mailer@example.org", "the right one");
    UsePort(peer.Port());
    TrustTestCA();
    UseLogin("mailer@example.org", "a wrong one");
    SetEntries({{"one@example.net", true}, {"two@example.net", true}, {"three@example.net", true}});

    form.N28->Click();

    const std::vector<std::string> expected = {
        SendingTo("one@example.net"),
        Failure(),
        Reason(std::string("535 5.7.8 Authentication credentials invalid")),
        ">",
        Ansi(u8"> Сервер отклонил вход: отсылка писем остановлена, проверьте логин и пароль в настройках"),
        ">",
        Totals(0, 3),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    // One session, one AUTH exchange: the account is not tried once a recipient.
    const std::string commands = peer.Commands();
    EXPECT_EQ(Occurrences(commands, "AUTH LOGIN"), 1u) << commands;
    EXPECT_EQ(commands.find("MAIL"), std::string::npos) << commands;
    EXPECT_FALSE(form.MailingActive);
}

TEST_F(MailingRun, OnlyALoginRefusedForGoodEndsTheRun)
{
    // The first recipient's login is refused with the code; the second session logs in and
    // delivers unless the run has stopped. 535, 534 and 530 refuse for good; a 454 is a
    // temporary failure, and a 421 the server closing, which the next session may not meet.
    struct Case {
        const char* refusal; // where and how: after the AUTH command or after the password
        bool atPassword;
        bool stops;
    } cases[] = {
        {"535 5.7.8 authentication failed", true, true},   {"534 5.7.9 mechanism too weak", false, true},
        {"530 5.7.0 authentication required", true, true}, {"454 4.7.0 temporary authentication failure", true, false},
        {"454 4.7.0 try again later", false, false},
    };
    const std::string tls = "S: 220 mx.example.org ESMTP ready\nC: EHLO client.example.org\n"
                            "S: 250-mx.example.org\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 2.0.0 go ahead\ntls\n"
                            "C: EHLO client.example.org\nS: 250-mx.example.org\nS: 250 AUTH LOGIN\nC: AUTH LOGIN\n";
    const std::string credentials = "S: 334 VXNlcm5hbWU6\nC: b64(mailer)\nS: 334 UGFzc3dvcmQ6\nC: b64(Se-cret 1)\n";
    const std::string quit = "C: QUIT\nS: 221 bye\nwait close\n";
    TrustTestCA();
    UseLogin("mailer", "Se-cret 1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        std::string script = tls + (c.atPassword ? credentials : "") + "S: " + c.refusal + "\n" + quit;
        if (!c.stops)
            script += "accept\n" + tls + credentials +
                      "S: 235 2.7.0 accepted\nC: RSET\nS: 250 ok\nC: MAIL FROM: <sender@example.org>\nS: 250 ok\n"
                      "C: RCPT TO:<second@example.net>\nS: 250 ok\nC: DATA\nS: 354 go ahead\nC~ .\n"
                      "S: 250 ok queued\n" +
                      quit;
        ScriptedServer server(Transcript::Parse(script, c.refusal), ScriptCertificates::Get().ServerContext());
        UseServer(server);
        SetEntries({{"first@example.net", true}, {"second@example.net", true}});

        form.N28->Click();
        ExpectScript(server);

        std::vector<std::string> expected = {SendingTo("first@example.net"), Failure(), Reason(std::string(c.refusal)),
                                             ">"};
        if (c.stops) {
            expected.push_back(
                Ansi(u8"> Сервер отклонил вход: отсылка писем остановлена, проверьте логин и пароль в настройках"));
            expected.push_back(">");
            expected.push_back(Totals(0, 2));
        } else {
            for (const std::string& line : {SendingTo("second@example.net"), Success(), std::string(">"), Totals(1, 2)})
                expected.push_back(line);
        }
        EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    }
}

TEST_F(MailingRun, ALetterOverTheServersSizeLimitEndsTheRunBeforeItsEnvelope)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-size-over-limit.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}, {"second@example.net", true}});

    form.N28->Click();
    ExpectScript(server);

    const std::vector<std::string> own = OwnLines();
    ASSERT_EQ(own.size(), 7u) << JoinLines(Report());
    // Both sizes are named: the letter's as the server would count it, and the limit.
    const std::string reason = Reason(u8"письмо занимает ");
    const std::string limit = Ansi(u8" байт, а сервер принимает не больше 100 байт");
    EXPECT_TRUE(own[2].starts_with(reason) && own[2].ends_with(limit)) << own[2];
    const std::string size = own[2].substr(reason.size(), own[2].size() - reason.size() - limit.size());
    EXPECT_GT(std::stoll(size), 100) << own[2];
    const std::vector<std::string> expected = {
        SendingTo("reader@example.net"),
        Failure(),
        own[2],
        ">",
        Ansi(u8"> Письмо больше, чем принимает сервер: отсылка писем остановлена"),
        ">",
        Totals(0, 2),
    };
    EXPECT_EQ(own, expected);
}

TEST_F(MailingRun, ImplicitTLSPortSpeaksTLSFromTheFirstByte)
{
    // Port 465 is TLS from the first byte; every other port switches with STARTTLS when offered.
    EXPECT_EQ(form.KvSMTP1->ImplicitTLSPort, 465);
    EXPECT_EQ(TMailingRun::TLSModeForPort(465, 465), utUseImplicitTLS);
    EXPECT_EQ(TMailingRun::TLSModeForPort(25, 465), utUseExplicitTLS);
    EXPECT_EQ(TMailingRun::TLSModeForPort(587, 465), utUseExplicitTLS);

    std::string why;
    if (!AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    AiosmtpdPeer peer("mailer@example.org", "implicit pw", AiosmtpdPeer::Mode::Implicit);
    // The peer's port, which the system picked, stands for 465.
    form.KvSMTP1->ImplicitTLSPort = peer.Port();
    UsePort(peer.Port());
    TrustTestCA();
    UseLogin("mailer@example.org", "implicit pw");
    SetEntries({{"reader@example.net", true}});

    form.N28->Click();

    EXPECT_EQ(OwnLines(), (std::vector<std::string>{SendingTo("reader@example.net"), Success(), ">", Totals(1, 1)}))
        << JoinLines(Report());
    const std::string stored = peer.WaitForMessage(1);
    ASSERT_FALSE(stored.empty());
    EXPECT_NE(AiosmtpdPeer::Envelope(stored).find("RCPT reader@example.net\n"), std::string::npos);
}

TEST_F(MailingRun, UntrustedCertificateFailsTheRecipientWithTheReasonAndTheHost)
{
    std::string why;
    if (!AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    // The test CA is not trusted here: the server's certificate leads to no trusted root.
    for (const auto mode : {AiosmtpdPeer::Mode::StartTLS, AiosmtpdPeer::Mode::Implicit}) {
        SCOPED_TRACE(mode == AiosmtpdPeer::Mode::Implicit ? "TLS from the first byte" : "STARTTLS");
        AiosmtpdPeer peer("mailer@example.org", "pw of mine", mode);
        form.KvSMTP1->ImplicitTLSPort = mode == AiosmtpdPeer::Mode::Implicit ? peer.Port() : 465;
        UsePort(peer.Port());
        UseLogin("mailer@example.org", "pw of mine");
        SetEntries({{"reader@example.net", true}});

        form.N28->Click();

        const std::vector<std::string> expected = {
            SendingTo("reader@example.net"),
            Failure(),
            Reason(u8"сертификат сервера 127.0.0.1 не заверен доверенным центром сертификации"),
            ">",
            Totals(0, 1),
        };
        EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
        EXPECT_TRUE(peer.WaitForMessage(1, 100).empty());
    }
}

TEST_F(MailingRun, ServerWithoutStartTLSNeverSeesTheLogIn)
{
    // Anything after EHLO but QUIT would be a difference of the script: no AUTH goes out.
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-no-starttls-login.txt")));
    UseServer(server);
    UseLogin("mailer", "Se-cret 1");
    SetEntries({{"reader@example.net", true}});

    form.N28->Click();
    ExpectScript(server);

    const std::vector<std::string> expected = {
        SendingTo("reader@example.net"),
        Failure(),
        Reason(u8"сервер не предлагает шифрование (STARTTLS), пароль не отправлен"),
        ">",
        Totals(0, 1),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
}

TEST_F(MailingRun, SilentServerFailsTheRecipientWithinTheTimeOutWhileTheWindowLives)
{
    SilentListener silent;
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-letter-to-second.txt")));
    // Long beside the timer's 200 ms, so the timer comes inside the wait on a busy machine too.
    const int timeout = 2000;
    settings->LabeledEdit8->SetText(std::to_string(timeout));
    UsePort(silent.Port());
    SetEntries({{"first@example.net", true}, {"second@example.net", true}});
    Clock::time_point start;
    long long timerAt = -1;
    long long firstEndAt = -1;
    OnSessionStatus([&](TKvStatus st) {
        // Connected to the silent server: the wait for its greeting begins.
        if (st == hsConnected && firstEndAt < 0)
            Later([&] { timerAt = MsSince(start); }, 200);
        // The first session is over; the next recipient goes to a server that answers.
        if (st == hsDisconnected && firstEndAt < 0) {
            firstEndAt = MsSince(start);
            UseServer(server);
        }
    });

    start = Clock::now();
    form.N28->Click();
    ExpectScript(server);

    const std::vector<std::string> expected = {
        SendingTo("first@example.net"),
        Failure(),
        Reason(kv::Format(Ansi(u8"сервер не ответил за отведённое время (%d мс)"), timeout)),
        ">",
        SendingTo("second@example.net"),
        Success(),
        ">",
        Totals(1, 2),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    ASSERT_GE(firstEndAt, 0);
    EXPECT_GE(firstEndAt, timeout) << "the wait ended before its time-out";
    EXPECT_LE(firstEndAt, kvtest::HangCeilingMs(timeout)) << "the silent server held the window too long";
    EXPECT_GE(timerAt, 0) << "no Qt timer fired while the session waited";
    EXPECT_LT(timerAt, firstEndAt) << "the timer fired only after the wait";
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
    EXPECT_FALSE(form.MailingActive);
}

TEST_F(MailingRun, ServerRefusalAfterTheLetterIsTheReason)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-421-after-data.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}});

    form.N28->Click();
    ExpectScript(server);

    const std::vector<std::string> expected = {
        SendingTo("reader@example.net"),
        Failure(),
        Reason(std::string("421 4.3.2 mx.example.org shutting down, try again later")),
        ">",
        Totals(0, 1),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    EXPECT_FALSE(form.KvSMTP1->IsConnected());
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
    EXPECT_FALSE(form.MailingActive);
}

TEST_F(MailingRun, AttachmentRemovedBetweenRecipientsFailsOnlyTheLaterOnes)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    const std::string attachment = WriteFile(TempDir(), "notes.txt", "the notes\r\n");
    form.ListBox1->Add(attachment);
    SetEntries({{"reader@example.net", true}, {"second@example.net", true}, {"third@example.net", true}});
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsDisconnected)
            std::filesystem::remove(attachment);
    });

    form.N28->Click();
    ExpectScript(server);

    const std::string reason = Reason(Ansi(u8"файл вложения не найден: ") + attachment);
    const std::vector<std::string> expected = {
        SendingTo("reader@example.net"),
        Success(),
        ">",
        SendingTo("second@example.net"),
        Failure(),
        reason,
        ">",
        SendingTo("third@example.net"),
        Failure(),
        reason,
        ">",
        Totals(1, 3),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    ASSERT_EQ(server.Captured().size(), 1u);
    EXPECT_NE(server.Captured()[0].find("notes.txt"), std::string::npos);
    EXPECT_EQ(form.KvMessage1->MessageParts().Count(), 0);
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
        EXPECT_FALSE(form.MailingActive);
        EXPECT_TRUE(form.ProgressBar1->isHidden());
    }
    // A new letter brings the editor back.
    form.N22Click();
    EXPECT_TRUE(WaitUntil([&] { return form.WebBrowser1->DesignMode() == "On"; }, 30000));
    EXPECT_EQ(form.DocumentText(), "");
    std::filesystem::remove_all(dir);
}
