// The mailing run on its own, without a window: the walk over the recipient list against a
// scripted SMTP server on 127.0.0.1 and against aiosmtpd over TLS, the report lines it tells with
// the reason of every failure, the failures that end the run, the size of the body for the
// progress, the settings read afresh for every recipient, the events that pass while a server
// keeps the run waiting, and the attachments that go away during a run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "AiosmtpdPeer.h"
#include "KvExceptions.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "MailingRunSeam.h"
#include "RunTestHelpers.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "TestTime.h"
#include "run/MailingRun.h"
#include "run/RunText.h"
#include "smtp/KvSMTP.h"

using namespace kvtest;

namespace {

std::string Ansi(std::u8string_view text)
{
    return kv::run::Text(text);
}

using kvtest::Clock;
using kvtest::ClosedPort;
using kvtest::Entry;
using kvtest::JoinLines;
using kvtest::MsSince;
using kvtest::SilentListener;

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

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& bytes)
{
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string ReadFile(const std::string& path)
{
    return kvtest::ReadFileBytes(path);
}

// The settings as plain values; the port and the time-out as the texts a user types.
class PlainSettings final : public TRunSettings {
public:
    std::vector<Entry> entries;
    TLetterSettings letter;
    std::string portText = "25";
    std::string timeoutText = std::to_string(kvtest::PatientMs);
    std::vector<std::string> attachments;

    bool Available() const override { return true; }
    int RecipientCount() const override { return int(entries.size()); }
    bool RecipientChecked(int index) const override { return entries.at(size_t(index)).checked; }
    std::string Recipient(int index) const override { return entries.at(size_t(index)).text; }
    int CheckedRecipientCount() const override
    {
        return int(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.checked; }));
    }
    TLetterSettings LetterSettings() const override
    {
        TLetterSettings l = letter;
        l.port = kv::StrToInt(portText);
        l.timeout = kv::StrToInt(timeoutText);
        return l;
    }
    TStringList Attachments() const override
    {
        TStringList l;
        for (const std::string& path : attachments)
            l.Add(path);
        return l;
    }
};

