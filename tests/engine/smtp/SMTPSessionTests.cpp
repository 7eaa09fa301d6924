// The SMTP session against the scripted server: greeting and EHLO/HELO, AUTH LOGIN, the
// sequential and pipelined envelope with their refusals, QUIT, EXPN and VRFY; plus the
// settings rules, the envelope built from the address lists, and Assign.
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "NetLayerTestServer.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"
#include "TestTime.h"
#include "headers/KvEMailAddress.h"
#include "message/KvMessage.h"
#include "smtp/KvSMTP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The session with a fixed letter in place of the MIME writer, so the transcripts pin the
// session's own lines; the writer's part is checked against a real server elsewhere.
class ScriptSMTP : public TKvSMTP {
public:
    KV_CLASS_NAME(ScriptSMTP)
    using TKvSMTP::TKvSMTP;
    int written = 0;
    bool failWriting = false;

    void WriteMessage(TKvMessage& message, bool headersOnly) override
    {
        (void)message;
        (void)headersOnly;
        ++written;
        IOHandler()->WriteLine("Subject: scripted");
        if (failWriting)
            throw EKvFileError("Cannot open file \"gone.bin\".");
        IOHandler()->WriteLine("");
        IOHandler()->WriteLine("Hello.");
    }

protected:
    // The fixed letter's size: "Subject: scripted", an empty line and "Hello.", each with CR LF.
    TKvSMTPMessageSize MeasureMessage(TKvMessage&) override { return {.Octets = 29, .BodyOctets = 13}; }
};

// A TLS handler that keeps every send (before encryption), to see what left in one piece.
class RecordingHandler : public TKvSSLIOHandlerSocketOpenSSL {
public:
    KV_CLASS_NAME(RecordingHandler)
    using TKvSSLIOHandlerSocketOpenSSL::TKvSSLIOHandlerSocketOpenSSL;
    std::vector<std::string> sends;

protected:
    void WriteToDestination(const char* data, size_t size) override
    {
        sends.emplace_back(data, size);
        TKvSSLIOHandlerSocketOpenSSL::WriteToDestination(data, size);
    }
};

enum class Channel { Plain, StartTLS };

// The TLS handler of a session that switches with STARTTLS, trusting the scripts' CA.
template <class Handler = TKvSSLIOHandlerSocketOpenSSL>
Handler* UseStartTLS(TKvSMTP& smtp, const TKvStatusEvent& onStatus = nullptr)
{
    auto* ssl = NewOwnedComponent<Handler>(smtp);
    ssl->ExtraCAFile = kvtest::ScriptCertificates::Get().CAFile();
    ssl->OnStatus = onStatus;
    smtp.SetIOHandler(ssl);
    smtp.SetUseTLS(utUseExplicitTLS);
    return ssl;
}

SSL_CTX* ServerTLS(Channel channel)
{
    return channel == Channel::StartTLS ? kvtest::ScriptCertificates::Get().ServerContext() : nullptr;
}

// A transcript of tests/data/smtp.
kvtest::Transcript Script(const std::string& file)
{
    return kvtest::Transcript::Load(kvtest::DataPath("smtp/" + file));
}
// A script that the test makes from its own values (the local host name).
kvtest::Transcript Inline(const std::string& text)
{
    return kvtest::Transcript::Parse(text, "inline");
}

// A scripted session for the short scenarios, whose outcome the test checks itself.
struct ShortSession {
    kvtest::ScriptedServer server;
    std::unique_ptr<ScriptSMTP> smtp = NewComponent<ScriptSMTP>();
    std::unique_ptr<TKvMessage> message = NewComponent<TKvMessage>();
    explicit ShortSession(kvtest::Transcript script, Channel channel = Channel::Plain)
        : server(std::move(script), ServerTLS(channel))
    {
        smtp->SetHost("127.0.0.1");
        smtp->SetPort(server.Port());
        smtp->SetReadTimeout(kvtest::PatientMs);
        if (channel == Channel::StartTLS)
            UseStartTLS(*smtp);
        message->From().SetAddress("a@b.c");
        message->Recipients().Add()->SetAddress("d@e.f");
    }
    void Finish()
    {
        if (smtp->IOHandler())
            smtp->IOHandler()->CloseChannel();
        for (const auto& d : server.Finish())
            ADD_FAILURE() << d;
    }
};

struct Session {
    kvtest::StatusRecorder statuses;
    kvtest::ScriptedServer server;
    std::unique_ptr<ScriptSMTP> smtp = NewComponent<ScriptSMTP>();
    std::unique_ptr<TKvMessage> message = NewComponent<TKvMessage>();

    // No login is set; a StartTLS session has the TLS handler in explicit mode, so it switches
    // when the server offers STARTTLS.
    explicit Session(const std::string& file, Channel channel = Channel::Plain,
                     kvtest::Loopback loopback = kvtest::Loopback::IPv4)
        : server(Script(file), ServerTLS(channel), loopback)
    {
        smtp->SetHost(loopback == kvtest::Loopback::IPv6 ? "::1" : "127.0.0.1");
        smtp->SetPort(server.Port());
        smtp->SetReadTimeout(kvtest::PatientMs);
        smtp->HeloName = "client.example.org";
        smtp->OnStatus = statuses.Handler();
        if (channel == Channel::StartTLS)
            UseStartTLS(*smtp, statuses.Handler());
        message->From().SetAddress("a@b.c");
        message->Recipients().Add()->SetAddress("d@e.f");
    }