// A run with its events written down: the report as a window would show it, the recipients
// reached, the body's size. Actions put off with Later run in the run's passes of events, as a
// user's click arrives while a desktop program lets its messages run.
class RunAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.letter.subject = "Test letter";
        settings.letter.fromAddress = "sender@example.org";
        settings.letter.fromName = "Sender";
        settings.letter.server = "127.0.0.1";
        Session().HeloName = "client.example.org";
        run.NowText = [this] { return now; };
        run.OnReportLine = [this](const std::string& line) { report.push_back(line); };
        run.OnStatus = [this](const std::string& text) { report.push_back(text); };
        run.OnRecipient = [this](int index, const std::string&) { reached.push_back(index); };
        run.OnProgressBegin = [this](int64_t size) { progressSize = int(size); };
        run.PumpEvents = [this] { RunDueActions(); };
        savedStatus = Session().OnStatus;
    }

    // The session and the message the run drives.
    TKvSMTP& Session() { return TMailingRunSeam::Session(run); }
    TKvMessage& Message() { return TMailingRunSeam::Message(run); }

    // Begin, Send, End, as the window runs them; End also when Send raises.
    void Start()
    {
        report.clear();
        run.Begin();
        try {
            run.Send(letter, settings);
        } catch (...) {
            run.End(settings);
            throw;
        }
        run.End(settings);
    }

    void RunDueActions()
    {
        const auto t = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->first <= t) {
                auto action = std::move(it->second);
                it = pending.erase(it);
                action();
                it = pending.begin();
            } else {
                ++it;
            }
        }
    }
    void Later(std::function<void()> action, int ms = 0)
    {
        pending.emplace_back(Clock::now() + std::chrono::milliseconds(ms), std::move(action));
    }
    // The tests' one status hook: react sees every status the session reports, before the run's
    // own handler does.
    void OnSessionStatus(std::function<void(TKvStatus)> react)
    {
        Session().OnStatus = [this, react = std::move(react)](TObject* s, TKvStatus st, const std::string& text) {
            react(st);
            savedStatus(s, st, text);
        };
    }

    void SetEntries(const std::vector<Entry>& entries) { settings.entries = entries; }
    void UseServer(const ScriptedServer& server) { UsePort(server.Port()); }
    void UsePort(int port) { settings.portText = std::to_string(port); }
    void UseLogin(const std::string& login, const std::string& password)
    {
        settings.letter.authenticate = true;
        settings.letter.userName = login;
        settings.letter.password = TRunPassword(password);
    }
    void AddAttachment(const std::string& path) { settings.attachments.push_back(path); }
    // The tests' own CA, as a private CA would be trusted; the system's store stays in use.
    void TrustTestCA() { TMailingRunSeam::TLSHandler(run).ExtraCAFile = ScriptCertificates::Get().CAFile(); }
    std::string TempDir()
    {
        folders.push_back(std::make_unique<ScratchDir>());
        return folders.back()->Path();
    }

    std::vector<std::string> Report() const { return report; }
    // The report without the engine's status lines: the run's own lines begin with ">".
    std::vector<std::string> OwnLines() const
    {
        std::vector<std::string> r;
        for (const std::string& line : report)
            if (line.starts_with(">"))
                r.push_back(line);
        return r;
    }
    std::string SendingTo(const std::string& entry) const
    {
        return kv::Format(Ansi(u8"> [%s] Отправка на: %s"), now, entry);
    }
    std::string Totals(int sent, int of) const
    {
        return kv::Format(Ansi(u8"> [%s] Успешно отправлено: %d/%d"), now, sent, of);
    }
    std::string Line(std::u8string_view format) const { return kv::Format(Ansi(format), now); }
    std::string Success() const { return Line(u8"> [%s] Отправка произведена успешно"); }
    // Letters the server accepted so far, as the report tells them.
    int Sent() const { return int(std::count(report.begin(), report.end(), Success())); }
    std::string Failure() const { return Line(u8"> [%s] Отправка провалена"); }
    static std::string Reason(std::u8string_view text) { return Ansi(u8"> Причина: ") + Ansi(text); }
    static std::string Reason(const std::string& text) { return Ansi(u8"> Причина: ") + text; }

    static void ExpectScript(ScriptedServer& server)
    {
        const auto differences = server.Finish();
        EXPECT_TRUE(differences.empty()) << JoinLines(differences);
    }

    const std::string now = "15.12.2026 10:20:30";
    TMailingRun run;
    PlainSettings settings;
    TRunLetter letter{" ", {}, {}};
    std::vector<std::string> report;
    std::vector<int> reached;
    int progressSize = -1;
    std::deque<std::pair<Clock::time_point, std::function<void()>>> pending;
    std::vector<std::unique_ptr<ScratchDir>> folders;
    TKvStatusEvent savedStatus;
};

} // namespace

// A session trace holds the session once: the renders that size the bar never reach it. The
// trace file is opened once per process at its first use, so the traced run is a child's.
TEST_F(RunAlone, SessionTraceHoldsTheLetterOnceAndNothingOfTheBarSizing)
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
            AddAttachment(attachment);
            SetEntries({{"reader@example.net", true}});
            Start();
            const bool scripted = server.Finish().empty();
            std::exit(scripted && Sent() == 1 ? 0 : 1);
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

TEST_F(RunAlone, RefusedRecipientGivesTheFailureLineAndTheRunGoesOn)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-refused-then-accepted.txt")));
    UseServer(server);
    SetEntries({{"gone@example.net", true}, {"reader@example.net", true}});

    Start();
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
}

TEST_F(RunAlone, EverySessionLogsInAnewAlsoAfterARefusedQuit)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-auth-quit-refused.txt")),
                          ScriptCertificates::Get().ServerContext());
    UseServer(server);
    TrustTestCA();
    SetEntries({{"first@example.net", true}, {"second@example.net", true}});
    UseLogin("mailer", "Se-cret 1");
    settings.letter.html = true;

    Start();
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

TEST_F(RunAlone, UnreachableServerFailsEveryEntryAndLeavesTheMessageEmpty)
{
    UsePort(ClosedPort());
    SetEntries({{"one@example.net", true}, {"two@example.net[Two]", true}});

    Start();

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
    EXPECT_EQ(Message().MessageParts().Count(), 0);
    EXPECT_EQ(Message().Recipients().Count(), 0);
    EXPECT_FALSE(Session().IsConnected());
}

TEST_F(RunAlone, TheReasonTellsARefusedConnectionFromAnUnreachableServer)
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
        settings.letter.server = c.host;
        UsePort(c.port);
        SetEntries({{"one@example.net", true}});

        Start();

        const std::vector<std::string> own = OwnLines();
        ASSERT_EQ(own.size(), 5u) << JoinLines(Report());
        EXPECT_TRUE(own[2].starts_with(Reason(c.reason))) << own[2];
    }
}

TEST_F(RunAlone, SettingsChangedDuringALetterApplyFromTheNextRecipient)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-two-letters.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}, {"second@example.net", true}});
    // As if the settings window had been opened from a pass of window messages and changed.
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsConnected && Sent() == 0)
            Later([&] {
                settings.letter.subject = "Changed";
                settings.letter.fromAddress = "other@example.org";
            });
    });

    Start();
    ExpectScript(server);

    const auto captured = server.Captured();
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_NE(captured[0].find("Subject: Test letter\r\n"), std::string::npos);
    EXPECT_NE(captured[1].find("Subject: Changed\r\n"), std::string::npos);
    // An entry without a name part: the bare address, no display name.
    EXPECT_NE(captured[1].find("To: second@example.net\r\n"), std::string::npos) << captured[1].substr(0, 600);
    EXPECT_EQ(OwnLines().back(), Totals(2, 2));
}

TEST_F(RunAlone, RunOverStartTLSWithAuthLoginDeliversEveryLetterToAiosmtpd)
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
    settings.letter.subject = Ansi(u8"Отчёт за декабрь");
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes.push_back(char((i * 7 + i / 256) & 0xFF));
    bytes += "\r\n.\r\n";
    const std::string attachment = WriteFile(TempDir(), "report.bin", bytes);
    AddAttachment(attachment);
    const std::vector<std::string> addresses = {"one@example.net", "two@example.net", "three@example.net"};
    SetEntries({{"one@example.net[One]", true}, {"two@example.net", true}, {"three@example.net[Three]", true}});

    Start();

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

TEST_F(RunAlone, ServerWithoutAuthLoginGetsNothingAndTheReasonSaysWhatItOffers)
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

        Start();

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
        EXPECT_FALSE(run.Active());
        EXPECT_TRUE(peer.WaitForMessage(1, 100).empty());
    }
}

TEST_F(RunAlone, CyrillicLoginAndPasswordLogInAsTheServerKeepsThem)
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

    Start();

    EXPECT_EQ(OwnLines(), (std::vector<std::string>{SendingTo("reader@example.net"), Success(), ">", Totals(1, 1)}))
        << JoinLines(Report());
    EXPECT_FALSE(peer.WaitForMessage(1).empty());
}