    void Login()
    {
        smtp->Username = "user@b.c";
        smtp->Password = "secret";
    }

    // The mailing run's pattern: connect, send when connected, always disconnect.
    void Deliver()
    {
        smtp->OpenConnection();
        try {
            smtp->SendMail(*message);
        } catch (...) {
            try {
                smtp->DropConnection();
            } catch (const EKvException&) {
            }
            throw;
        }
        smtp->DropConnection();
    }

    void Play(const std::function<void()>& action)
    {
        auto outcome = kvtest::RunClient(action, smtp.get(), &statuses.texts);
        for (const auto& d : kvtest::CompareOutcome(server.Script().outcome, outcome))
            ADD_FAILURE() << server.Script().name << ": " << d;
        if (smtp->IOHandler())
            smtp->IOHandler()->CloseChannel();
        for (const auto& d : server.Finish())
            ADD_FAILURE() << server.Script().name << ": " << d;
    }
    void PlayDelivery()
    {
        Play([this] { Deliver(); });
    }
};

} // namespace

TEST(SMTPSession, TranscriptsOfOneDelivery)
{
    struct Case {
        const char* file;
        Channel channel;
        bool login;
        std::function<void(Session&)> setup;
        int letters; // times the message text went out
    } cases[] = {
        {"session-sequential.txt", Channel::StartTLS, true, nullptr, 1},
        {"session-pipelined.txt", Channel::StartTLS, true, nullptr, 1},
        {"session-helo-fallback.txt", Channel::Plain, false, nullptr, 1},
        {"session-no-auth-empty-user.txt", Channel::Plain, false, [](Session& s) { s.smtp->Password = "secret"; }, 1},
        {"session-login-utf8.txt", Channel::StartTLS, true,
         [](Session& s) {
             s.smtp->Username = kv::Utf8ToCp1251("Почта@пример.рф");
             s.smtp->Password = kv::Utf8ToCp1251("Пароль-1");
         },
         1},
        {"session-rcpt-refused.txt", Channel::Plain, false,
         [](Session& s) {
             s.message->Recipients().Add()->SetAddress("x@e.f");
             s.message->Recipients().Add()->SetAddress("y@e.f");
         },
         0},
        {"session-pipelined-rcpt-refused.txt", Channel::Plain, false,
         [](Session& s) {
             s.message->Recipients().Add()->SetAddress("x@e.f");
             s.message->Recipients().Add()->SetAddress("y@e.f");
         },
         1},
        {"session-pipelined-rset-odd.txt", Channel::Plain, false, nullptr, 1},
        {"session-data-refused.txt", Channel::Plain, false, nullptr, 0},
        {"session-pipelined-data-refused.txt", Channel::Plain, false, nullptr, 0},
        {"session-auth-refused.txt", Channel::StartTLS, true, nullptr, 0},
        {"session-size-over-limit.txt", Channel::Plain, false, nullptr, 0},
        {"session-no-recipients.txt", Channel::Plain, false, [](Session& s) { s.message->Recipients().Clear(); }, 0},
        {"session-write-failed.txt", Channel::Plain, false, [](Session& s) { s.smtp->failWriting = true; }, 1},
        {"session-sequential-write-failed.txt", Channel::Plain, false, [](Session& s) { s.smtp->failWriting = true; },
         1},
        {"session-sender-refused.txt", Channel::Plain, false, nullptr, 0},
        {"session-rset-odd.txt", Channel::Plain, false, nullptr, 1},
        {"session-pipelined-end-refused.txt", Channel::Plain, false, nullptr, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        Session s(c.file, c.channel);
        if (c.login)
            s.Login();
        if (c.setup)
            c.setup(s);
        s.PlayDelivery();
        EXPECT_EQ(s.smtp->written, c.letters);
        EXPECT_FALSE(s.smtp->IsAuthenticated());
    }
}

TEST(SMTPSession, TheServersReasonReachesTheCaller)
{
    // The server refuses (421 or otherwise) and closes: its reply is what the caller gets, never
    // the failure of the RSET, of the rest of the pipeline, of the message text written after it,
    // of the HELO fallback or of the QUIT on the closed channel. After a 421 nothing more is sent.
    class Named : public TKvSASL {
    public:
        Named(TComponent* owner, std::string name) : TKvSASL(owner), name_(std::move(name)) {}
        std::string MechanismName() const override { return name_; }
        std::string StartExchange(const std::string&) override { return "x"; }

    private:
        std::string name_;
    };
    auto one = NewComponent<Named>(std::string("X-ONE"));
    auto two = NewComponent<Named>(std::string("X-TWO"));
    // Three recipients and a handler that would let every refusal pass: a 421 is no refusal of a
    // recipient, so the handler is never asked about it.
    auto threeRecipients = [](Session& s) {
        s.message->Recipients().Add()->SetAddress("x@e.f");
        s.message->Recipients().Add()->SetAddress("y@e.f");
        s.smtp->OnFailedRecipient = [](TObject*, const std::string& address, const std::string&, const std::string&,
                                       bool&) { ADD_FAILURE() << "asked about " << address; };
    };
    struct Case {
        const char* file;
        int letters;
        Channel channel = Channel::Plain;
        std::function<void(Session&)> setup = nullptr;
    } cases[] = {
        {"session-421-after-data.txt", 1},
        {"session-refused-then-closed.txt", 1},
        {"session-pipelined-421-after-mail.txt", 0},
        {"session-pipelined-refused-then-closed.txt", 0},
        {"session-rset-421.txt", 0},
        {"session-pipelined-rset-421.txt", 0},
        {"session-rcpt-421.txt", 0, Channel::Plain, threeRecipients},
        {"session-pipelined-rcpt-421.txt", 0, Channel::Plain, threeRecipients},
        {"session-pipelined-write-failed-after-refusal.txt", 1, Channel::Plain,
         [](Session& s) {
             s.message->Recipients().Add()->SetAddress("x@e.f");
             s.smtp->failWriting = true;
         }},
        {"session-ehlo-refused-then-closed.txt", 0},
        {"session-greeting-421.txt", 0},
        {"session-starttls-421.txt", 0, Channel::StartTLS},
        {"session-sasl-421.txt", 0, Channel::StartTLS,
         [&](Session& s) {
             s.Login();
             s.smtp->AuthType = atSASL;
             s.smtp->SASLMechanisms().Add()->SetSASL(one.get());
             s.smtp->SASLMechanisms().Add()->SetSASL(two.get());
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        Session s(c.file, c.channel);
        if (c.setup)
            c.setup(s);
        s.PlayDelivery();
        EXPECT_EQ(s.smtp->written, c.letters);
        EXPECT_FALSE(s.smtp->IsConnected());
    }
}

TEST(SMTPSession, ALoginIsNeverSentInTheClear)
{
    // A login set and no TLS on the connection: no STARTTLS offered under explicit TLS, no TLS
    // asked for, and the same for a SASL list. The log-in ends before any AUTH line; the mailing
    // run's disconnect then says QUIT.
    struct Case {
        const char* what;
        std::function<void(Session&)> setup;
    } cases[] = {
        {"plain handler, no TLS asked for", nullptr},
        {"explicit TLS, no STARTTLS offered", [](Session& s) { UseStartTLS(*s.smtp, s.statuses.Handler()); }},
        {"SASL list",
         [](Session& s) {
             s.smtp->AuthType = atSASL;
             s.smtp->SASLMechanisms().Add();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s("session-login-not-encrypted.txt");
        s.Login();
        if (c.setup)
            c.setup(s);
        s.PlayDelivery();
        EXPECT_EQ(s.smtp->written, 0);
        EXPECT_FALSE(s.smtp->IsAuthenticated());
    }
}

TEST(SMTPSession, ALoginTheServerDoesNotOfferSendsNothingOfTheLetter)
{
    // Over TLS, a login set, and no LOGIN among what the server offers: the error names what it
    // offers, and neither an AUTH nor the envelope goes out, only the QUIT of the disconnect.
    struct Case {
        const char* file;
        std::vector<std::string> offered;
    } cases[] = {
        {"session-no-auth.txt", {"PLAIN"}},
        {"session-no-auth-offered.txt", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        Session s(c.file, Channel::StartTLS);
        s.Login();
        s.Play([&] {
            try {
                s.Deliver();
            } catch (const EKvSMTPLoginNotOffered& e) {
                EXPECT_EQ(e.Offered, c.offered);
                throw;
            }
        });
        EXPECT_EQ(s.smtp->written, 0);
        EXPECT_FALSE(s.smtp->IsAuthenticated());
        EXPECT_FALSE(s.smtp->LoginRefused());
    }
}

TEST(SMTPSession, ARefusedLoginIsKnownUntilTheNextConnection)
{
    // A refusal of the password or of the AUTH command is a refused login, temporary or not;
    // a refused recipient after a good login is not. The mark outlives the disconnect.
    ShortSession s(Script("session-login-refused.txt"), Channel::StartTLS);
    s.smtp->HeloName = "client.example.org";
    s.smtp->Username = "user@b.c";
    s.smtp->Password = "secret";
    const int expectedCodes[] = {535, 454, 550};
    const bool refusedLogin[] = {true, true, false};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        s.smtp->OpenConnection();
        EXPECT_FALSE(s.smtp->LoginRefused());
        try {
            s.smtp->SendMail(*s.message);
            ADD_FAILURE() << "no error";
        } catch (const EKvSMTPReplyError& e) {
            EXPECT_EQ(e.ReplyCode, expectedCodes[i]);
        }
        s.smtp->DropConnection();
        EXPECT_EQ(s.smtp->LoginRefused(), refusedLogin[i]);
    }
    EXPECT_EQ(s.smtp->written, 0);
    s.Finish();
}

TEST(SMTPSession, SizeIsDeclaredWhereTheServerAnnouncesItAndItsLimitHolds)
{
    // The scripted letter is 29 octets. SIZE with a limit at or above it, with 0 (no limit), with
    // no number, or with one too large to hold declares it; any other capability declares
    // nothing; a limit below it refuses the letter before the envelope. In both envelope forms.
    struct Case {
        const char* capability;
        const char* declared; // the MAIL FROM parameter, or nullptr: refused before the envelope
    } cases[] = {
        {"8BITMIME", ""},
        {"SIZEX 10", ""},
        {"SIZE", " SIZE=29"},
        {"SIZE 0", " SIZE=29"},
        {"size 29", " SIZE=29"},
        {"SIZE 10240000", " SIZE=29"},
        {"SIZE 99999999999999999999999", " SIZE=29"},
        {"SIZE 28", nullptr},
        {"SIZE 1", nullptr},
    };
    for (const bool pipelined : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(pipelined ? "pipelined, " : "sequential, ") + c.capability);
            std::string script = "S: 220 mx.example.org ESMTP ready\nC: EHLO client.example.org\n"
                                 "S: 250-mx.example.org\n";
            if (pipelined)
                script += "S: 250-PIPELINING\n";
            script += std::string("S: 250 ") + c.capability + "\n";
            const std::string mail = c.declared ? std::string("C: MAIL FROM: <a@b.c>") + c.declared + "\n" : "";
            const std::string letter = "C: Subject: scripted\nC:\nC: Hello.\nC: .\nS: 250 ok\n";
            if (c.declared && pipelined)
                script += "batch\nC: RSET\n" + mail +
                          "C: RCPT TO:<d@e.f>\nC: DATA\n"
                          "S: 250 ok\nS: 250 ok\nS: 250 ok\nS: 354 go ahead\nend\n" +
                          letter;
            else if (c.declared)
                script += "C: RSET\nS: 250 ok\n" + mail +
                          "S: 250 ok\nC: RCPT TO:<d@e.f>\nS: 250 ok\n"
                          "C: DATA\nS: 354 go ahead\n" +
                          letter;
            script += "C: QUIT\nS: 221 bye\nwait close\n";

            ShortSession s(Inline(script));
            s.smtp->HeloName = "client.example.org";
            s.smtp->OpenConnection();
            try {
                s.smtp->SendMail(*s.message);
                EXPECT_TRUE(c.declared) << "no error";
            } catch (const EKvSMTPMessageTooLarge& e) {
                EXPECT_FALSE(c.declared) << e.Message();
                EXPECT_EQ(e.Size, 29);
                EXPECT_EQ(e.Limit, std::stoll(std::string(c.capability).substr(5)));
            }
            EXPECT_FALSE(s.smtp->MessageSize()) << "the size is the running send's only";
            EXPECT_EQ(s.smtp->written, c.declared ? 1 : 0);
            s.smtp->DropConnection();
            s.Finish();
        }
    }
}

TEST(SMTPSession, EnvelopeAddressWithALineBreakIsRefusedBeforeAnythingIsSent)
{
    // Sender or recipient, with CR, LF or NUL, in both envelope forms: nothing of the envelope
    // (nor any AUTH) reaches the server, only the QUIT of the disconnect.
    const std::string bad[] = {std::string("a@b.c\r\nRCPT TO:<spy@x.y>"), std::string("a@b.c\nRSET"),
                               std::string("a@b.c\rX"), std::string("a@b.c\0x", 7)};
    for (bool pipelined : {false, true}) {
        for (bool sender : {true, false}) {
            for (const std::string& address : bad) {
                SCOPED_TRACE(std::string(pipelined ? "pipelined " : "sequential ") +
                             (sender ? "sender " : "recipient ") + kvtest::Visible(address));
                ShortSession s(
                    Script(pipelined ? "session-bad-address-pipelined.txt" : "session-bad-address-sequential.txt"));
                s.smtp->HeloName = "client.example.org";
                s.smtp->OpenConnection();
                TKvEMailAddressList envelope(nullptr);
                envelope.Add()->SetAddress("d@e.f");
                if (sender)
                    s.message->From().SetAddress(address);
                else
                    envelope.Add()->SetAddress(address);
                try {
                    if (pipelined)
                        s.smtp->SendEnvelopePipelined(*s.message, envelope);
                    else
                        s.smtp->SendEnvelopeSequential(*s.message, envelope);
                    ADD_FAILURE() << "no error";
                } catch (const EKvSMTPInvalidAddress& e) {
                    EXPECT_EQ(e.Message(), "An envelope address holds a line break or a NUL character.");
                }
                // SendMail checks what the address lists give before it logs in.
                if (!sender) {
                    s.message->Recipients().Clear();
                    s.message->Recipients().Add()->SetAddress(address);
                }
                s.smtp->Username = "user";
                EXPECT_THROW(s.smtp->SendMail(*s.message), EKvSMTPInvalidAddress);
                EXPECT_EQ(s.smtp->written, 0);
                s.smtp->DropConnection();
                s.Finish();
            }
        }
    }
}

TEST(SMTPSession, ARepliesDeadlineAndNoSecondWaitAfterATimeOut)
{
    // A server that never greets, and one that drips its EHLO reply a line at a time well within
    // the read time-out: each session ends at the time-out, and no QUIT waits a second time.
    for (const char* file : {"silent-server.txt", "session-reply-drip.txt"}) {
        SCOPED_TRACE(file);
        Session s(file);
        s.smtp->SetReadTimeout(800);
        const kvtest::Stopwatch watch;
        s.Play([&] { s.smtp->OpenConnection(); });
        const auto ms = watch.Ms();
        EXPECT_GE(ms, 800);
        EXPECT_LT(ms, kvtest::HangCeilingMs(800));
        EXPECT_FALSE(s.smtp->IsConnected());
    }
}

TEST(SMTPSession, TheFarewellAfterAFailureWaitsOnce)
{
    // The greeting refused, then the server says nothing to the QUIT: the QUIT waits one read
    // time-out, and the refusal, not that time-out, is what the caller gets. On the test's clock,
    // moved a slice at a time by the wait hook: one wait of 600 ms, not two.
    ShortSession s(Script("session-greeting-554-quit-unanswered.txt"));
    s.smtp->SetReadTimeout(600);
    kvtest::TestClock clock;
    kvtest::ScopedWaitHook hook([&] { clock.Advance(KvNetworkWaitSliceMs); });
    const kvtest::Stopwatch watch;
    try {
        s.smtp->OpenConnection();
        ADD_FAILURE() << "no error";
    } catch (const EKvSMTPReplyError& e) {
        EXPECT_EQ(e.ReplyCode, 554);
    }
    EXPECT_GE(clock.ElapsedMs(), 600);
    EXPECT_LT(clock.ElapsedMs(), 2 * 600);
    EXPECT_LT(watch.Ms(), kvtest::HangCeilingMs(600));
    EXPECT_FALSE(s.smtp->IsConnected());
    s.Finish();
}

TEST(SMTPSession, PipelinedEnvelopeLeavesInOneSend)
{
    Session s("session-pipelined.txt", Channel::StartTLS);
    s.Login();
    auto* handler = UseStartTLS<RecordingHandler>(*s.smtp, s.statuses.Handler());
    s.PlayDelivery();
    EXPECT_NE(std::find(handler->sends.begin(), handler->sends.end(),
                        "RSET\r\nMAIL FROM: <a@b.c>\r\nRCPT TO:<d@e.f>\r\nDATA\r\n"),
              handler->sends.end());
    // The short letter went out as one piece too.
    EXPECT_NE(std::find(handler->sends.begin(), handler->sends.end(), "Subject: scripted\r\n\r\nHello.\r\n"),
              handler->sends.end());
}

namespace {

// The computer name and what the resolver answers for a name, fixed for a test and put back after
// it: the greeting's name comes from them.
class PinnedHostName {
public:
    PinnedHostName(std::string computer, std::function<std::string(const std::string&)> lookup)
    {
        kv::sys::PinComputerName(std::move(computer));
        kv::sys::PinHostNameLookup(std::move(lookup));
    }
    PinnedHostName(std::string computer, std::string canonical)
        : PinnedHostName(std::move(computer), [canonical](const std::string&) { return canonical; })
    {
    }
    ~PinnedHostName()
    {
        kv::sys::PinComputerName(std::nullopt);
        kv::sys::PinHostNameLookup(nullptr);
    }
    PinnedHostName(const PinnedHostName&) = delete;
    PinnedHostName& operator=(const PinnedHostName&) = delete;
};

// A session that only greets, with an empty HeloName, to a server that expects the name.
void GreetAs(const std::string& name, bool ehlo = true)
{
    const std::string greeting = (ehlo ? "EHLO " : "HELO ") + name;
    ShortSession s(Inline("S: 220 hi\nC: " + greeting + "\nS: 250 hi\nC: QUIT\nS: 221 bye\nwait close\n"));
    s.smtp->SetUseEhlo(ehlo);
    s.smtp->OpenConnection();
    EXPECT_TRUE(s.smtp->ServerCapabilities().Empty());
    s.smtp->DropConnection();
    s.Finish();
}

} // namespace

TEST(SMTPSession, GreetingNameIsTheHostsFullNameOrElseTheAddressLiteral)
{
    struct Case {
        const char* computer;
        const char* canonical; // what the resolver gives for the computer name
        const char* sent;
    } cases[] = {
        {"vm", "vm", "[127.0.0.1]"},
        {"vm", "", "[127.0.0.1]"},
        {"vm", "vm.example.org", "vm.example.org"},
        {"vm.example.org", "other.example.org", "vm.example.org"},
        {"vm", "localhost.localdomain", "[127.0.0.1]"},
        {"vm", "localhost", "[127.0.0.1]"},
        {"localhost", "localhost", "[127.0.0.1]"},
        {"localhost.localdomain", "localhost.localdomain", "[127.0.0.1]"},
        {"192.0.2.7", "192.0.2.7", "[127.0.0.1]"},
        {"vm\r\nRSET", "vm", "[127.0.0.1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.computer);
        PinnedHostName pin(c.computer, c.canonical);
        GreetAs(c.sent);
    }
    // EHLO switched off greets with HELO alone, by the same name.
    PinnedHostName pin("vm", "vm");
    GreetAs("[127.0.0.1]", false);

    // A HeloName goes as it stands, but never as more than one line: nothing of it is sent.
    ShortSession s(Inline("S: 220 hi\nC: QUIT\nS: 221 bye\nwait close\n"));
    s.smtp->HeloName = "client.example.org\r\nRSET";
    EXPECT_THROW(s.smtp->OpenConnection(), EKvLineBreakInLine);
    s.Finish();
}

TEST(SMTPSession, GreetingTranscriptsOfTheHostsName)
{
    struct Case {
        const char* file;
        const char* canonical;
        kvtest::Loopback loopback;
    } cases[] = {
        {"greeting-address-literal.txt", "vm", kvtest::Loopback::IPv4},
        {"greeting-full-name.txt", "vm.example.org", kvtest::Loopback::IPv4},
        {"greeting-address-literal-ipv6.txt", "vm", kvtest::Loopback::IPv6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PinnedHostName pin("vm", c.canonical);
        // A machine without ::1 has no IPv6 loopback to greet over.
        if (c.loopback == kvtest::Loopback::IPv6 && !kvtest::Ipv6LoopbackAvailable())
            continue;
        Session s(c.file, Channel::Plain, c.loopback);
        s.smtp->HeloName.clear();
        s.Play([&] {
            s.smtp->OpenConnection();
            s.smtp->DropConnection();
        });
    }
}

TEST(SMTPSession, ASlowResolverHoldsTheGreetingOnlyForItsBound)
{
    // The resolver answers only once the test lets it: the greeting waits for it no shorter than
    // its bound (on the test's clock, which the wait hook moves), then goes with the literal; the
    // next session gets the name the resolver gave in the meantime.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    PinnedHostName pin("vm", [released](const std::string&) {
        released.wait();
        return std::string("vm.example.org");
    });
    kvtest::Stopwatch watch;
    int64_t waited = 0;
    {
        kvtest::TestClock clock;
        kvtest::ScopedWaitHook hook([&] { clock.Advance(100); });
        GreetAs("[127.0.0.1]");
        waited = clock.ElapsedMs();
    }
    EXPECT_GE(waited, TKvSMTPBase::LocalNameWaitMs);
    EXPECT_LT(watch.Ms(), kvtest::HangCeilingMs(TKvSMTPBase::LocalNameWaitMs));
    release.set_value();
    EXPECT_EQ(kv::sys::CanonicalHostName("vm", kvtest::PatientMs), "vm.example.org");
    GreetAs("vm.example.org");
}

TEST(SMTPSession, GreetingNameRules)
{
    const std::vector<std::pair<std::string, bool>> domains = {
        {"vm.example.org", true},
        {"mail-1.example.org", true},
        {"a.b", true},
        {"VM.Example.ORG", true},
        {"x1.localhost.example.org", true},
        {"vm", false},
        {"", false},
        {".example.org", false},
        {"vm.example.org.", false},
        {"vm..example.org", false},
        {"-vm.example.org", false},
        {"vm-.example.org", false},
        {"vm_1.example.org", false},
        {"vm.example.123", false},
        {"192.0.2.7", false},
        {"localhost", false},
        {"localhost.localdomain", false},
        {"LOCALHOST.LOCALDOMAIN", false},
        {"localhost6.localdomain6", false},
        {"localhost4.localdomain4", false},
        {"vm.localdomain", false},
        {"mail.localhost", false},
        {"vm.example.org\r\nRSET", false},
        {std::string(64, 'a') + ".example.org", false},
        {std::string(63, 'a') + ".example.org", true},
        {std::string(250, 'a').replace(100, 1, ".").replace(200, 1, ".") + ".org", false},
    };
    for (const auto& [name, domain] : domains)
        EXPECT_EQ(KvIsGreetingDomain(name), domain) << name;

    const std::vector<std::pair<std::string, std::string>> literals = {
        {"192.0.2.1", "[192.0.2.1]"},
        {"127.0.0.1", "[127.0.0.1]"},
        {"2001:db8::1", "[IPv6:2001:db8::1]"},
        {"::1", "[IPv6:::1]"},
        {"fe80::1%eth0", "[IPv6:fe80::1]"},
        {"", ""},
        {"vm", ""},
        {"192.0.2.1]\r\nRSET", ""},
    };
    for (const auto& [ip, literal] : literals)
        EXPECT_EQ(KvAddressLiteral(ip), literal) << ip;
}

TEST(SMTPSession, SASLListLogsInThroughTheMechanisms)
{
    class OneShot : public TKvSASL {
    public:
        using TKvSASL::TKvSASL;
        std::string MechanismName() const override { return "X-ONE"; }
        std::string StartExchange(const std::string& challenge) override { return "re:" + challenge; }
    };
    ShortSession s(Script("session-sasl-mechanism.txt"), Channel::StartTLS);
    auto mech = NewComponent<OneShot>();
    s.smtp->HeloName = "client.example.org";
    s.smtp->AuthType = atSASL;
    s.smtp->SASLMechanisms().Add()->SetSASL(mech.get());
    s.smtp->OpenConnection();
    EXPECT_TRUE(s.smtp->LogIn());
    EXPECT_TRUE(s.smtp->LogIn()); // once authenticated, nothing more is sent
    s.smtp->DropConnection();
    EXPECT_FALSE(s.smtp->IsAuthenticated());
    s.Finish();
}

TEST(SMTPSession, RefusedGreetingSaysQuitAndRaisesTheGreeting)
{
    for (const char* file : {"session-greeting-554.txt", "session-helo-refused.txt"}) {
        SCOPED_TRACE(file);
        Session s(file);
        s.Play([&] { s.smtp->OpenConnection(); });
        EXPECT_FALSE(s.smtp->IsConnected());
    }
}

TEST(SMTPSession, StartTLSFailuresEndTheSessionBeforeAnyPlainAuth)
{
    struct Case {
        const char* file;
        TKvUseTLS mode;
    } cases[] = {
        {"session-starttls-required-not-offered.txt", utUseRequireTLS},
        {"session-starttls-refused.txt", utUseExplicitTLS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        Session s(c.file);
        s.Login();
        auto* ssl = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(*s.smtp);
        s.smtp->SetIOHandler(ssl);
        s.smtp->SetUseTLS(c.mode);
        s.PlayDelivery();
        EXPECT_EQ(s.smtp->written, 0);
        EXPECT_FALSE(s.smtp->IsConnected());
    }
}

TEST(SMTPSession, RefusedQuitClosesFirstAndClearsTheLogIn)
{
    Session s("session-quit-refused.txt", Channel::StartTLS);
    s.Login();
    s.Play([&] {
        s.smtp->OpenConnection();
        EXPECT_TRUE(s.smtp->LogIn());
        EXPECT_TRUE(s.smtp->IsAuthenticated());
        s.smtp->DropConnection();
    });
    EXPECT_FALSE(s.smtp->IsConnected());
    EXPECT_FALSE(s.smtp->IsAuthenticated());
}

TEST(SMTPSession, TwoLettersLogInOnceAndTheNextConnectionAgain)
{
    Session s("session-auth-once.txt", Channel::StartTLS);
    s.Login();
    s.Play([&] {
        s.smtp->OpenConnection();
        s.smtp->SendMail(*s.message);
        s.smtp->SendMail(*s.message);
        s.smtp->DropConnection();
        EXPECT_FALSE(s.smtp->IsAuthenticated());
        s.smtp->OpenConnection();
        EXPECT_TRUE(s.smtp->LogIn());
        s.smtp->DropConnection();
    });
    EXPECT_EQ(s.smtp->written, 2);
}

TEST(SMTPSession, StartTLSThenLogInAndPipelinedLetter)
{
    Session s("session-starttls.txt", Channel::StartTLS);
    s.Login();
    s.smtp->SetUseTLS(utUseRequireTLS);
    s.PlayDelivery();
    EXPECT_EQ(s.smtp->written, 1);
}

TEST(SMTPSession, ExpandAndVerify)
{
    Session s("session-expn-vrfy.txt");
    s.Play([&] {
        s.smtp->OpenConnection();
        // A one-line EHLO reply holds no capabilities.
        EXPECT_TRUE(s.smtp->ServerCapabilities().Empty());
        try {
            s.smtp->ExpandMailingList("staff");
            ASSERT_EQ(s.smtp->LastReply()->Text().Count(), 2);
            EXPECT_EQ(s.smtp->LastReply()->Text()[1], "Bob <bob@e.f>");
            EXPECT_EQ(s.smtp->VerifyAddress("ann"), "Ann <ann@e.f>");
            s.smtp->VerifyAddress("nobody");
        } catch (...) {
            s.smtp->DropConnection();
            throw;
        }
    });
}

TEST(SMTPSession, FailedRecipientHandlerDecides)
{
    // Letting every refusal pass and all refused: the error carries the last RCPT reply, in both
    // envelope forms; the handler hears each refusal with the reply's code and text. In the
    // pipelined form it is not asked once a failure is kept (the refused MAIL FROM).
    struct Case {
        const char* what;
        const char* transcript;
        int code;
        const char* enhanced; // the kept copy carries the enhanced code too
        std::vector<std::string> heard;
    } cases[] = {
        {"sequential",
         "session-failed-recipients-sequential.txt",
         551,
         "5.1.6",
         {"d@e.f 550 first\r\n", "x@e.f 551 second\r\n"}},
        {"pipelined",
         "session-failed-recipients-pipelined.txt",
         551,
         "5.1.6",
         {"d@e.f 550 first\r\n", "x@e.f 551 second\r\n"}},
        {"pipelined, sender refused first", "session-failed-sender-pipelined.txt", 553, "5.1.8", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShortSession s(Script(c.transcript));
        s.smtp->HeloName = "client.example.org";
        s.message->Recipients().Add()->SetAddress("x@e.f");
        std::vector<std::string> heard;
        s.smtp->OnFailedRecipient = [&](TObject* sender, const std::string& address, const std::string& code,
                                        const std::string& text, bool& goOn) {
            EXPECT_EQ(sender, s.smtp.get());
            EXPECT_TRUE(goOn);
            heard.push_back(address + " " + code + " " + text);
        };
        s.smtp->OpenConnection();
        try {
            s.smtp->SendMail(*s.message);
            ADD_FAILURE() << "no error";
        } catch (const EKvSMTPReplyError& e) {
            EXPECT_EQ(e.ReplyCode, c.code);
            EXPECT_EQ(e.EnhancedCode.ReplyAsStr(), c.enhanced);
        }
        EXPECT_EQ(heard, c.heard);
        s.Finish();
    }
}

TEST(SMTPSession, EnvelopeIsToThenCcThenBccAndMailAgentSetsTheHeader)
{
    // Duplicates stay; Bcc reaches the server only through the envelope.
    kvtest::ScriptedServer server(Script("session-envelope-order.txt"));
    auto smtp = NewComponent<ScriptSMTP>();
    auto message = NewComponent<TKvMessage>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(server.Port());
    smtp->SetReadTimeout(kvtest::PatientMs);
    smtp->HeloName = "client.example.org";
    message->Recipients().ParseAddressList("to1@x.y, \"Two\" <to2@x.y>");
    message->CCList().ParseAddressList("cc@x.y");
    message->BccList().ParseAddressList("to1@x.y");
    message->ExtraHeaders().SetHeader("X-Mailer", "Old 1.0");
    message->ExtraHeaders().SetHeader("X-Other", "kept");
    smtp->MailAgent = "Korvata 2";

    smtp->OpenConnection();
    smtp->SendMail(*message);
    EXPECT_EQ(message->ExtraHeaders().HeaderValue("X-Mailer"), "Korvata 2");
    smtp->MailAgent.clear();
    smtp->SendMail(*message);
    EXPECT_EQ(message->ExtraHeaders().IndexOfHeader("X-Mailer"), -1);
    EXPECT_EQ(message->ExtraHeaders().HeaderValue("X-Other"), "kept");
    EXPECT_EQ(message->Recipients().Count(), 2);
    smtp->IOHandler()->CloseChannel();
    for (const auto& d : server.Finish())
        ADD_FAILURE() << d;
}

TEST(SMTPSession, SettingsRulesAndDefaults)
{
    auto smtp = NewComponent<TKvSMTP>();
    EXPECT_EQ(smtp->Port(), 25);
    EXPECT_EQ(smtp->RegularPort, 25);
    EXPECT_EQ(smtp->ImplicitTLSPort, 465);
    EXPECT_EQ(smtp->AuthType, atDefault);
    EXPECT_TRUE(smtp->UseEhlo());
    EXPECT_TRUE(smtp->PipeLine());
    EXPECT_EQ(smtp->UseTLS(), utNoTLSSupport);
    EXPECT_FALSE(smtp->IsAuthenticated());

    smtp->AuthType = atSASL;
    smtp->SetUseEhlo(false);
    EXPECT_FALSE(smtp->PipeLine());
    EXPECT_EQ(smtp->AuthType, atDefault);
    smtp->SetPipeLine(true);
    EXPECT_TRUE(smtp->UseEhlo());

    // A STARTTLS mode turns EHLO on; EHLO off drops the mode again, without the setter's checks.
    auto ssl = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(*smtp);
    smtp->SetIOHandler(ssl);
    smtp->SetUseEhlo(false);
    smtp->SetUseTLS(utUseExplicitTLS);
    EXPECT_TRUE(smtp->UseEhlo());
    smtp->SetUseEhlo(false);
    EXPECT_EQ(smtp->UseTLS(), utNoTLSSupport);
    smtp->SetUseTLS(utUseImplicitTLS);
    EXPECT_EQ(smtp->Port(), 465);
    smtp->SetUseEhlo(false);
    EXPECT_EQ(smtp->UseTLS(), utUseImplicitTLS);

    // atSASL with an empty list is refused before anything is sent (nothing is connected).
    auto bare = NewComponent<TKvSMTP>();
    bare->AuthType = atSASL;
    try {
        bare->LogIn();
        ADD_FAILURE() << "no error";
    } catch (const EKvSASLMechNeeded& e) {
        EXPECT_EQ(e.Message(), "Need SASL mechanisms to login with it!!");
    }
    // Without an IO handler the first command fails as the connection says.
    auto noHandler = NewComponent<TKvSMTP>();
    noHandler->AuthType = atNone;
    auto message = NewComponent<TKvMessage>();
    EXPECT_THROW(noHandler->SendMail(*message), EKvNotConnected);
}

TEST(SMTPSession, AssignCopiesSettingsAndEventsOnly)
{
    class Mech : public TKvSASL {
    public:
        using TKvSASL::TKvSASL;
        std::string StartExchange(const std::string&) override { return {}; }
    };
    auto mech = NewComponent<Mech>();
    auto from = NewComponent<TKvSMTP>();
    int statusCalls = 0;
    from->AuthType = atSASL;
    from->HeloName = "helo.example";
    from->SASLMechanisms().Add()->SetSASL(mech.get());
    from->SetHost("mx.example.org");
    from->MailAgent = "Agent";
    from->SetPort(2525);
    from->Tag = 7;
    from->Username = "u";
    from->Password = "p";
    from->OnStatus = [&](TObject*, TKvStatus, const std::string&) { ++statusCalls; };
    from->SetPipeLine(false);
    from->OnFailedRecipient = [](TObject*, const std::string&, const std::string&, const std::string&, bool&) {};
    from->SetConnectTimeout(1234);

    auto to = NewComponent<TKvSMTP>();
    to->Assign(from.get());
    EXPECT_EQ(to->AuthType, atSASL);
    EXPECT_EQ(to->HeloName, "helo.example");
    ASSERT_EQ(to->SASLMechanisms().Count(), 1);
    EXPECT_EQ(to->SASLMechanisms()[0]->SASL(), mech.get());
    EXPECT_EQ(to->Host(), "mx.example.org");
    EXPECT_EQ(to->MailAgent, "Agent");
    EXPECT_EQ(to->Port(), 2525);
    EXPECT_EQ(to->Tag, 7);
    EXPECT_EQ(to->Username, "u");
    EXPECT_EQ(to->Password, "p");
    ASSERT_TRUE(to->OnStatus);
    to->NotifyStatusText("x");
    EXPECT_EQ(statusCalls, 1);
    EXPECT_TRUE(to->PipeLine());
    EXPECT_FALSE(to->OnFailedRecipient);
    EXPECT_EQ(to->ConnectTimeout(), 0);

    TStringList notSMTP;
    EXPECT_THROW(to->Assign(&notSMTP), EKvConvertError);

    // A freed mechanism leaves the lists of the components that referred to it.
    mech.reset();
    EXPECT_EQ(to->SASLMechanisms().Count(), 0);
    EXPECT_EQ(from->SASLMechanisms().Count(), 0);
}