// A failure that every further recipient would meet ends the run after its recipient, as "Стоп"
// would, with a line that says why; any other failure lets the run go on. A login refused for good
// (535, 534, 530) ends it, so the account is not tried once a recipient; a 454 is a temporary
// failure, which the next session may not meet. A letter over the server's size limit is refused
// before its envelope, and the next would be as well. Each scripted session is the whole of what
// the server takes: the run that ends opens no second session.
TEST_F(RunAlone, AFailureThatEveryFurtherRecipientWouldMeetEndsTheRun)
{
    const std::string loginStop =
        Ansi(u8"> Сервер отклонил вход: отсылка писем остановлена, проверьте логин и пароль в настройках");
    const std::string sizeStop = Ansi(u8"> Письмо больше, чем принимает сервер: отсылка писем остановлена");
    const std::string tls = "S: 220 mx.example.org ESMTP ready\nC: EHLO client.example.org\n"
                            "S: 250-mx.example.org\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 2.0.0 go ahead\ntls\n"
                            "C: EHLO client.example.org\nS: 250-mx.example.org\nS: 250 AUTH LOGIN\nC: AUTH LOGIN\n";
    const auto credentialsOf = [](const std::string& password) {
        return "S: 334 VXNlcm5hbWU6\nC: b64(mailer)\nS: 334 UGFzc3dvcmQ6\nC: b64(" + password + ")\n";
    };
    const std::string credentials = credentialsOf("Se-cret 1");
    const std::string quit = "C: QUIT\nS: 221 bye\nwait close\n";
    const std::string secondLetter = "accept\n" + tls + credentials +
                                     "S: 235 2.7.0 accepted\nC: RSET\nS: 250 ok\nC: MAIL FROM: <sender@example.org>\n"
                                     "S: 250 ok\nC: RCPT TO:<second@example.net>\nS: 250 ok\nC: DATA\n"
                                     "S: 354 go ahead\nC~ .\nS: 250 ok queued\n" +
                                     quit;
    // The refusal after the AUTH command or after the password, and what it ends.
    const auto refusal = [&](const std::string& reply, bool atPassword, bool stops) {
        return tls + (atPassword ? credentials : "") + "S: " + reply + "\n" + quit + (stops ? "" : secondLetter);
    };
    struct Case {
        const char* name;
        // The scripted server's sessions; empty: aiosmtpd, which knows another password.
        std::string script;
        std::string login, password; // no login: no log-in
        // The reason line's text; "{size}" stands for the letter's size, over the limit of 100.
        std::string reason;
        std::string stopLine; // empty: the run goes on, and the second letter goes out
    };
    const std::vector<Case> cases = {
        {"535 after the password", refusal("535 5.7.8 authentication failed", true, true), "mailer", "Se-cret 1",
         "535 5.7.8 authentication failed", loginStop},
        {"534 after AUTH", refusal("534 5.7.9 mechanism too weak", false, true), "mailer", "Se-cret 1",
         "534 5.7.9 mechanism too weak", loginStop},
        {"530 after the password", refusal("530 5.7.0 authentication required", true, true), "mailer", "Se-cret 1",
         "530 5.7.0 authentication required", loginStop},
        {"454 after the password", refusal("454 4.7.0 temporary authentication failure", true, false), "mailer",
         "Se-cret 1", "454 4.7.0 temporary authentication failure", ""},
        {"454 after AUTH", refusal("454 4.7.0 try again later", false, false), "mailer", "Se-cret 1",
         "454 4.7.0 try again later", ""},
        // A server that repeats the password: the reason masks it where it stands alone, and
        // only there ("Authentication" keeps its "a").
        {"535 that repeats a short password",
         tls + credentialsOf("a") + "S: 535 5.7.8 Authentication failed for a\n" + quit, "mailer", "a",
         "535 5.7.8 Authentication failed for ***", loginStop},
        {"aiosmtpd refuses the password", "", "mailer@example.org", "a wrong one",
         "535 5.7.8 Authentication credentials invalid", loginStop},
        {"letter over the size limit", kvtest::ReadFileBytes(DataPath("smtp/run-size-over-limit.txt")), "", "",
         Ansi(u8"письмо занимает {size} байт, а сервер принимает не больше 100 байт"), sizeStop},
    };
    TrustTestCA();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScriptedServer> server;
        std::unique_ptr<AiosmtpdPeer> peer;
        if (!c.script.empty()) {
            server = std::make_unique<ScriptedServer>(Transcript::Parse(c.script, c.name),
                                                      ScriptCertificates::Get().ServerContext());
            UseServer(*server);
        } else {
            std::string why;
            if (!AiosmtpdPeer::Available(why)) {
                std::printf("skipped: %s\n", why.c_str());
                continue;
            }
            peer = std::make_unique<AiosmtpdPeer>("mailer@example.org", "the right one");
            UsePort(peer->Port());
        }
        settings.letter.authenticate = false;
        if (!c.login.empty())
            UseLogin(c.login, c.password);
        SetEntries({{"first@example.net", true}, {"second@example.net", true}});

        Start();
        if (server)
            ExpectScript(*server);

        const std::vector<std::string> own = OwnLines();
        ASSERT_GE(own.size(), 3u) << JoinLines(Report());
        std::string reason = Reason(c.reason);
        if (const size_t at = reason.find("{size}"); at != std::string::npos) {
            // Both sizes are named: the letter's as the server would count it, and the limit.
            const std::string before = reason.substr(0, at), after = reason.substr(at + 6);
            ASSERT_TRUE(own[2].starts_with(before) && own[2].ends_with(after)) << own[2];
            const std::string size = own[2].substr(before.size(), own[2].size() - before.size() - after.size());
            EXPECT_GT(std::stoll(size), 100) << own[2];
            reason = own[2];
        }
        std::vector<std::string> expected = {SendingTo("first@example.net"), Failure(), reason, ">"};
        if (!c.stopLine.empty()) {
            for (const std::string& line : {c.stopLine, std::string(">"), Totals(0, 2)})
                expected.push_back(line);
        } else {
            for (const std::string& line : {SendingTo("second@example.net"), Success(), std::string(">"), Totals(1, 2)})
                expected.push_back(line);
        }
        EXPECT_EQ(own, expected) << JoinLines(Report());
        EXPECT_FALSE(run.Active());
        if (peer) {
            // One session, one AUTH exchange, and no letter.
            const std::string commands = peer->Commands();
            EXPECT_EQ(Occurrences(commands, "AUTH LOGIN"), 1u) << commands;
            EXPECT_EQ(commands.find("MAIL"), std::string::npos) << commands;
        }
    }
}

TEST_F(RunAlone, ImplicitTLSPortSpeaksTLSFromTheFirstByte)
{
    // Port 465 is TLS from the first byte; every other port switches with STARTTLS when offered.
    EXPECT_EQ(Session().ImplicitTLSPort, 465);
    EXPECT_EQ(TMailingRunSeam::TLSModeForPort(465, 465), utUseImplicitTLS);
    EXPECT_EQ(TMailingRunSeam::TLSModeForPort(25, 465), utUseExplicitTLS);
    EXPECT_EQ(TMailingRunSeam::TLSModeForPort(587, 465), utUseExplicitTLS);

    std::string why;
    if (!AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    AiosmtpdPeer peer("mailer@example.org", "implicit pw", AiosmtpdPeer::Mode::Implicit);
    // The peer's port, which the system picked, stands for 465.
    Session().ImplicitTLSPort = peer.Port();
    UsePort(peer.Port());
    TrustTestCA();
    UseLogin("mailer@example.org", "implicit pw");
    SetEntries({{"reader@example.net", true}});

    Start();

    EXPECT_EQ(OwnLines(), (std::vector<std::string>{SendingTo("reader@example.net"), Success(), ">", Totals(1, 1)}))
        << JoinLines(Report());
    const std::string stored = peer.WaitForMessage(1);
    ASSERT_FALSE(stored.empty());
    EXPECT_NE(AiosmtpdPeer::Envelope(stored).find("RCPT reader@example.net\n"), std::string::npos);
}

TEST_F(RunAlone, UntrustedCertificateFailsTheRecipientWithTheReasonAndTheHost)
{
    std::string why;
    if (!AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    // The test CA is not trusted here: the server's certificate leads to no trusted root.
    for (const auto mode : {AiosmtpdPeer::Mode::StartTLS, AiosmtpdPeer::Mode::Implicit}) {
        SCOPED_TRACE(mode == AiosmtpdPeer::Mode::Implicit ? "TLS from the first byte" : "STARTTLS");
        AiosmtpdPeer peer("mailer@example.org", "pw of mine", mode);
        Session().ImplicitTLSPort = mode == AiosmtpdPeer::Mode::Implicit ? peer.Port() : 465;
        UsePort(peer.Port());
        UseLogin("mailer@example.org", "pw of mine");
        SetEntries({{"reader@example.net", true}});

        Start();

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

TEST_F(RunAlone, ServerWithoutStartTLSNeverSeesTheLogIn)
{
    // Anything after EHLO but QUIT would be a difference of the script: no AUTH goes out.
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-no-starttls-login.txt")));
    UseServer(server);
    UseLogin("mailer", "Se-cret 1");
    SetEntries({{"reader@example.net", true}});

    Start();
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

TEST_F(RunAlone, SilentServerFailsTheRecipientWithinTheTimeOutWhileEventsPass)
{
    SilentListener silent;
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-letter-to-second.txt")));
    // Long beside the timer's 200 ms, so the timer comes inside the wait on a busy machine too.
    const int timeout = 2000;
    settings.timeoutText = std::to_string(timeout);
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
    Start();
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
    EXPECT_LE(firstEndAt, kvtest::HangCeilingMs(timeout)) << "the silent server held the run too long";
    EXPECT_GE(timerAt, 0) << "no pass of events ran while the session waited";
    EXPECT_LT(timerAt, firstEndAt) << "the pass ran only after the wait";
}

TEST_F(RunAlone, ServerRefusalAfterTheLetterIsTheReason)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-421-after-data.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}});

    Start();
    ExpectScript(server);

    const std::vector<std::string> expected = {
        SendingTo("reader@example.net"),
        Failure(),
        Reason(std::string("421 4.3.2 mx.example.org shutting down, try again later")),
        ">",
        Totals(0, 1),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    EXPECT_FALSE(Session().IsConnected());
}

TEST_F(RunAlone, AttachmentRemovedBetweenRecipientsFailsOnlyTheLaterOnes)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    const std::string attachment = WriteFile(TempDir(), "notes.txt", "the notes\r\n");
    AddAttachment(attachment);
    SetEntries({{"reader@example.net", true}, {"second@example.net", true}, {"third@example.net", true}});
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsDisconnected)
            std::filesystem::remove(attachment);
    });

    Start();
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
    EXPECT_EQ(Message().MessageParts().Count(), 0);
}

// The bar's span for a letter with a text and a binary attachment is what rendering the letter
// into memory gives (whole, less its header block), the body as it went out, and every render
// The body's size for a letter with a text and a binary attachment is what rendering the letter
// into memory gives (whole, less its header block), the body as it went out, and every render
// carries the letter's one Message-ID.
TEST_F(RunAlone, ProgressBarSpanIsTheRenderedBodyOfALetterWithAttachments)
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
    AddAttachment(WriteFile(dir, "notes.txt", lines + "."));
    AddAttachment(WriteFile(dir, "picture.bin", binary));
    SetEntries({{"reader@example.net", true}});

    struct Begin {
        int max = -1;
        int64_t rendered = -1;
        std::string id;
        std::string renderedText;
    };
    std::vector<Begin> begins;
    const TWorkBeginEvent begin = Session().OnWorkBegin;
    Session().OnWorkBegin = [&](TObject* s, TWorkMode m, int64_t n) {
        begin(s, m, n);
        if (m != wmWrite)
            return;
        Begin b;
        b.max = progressSize;
        TStringStream whole;
        Message().WriteToStream(whole);
        TMemoryStream head;
        Message().WriteToStream(head, true);
        b.rendered = whole.Size() - head.Size();
        b.renderedText = whole.DataString();
        b.id = Message().MessageId();
        begins.push_back(b);
    };
    Start();
    Session().OnWorkBegin = begin;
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

TEST_F(RunAlone, NotesOfTheLetterComeFirstOneLineEach)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}});
    // A note names what the letter left out, which is outside text: its control characters show
    // as escapes, and a note never becomes two lines.
    letter.notes = {Ansi(u8"> Не вошло в письмо: img/hero.jpg"), "> missing: a\x1b[2Jb\r\nc"};

    Start();
    ExpectScript(server);

    const std::vector<std::string> expected = {
        letter.notes[0], "> missing: a\\x1B[2Jb\\x0D\\x0Ac", SendingTo("reader@example.net"), Success(), ">",
        Totals(1, 1),
    };
    EXPECT_EQ(OwnLines(), expected) << JoinLines(Report());
    EXPECT_EQ(Report().front(), letter.notes[0]);
}

TEST_F(RunAlone, WalkSkipsUncheckedAndInvalidEntriesAndTellsEveryStep)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    // Large enough to go out in several pieces while the body is written.
    AddAttachment(WriteFile(TempDir(), "notes.txt", std::string(100000, 'n') + "\r\nend\r\n"));
    SetEntries({{"a.skip@example.org", false}, {"reader@example.net[Reader]", true}, {"zz@bad", true}});
    std::vector<int64_t> positions;
    int ends = 0;
    run.OnProgress = [&](int64_t position) { positions.push_back(position); };
    run.OnProgressEnd = [&] { ++ends; };
    int scrolls = 0;
    run.OnScrollReport = [&] { ++scrolls; };

    Start();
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
    // The entries reached by their place in the whole list; the report comes into view after each.
    EXPECT_EQ(reached, (std::vector<int>{1, 2}));
    EXPECT_EQ(scrolls, 2);
    // The body's size, then the bytes written so far up to it, then the end.
    const auto captured = server.Captured();
    ASSERT_EQ(captured.size(), 1u);
    const size_t headerEnd = captured[0].find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(progressSize, int(captured[0].size() - (headerEnd + 2)));
    ASSERT_GT(positions.size(), 1u);
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_GT(positions.back(), 100000);
    EXPECT_LE(positions.back(), progressSize);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(run.Active());
    EXPECT_EQ(Message().MessageParts().Count(), 0);
    EXPECT_EQ(Message().Recipients().Count(), 0);
}

TEST_F(RunAlone, StopInAPassLetsTheCurrentLetterFinishAndTheNextRunClearsIt)
{
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    UseServer(server);
    SetEntries({{"reader@example.net", true}, {"second@example.net", true}});
    OnSessionStatus([&](TKvStatus st) {
        if (st == hsConnected)
            Later([&] { run.RequestStop(); });
    });

    Start();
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

    // A stop asked outside a run does not reach the next one: it visits its entry and ends
    // without the stop line.
    run.RequestStop();
    OnSessionStatus([](TKvStatus) {});
    UsePort(ClosedPort());
    SetEntries({{"reader@example.net", true}});
    Start();
    const std::vector<std::string> own = OwnLines();
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.front(), SendingTo("reader@example.net"));
    EXPECT_EQ(std::count(own.begin(), own.end(), Ansi(u8"> Отсылка писем прервана пользователем")), 0)
        << JoinLines(own);
    EXPECT_EQ(own.back(), Totals(0, 1));
    EXPECT_FALSE(run.Active());
}

TEST_F(RunAlone, PortOrTimeOutThatIsNoNumberRaisesAfterTheEntrysFirstLine)
{
    for (const auto& [port, timeout, text] : {std::tuple{"abc", "100", "'abc' is not a valid integer value"},
                                              std::tuple{"25", "3s", "'3s' is not a valid integer value"}}) {
        SCOPED_TRACE(text);
        settings.portText = port;
        settings.timeoutText = timeout;
        SetEntries({{"a.skip@example.org", false}, {"reader@example.net", true}});
        try {
            Start();
            ADD_FAILURE() << "no error";
        } catch (const EKvConvertError& e) {
            EXPECT_EQ(e.Message(), text);
        }
        EXPECT_EQ(Report(), (std::vector<std::string>{SendingTo("reader@example.net"), Totals(0, 1)}));
        EXPECT_FALSE(run.Active());
    }
}
