// The SMTP session against the scripted server: greeting and EHLO/HELO, AUTH LOGIN, the
// sequential and pipelined envelope with their refusals, QUIT, EXPN and VRFY; plus the
// settings rules, the envelope built from the address lists, and Assign.
#include "KvMessage.h"
#include "KvSMTP.h"
#include "KvSystem.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The session with a fixed letter in place of the MIME writer, so the transcripts pin the
// session's own lines; the writer's part is checked against a real server elsewhere.
class ScriptSMTP : public TKvSMTP {
public:
    KV_CLASS_NAME(ScriptSMTP)
    using TKvSMTP::TKvSMTP;
    // Counts the calls to WriteMessage. The delivery cases compare it with the number of times the
    // letter text was expected to go out, which is zero when the session stopped before DATA or
    // was refused at it.
    int written = 0;
    // When set, WriteMessage throws once the header line is already on the wire, so the server has
    // seen part of the DATA section. The write-failed transcript pins what the session sends after
    // that.
    bool failWriting = false;

    // Ignores the message and headersOnly and writes a fixed header line, the blank line that ends
    // the header block, and one body line. The transcripts therefore hold only the session's own
    // framing around a known text.
    void WriteMessage(TKvMessage& message, bool headersOnly) override
    {
        (void)message;
        (void)headersOnly;
        // Incremented before anything is written, so a write that fails part-way still counts as
        // one letter; the write-failed case expects 1.
        ++written;
        IOHandler()->WriteLine("Subject: scripted");
        if (failWriting)
            throw EKvFileError("Cannot open file \"gone.bin\".");
        IOHandler()->WriteLine("");
        IOHandler()->WriteLine("Hello.");
    }
};

// A socket handler that keeps every send, to see what left in one piece.
class RecordingHandler : public TKvIOHandlerStack {
public:
    KV_CLASS_NAME(RecordingHandler)
    using TKvIOHandlerStack::TKvIOHandlerStack;
    std::vector<std::string> sends;

protected:
    // Records each chunk the stack hands to the socket, in order, then passes it on so the
    // connection still works. A test can then see whether several commands left in a single write.
    void WriteToDestination(const char* data, size_t size) override
    {
        sends.emplace_back(data, size);
        TKvIOHandlerStack::WriteToDestination(data, size);
    }
};

// A scripted session from text, for the short scenarios.
struct InlineSession {
    // Declared before smtp and message, so by the language's rules it is destroyed after them.
    kvtest::ScriptedServer server;
    std::unique_ptr<ScriptSMTP> smtp = NewComponent<ScriptSMTP>();
    std::unique_ptr<TKvMessage> message = NewComponent<TKvMessage>();
    // No HeloName is set here, so each inline script must expect the greeting the client builds on
    // its own. The name "inline" labels the script in the server's findings.
    explicit InlineSession(const std::string& script) : server(kvtest::Transcript::Parse(script, "inline"))
    {
        smtp->SetHost("127.0.0.1");
        smtp->SetPort(server.Port());
        smtp->SetReadTimeout(5000);
        message->From().SetAddress("a@b.c");
        message->Recipients().Add()->SetAddress("d@e.f");
    }
    // Closes the client side before collecting the server's findings, so a script that ends with
    // "wait close" sees the close; each finding becomes a test failure.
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

    // A null tls runs the scripted server in plain text. A context lets the server take part in a
    // TLS switch such as STARTTLS.
    explicit Session(const std::string& file, SSL_CTX* tls = nullptr)
        : server(kvtest::Transcript::Load(kvtest::DataPath("smtp/" + file)), tls)
    {
        smtp->SetHost("127.0.0.1");
        smtp->SetPort(server.Port());
        smtp->SetReadTimeout(5000);
        smtp->HeloName = "client.example.org";
        // Credentials are set for every transcript, so AUTH runs wherever the server offers it;
        // the no-auth transcripts cover the case where it is not offered.
        smtp->Username = "user@b.c";
        smtp->Password = "secret";
        smtp->OnStatus = statuses.Handler();
        message->From().SetAddress("a@b.c");
        message->Recipients().Add()->SetAddress("d@e.f");
    }

    // The mailing run's pattern: connect, send when connected, always disconnect.
    void Deliver()
    {
        // Left outside the try: if connecting fails there is no session to drop, and the error
        // goes straight out.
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
        // Runs the action, capturing what it threw along with the status texts. The result is
        // compared with the outcome written in the script, and each difference is reported under
        // the script's name.
        auto outcome = kvtest::RunClient(action, smtp.get(), &statuses.texts);
        for (const auto& d : kvtest::CompareOutcome(server.Script().outcome, outcome))
            ADD_FAILURE() << server.Script().name << ": " << d;
        // The channel is closed before Finish so the server sees the end of the connection; with
        // no IO handler there is nothing to close.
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
        std::function<void(Session&)> setup;
        // Compared with ScriptSMTP::written after the delivery.
        int letters; // times the message text went out
    } cases[] = {
        {"session-sequential.txt", nullptr, 1},
        {"session-pipelined.txt", nullptr, 1},
        {"session-helo-fallback.txt", nullptr, 1},
        {"session-no-auth.txt", nullptr, 1},
        {"session-no-auth-empty-user.txt", [](Session& s) { s.smtp->Username.clear(); }, 1},
        {"session-rcpt-refused.txt",
         [](Session& s) {
             // Three recipients in all. The sequential refusal case expects no letter text, while
             // the pipelined one with the same three recipients expects it once.
             s.message->Recipients().Add()->SetAddress("x@e.f");
             s.message->Recipients().Add()->SetAddress("y@e.f");
         },
         0},
        {"session-pipelined-rcpt-refused.txt",
         [](Session& s) {
             s.message->Recipients().Add()->SetAddress("x@e.f");
             s.message->Recipients().Add()->SetAddress("y@e.f");
         },
         1},
        {"session-pipelined-rset-odd.txt", nullptr, 1},
        {"session-data-refused.txt", nullptr, 0},
        {"session-pipelined-data-refused.txt", nullptr, 0},
        {"session-auth-refused.txt", nullptr, 0},
        {"session-no-recipients.txt", [](Session& s) { s.message->Recipients().Clear(); }, 0},
        {"session-write-failed.txt", [](Session& s) { s.smtp->failWriting = true; }, 1},
    };
    // Each case builds its own Session, so every transcript runs against a fresh server and a
    // fresh client.
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        Session s(c.file);
        if (c.setup)
            c.setup(s);
        s.PlayDelivery();
        EXPECT_EQ(s.smtp->written, c.letters);
        // Deliver always drops the connection, and after a drop the client is never authenticated,
        // whether the delivery succeeded or failed.
        EXPECT_FALSE(s.smtp->IsAuthenticated());
    }
}

TEST(SMTPSession, PipelinedEnvelopeLeavesInOneSend)
{
    Session s("session-pipelined.txt");
    // The handler is owned by the SMTP component and replaces its default IO handler, so every
    // byte of the session passes through the recorder.
    auto* handler = NewOwnedComponent<RecordingHandler>(*s.smtp);
    handler->OnStatus = s.statuses.Handler();
    s.smtp->SetIOHandler(handler);
    s.PlayDelivery();
    // The whole pipelined envelope (RSET, MAIL, RCPT and DATA) must appear as a single send.
    EXPECT_NE(std::find(handler->sends.begin(), handler->sends.end(),
                        "RSET\r\nMAIL FROM: <a@b.c>\r\nRCPT TO:<d@e.f>\r\nDATA\r\n"),
              handler->sends.end());
    // The short letter went out as one piece too.
    EXPECT_NE(std::find(handler->sends.begin(), handler->sends.end(), "Subject: scripted\r\n\r\nHello.\r\n"),
              handler->sends.end());
}

TEST(SMTPSession, GreetingNameAndHeloOnly)
{
    // An empty HeloName uses the local host name; EHLO switched off greets with HELO alone.
    const std::string host = kv::sys::ComputerName();
    // InlineSession sets no HeloName, so HELO carries the local computer name. The script expects
    // HELO at once, with no EHLO attempt first.
    InlineSession s("S: 220 hi\nC: HELO " + host + "\nS: 250 hi\nC: QUIT\nS: 221 bye\nwait close\n");
    s.smtp->SetUseEhlo(false);
    s.smtp->OpenConnection();
    // A HELO reply carries no capability list, so the capabilities stay empty.
    EXPECT_TRUE(s.smtp->ServerCapabilities().Empty());
    s.smtp->DropConnection();
    s.Finish();
}

TEST(SMTPSession, SASLListLogsInThroughTheMechanisms)
{
    class OneShot : public TKvSASL {
    public:
        using TKvSASL::TKvSASL;
        std::string MechanismName() const override { return "X-ONE"; }
        // Answers the server's challenge by prefixing "re:", so the script can check that the
        // reply was built from that challenge.
        std::string StartExchange(const std::string& challenge) override { return "re:" + challenge; }
    };
    InlineSession s("S: 220 hi\nC: EHLO client.example.org\nS: 250-hi\nS: 250 AUTH PLAIN X-ONE\n"
                    "C: AUTH X-ONE\nS: 334 b64(ch)\nC: b64(re:ch)\nS: 235 ok\n"
                    "C: QUIT\nS: 221 bye\nwait close\n");
    auto mech = NewComponent<OneShot>();
    s.smtp->HeloName = "client.example.org";
    s.smtp->AuthType = atSASL;
    // With atSASL, the client picks from its own list a mechanism the server offers; the script
    // expects AUTH X-ONE, not PLAIN.
    s.smtp->SASLMechanisms().Add()->SetSASL(mech.get());
    s.smtp->OpenConnection();
    EXPECT_TRUE(s.smtp->LogIn());
    // The second call sends nothing: the script holds only one AUTH exchange, and any extra line
    // would be a finding at Finish.
    EXPECT_TRUE(s.smtp->LogIn()); // once authenticated, nothing more is sent
    s.smtp->DropConnection();
    EXPECT_FALSE(s.smtp->IsAuthenticated());
    s.Finish();
}

TEST(SMTPSession, RefusedGreetingSaysQuitAndRaisesTheGreeting)
{
    Session s("session-greeting-554.txt");
    // The script holds the outcome the refused greeting must raise, and the QUIT the client sends
    // before raising it.
    s.Play([&] { s.smtp->OpenConnection(); });
    EXPECT_FALSE(s.smtp->IsConnected());
}

TEST(SMTPSession, RefusedQuitClosesFirstAndClearsTheLogIn)
{
    Session s("session-quit-refused.txt");
    s.Play([&] {
        s.smtp->OpenConnection();
        EXPECT_TRUE(s.smtp->LogIn());
        EXPECT_TRUE(s.smtp->IsAuthenticated());
        // The script refuses QUIT. Afterwards the connection is closed and the log-in is cleared
        // all the same.
        s.smtp->DropConnection();
    });
    EXPECT_FALSE(s.smtp->IsConnected());
    EXPECT_FALSE(s.smtp->IsAuthenticated());
}

TEST(SMTPSession, TwoLettersLogInOnceAndTheNextConnectionAgain)
{
    Session s("session-auth-once.txt");
    s.Play([&] {
        s.smtp->OpenConnection();
        // Two letters on one connection. The transcript holds a single AUTH exchange, and written
        // reaches 2.
        s.smtp->SendMail(*s.message);
        s.smtp->SendMail(*s.message);
        s.smtp->DropConnection();
        EXPECT_FALSE(s.smtp->IsAuthenticated());
        // A new connection starts unauthenticated, so LogIn runs the AUTH exchange again.
        s.smtp->OpenConnection();
        EXPECT_TRUE(s.smtp->LogIn());
        s.smtp->DropConnection();
    });
    EXPECT_EQ(s.smtp->written, 2);
}

TEST(SMTPSession, StartTLSThenLogInAndPipelinedLetter)
{
    Session s("session-starttls.txt", kvtest::ScriptCertificates::Get().ServerContext());
    auto ssl = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(*s.smtp);
    // The client trusts the test CA through ExtraCAFile. The server's certificate comes from the
    // same set as its TLS context.
    ssl->ExtraCAFile = kvtest::ScriptCertificates::Get().CAFile();
    s.smtp->SetIOHandler(ssl);
    // TLS is required here, so the session must switch with STARTTLS before it logs in and sends
    // the letter.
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
            // The EXPN reply holds two text lines; the second is the expanded address checked
            // below.
            ASSERT_EQ(s.smtp->LastReply()->Text().Count(), 2);
            EXPECT_EQ(s.smtp->LastReply()->Text()[1], "Bob <bob@e.f>");
            EXPECT_EQ(s.smtp->VerifyAddress("ann"), "Ann <ann@e.f>");
            // The transcript decides the outcome of this call. The catch below drops the
            // connection and rethrows, so Play can compare what was raised.
            s.smtp->VerifyAddress("nobody");
        } catch (...) {
            s.smtp->DropConnection();
            throw;
        }
    });
}

TEST(SMTPSession, FailedRecipientHandlerDecides)
{
    // Letting every refusal pass and all refused: the error carries the last RCPT reply; the
    // handler hears each refusal with the reply's code and text.
    const char* script = "S: 220 hi\nC: EHLO client.example.org\nS: 250 hi\nC: RSET\nS: 250 ok\n"
                         "C: MAIL FROM: <a@b.c>\nS: 250 ok\nC: RCPT TO:<d@e.f>\nS: 550 5.1.1 first\n"
                         "C: RCPT TO:<x@e.f>\nS: 551 5.1.6 second\nC: RSET\nS: 250 ok\n";
    kvtest::ScriptedServer server(kvtest::Transcript::Parse(script, "handler"));
    auto smtp = NewComponent<ScriptSMTP>();
    auto message = NewComponent<TKvMessage>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(server.Port());
    smtp->SetReadTimeout(5000);
    smtp->HeloName = "client.example.org";
    message->From().SetAddress("a@b.c");
    message->Recipients().Add()->SetAddress("d@e.f");
    message->Recipients().Add()->SetAddress("x@e.f");
    std::vector<std::string> heard;
    // The handler is called once per refused RCPT, and goOn arrives true; leaving it true lets the
    // envelope continue. The text it hears keeps its line ending, as the expected list below
    // shows.
    smtp->OnFailedRecipient = [&](TObject* sender, const std::string& address, const std::string& code,
                                  const std::string& text, bool& goOn) {
        EXPECT_EQ(sender, smtp.get());
        EXPECT_TRUE(goOn);
        heard.push_back(address + " " + code + " " + text);
    };
    smtp->OpenConnection();
    try {
        smtp->SendMail(*message);
        ADD_FAILURE() << "no error";
    } catch (const EKvSMTPReplyError& e) {
        // With every recipient refused, the error carries the last RCPT reply: code 551 and
        // enhanced code 5.1.6.
        EXPECT_EQ(e.ReplyCode, 551);
        EXPECT_EQ(e.EnhancedCode.ReplyAsStr(), "5.1.6");
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"d@e.f 550 first\r\n", "x@e.f 551 second\r\n"}));
    smtp->IOHandler()->CloseChannel();
    for (const auto& d : server.Finish())
        ADD_FAILURE() << d;
}

TEST(SMTPSession, EnvelopeIsToThenCcThenBccAndMailAgentSetsTheHeader)
{
    // Duplicates stay; Bcc reaches the server only through the envelope.
    const char* script = "S: 220 hi\nC: EHLO client.example.org\nS: 250 hi\nC: RSET\nS: 250 ok\n"
                         "C: MAIL FROM: <>\nS: 250 ok\nC: RCPT TO:<to1@x.y>\nS: 250 ok\n"
                         "C: RCPT TO:<to2@x.y>\nS: 251 forwarded\nC: RCPT TO:<cc@x.y>\nS: 250 ok\n"
                         "C: RCPT TO:<to1@x.y>\nS: 250 ok\nC: DATA\nS: 354 go\n"
                         "C: Subject: scripted\nC:\nC: Hello.\nC: .\nS: 250 ok\n"
                         "C: RSET\nS: 250 ok\nC: MAIL FROM: <>\nS: 250 ok\nC: RCPT TO:<to1@x.y>\nS: 250 ok\n"
                         "C: RCPT TO:<to2@x.y>\nS: 250 ok\nC: RCPT TO:<cc@x.y>\nS: 250 ok\n"
                         "C: RCPT TO:<to1@x.y>\nS: 250 ok\nC: DATA\nS: 354 go\n"
                         "C: Subject: scripted\nC:\nC: Hello.\nC: .\nS: 250 ok\n";
    kvtest::ScriptedServer server(kvtest::Transcript::Parse(script, "envelope"));
    auto smtp = NewComponent<ScriptSMTP>();
    auto message = NewComponent<TKvMessage>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(server.Port());
    smtp->SetReadTimeout(5000);
    smtp->HeloName = "client.example.org";
    // The server offers no AUTH, so the username alone starts no log-in.
    smtp->Username = "user"; // nothing offered: no AUTH
    // No From is set, so MAIL FROM carries an empty path. The To list holds two addresses; Cc adds
    // one and Bcc repeats to1, giving four RCPT lines with the duplicate kept.
    message->Recipients().ParseAddressList("to1@x.y, \"Two\" <to2@x.y>");
    message->CCList().ParseAddressList("cc@x.y");
    message->BccList().ParseAddressList("to1@x.y");
    message->ExtraHeaders().SetHeader("X-Mailer", "Old 1.0");
    message->ExtraHeaders().SetHeader("X-Other", "kept");
    // A non-empty MailAgent replaces an existing X-Mailer value in the message's extra headers.
    smtp->MailAgent = "Korvata 2";

    smtp->OpenConnection();
    smtp->SendMail(*message);
    EXPECT_EQ(message->ExtraHeaders().HeaderValue("X-Mailer"), "Korvata 2");
    // An empty MailAgent removes the X-Mailer header, while other extra headers stay.
    smtp->MailAgent.clear();
    smtp->SendMail(*message);
    EXPECT_EQ(message->ExtraHeaders().IndexOfHeader("X-Mailer"), -1);
    EXPECT_EQ(message->ExtraHeaders().HeaderValue("X-Other"), "kept");
    // The Cc and Bcc addresses go only into the envelope; the message's recipient list is left
    // unchanged.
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
    // Switching EHLO off also switches pipelining off and resets atSASL to atDefault.
    smtp->SetUseEhlo(false);
    EXPECT_FALSE(smtp->PipeLine());
    EXPECT_EQ(smtp->AuthType, atDefault);
    // Switching pipelining on turns EHLO back on.
    smtp->SetPipeLine(true);
    EXPECT_TRUE(smtp->UseEhlo());

    // A STARTTLS mode turns EHLO on; EHLO off drops the mode again, without the setter's checks.
    auto ssl = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(*smtp);
    smtp->SetIOHandler(ssl);
    smtp->SetUseEhlo(false);
    // An explicit TLS mode needs EHLO, so setting it turns EHLO on. Turning EHLO off afterwards
    // drops the mode back to none.
    smtp->SetUseTLS(utUseExplicitTLS);
    EXPECT_TRUE(smtp->UseEhlo());
    smtp->SetUseEhlo(false);
    EXPECT_EQ(smtp->UseTLS(), utNoTLSSupport);
    // Implicit TLS moves the port to ImplicitTLSPort, 465, and EHLO off leaves this mode in place.
    smtp->SetUseTLS(utUseImplicitTLS);
    EXPECT_EQ(smtp->Port(), 465);
    smtp->SetUseEhlo(false);
    EXPECT_EQ(smtp->UseTLS(), utUseImplicitTLS);

    // atSASL with an empty list is refused before anything is sent (nothing is connected).
    auto bare = NewComponent<TKvSMTP>();
    bare->AuthType = atSASL;
    try {
        // The empty mechanism list is checked before any command is sent, so nothing needs to be
        // connected.
        bare->LogIn();
        ADD_FAILURE() << "no error";
    } catch (const EKvSASLMechNeeded& e) {
        EXPECT_EQ(e.Message(), "Need SASL mechanisms to login with it!!");
    }
    // Without an IO handler the first command fails as the connection says.
    auto noHandler = NewComponent<TKvSMTP>();
    // atNone skips the log-in, so the first failure comes from the missing connection itself.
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
    // Assign copies the settings and OnStatus. It does not copy the pipelining choice,
    // OnFailedRecipient or the connect timeout, which keep the target's defaults.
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
    // Proves the copied OnStatus is the source's handler by counting its calls.
    to->NotifyStatusText("x");
    EXPECT_EQ(statusCalls, 1);
    EXPECT_TRUE(to->PipeLine());
    EXPECT_FALSE(to->OnFailedRecipient);
    EXPECT_EQ(to->ConnectTimeout(), 0);

    TStringList notSMTP;
    // Assigning from an object that is not an SMTP component raises a conversion error.
    EXPECT_THROW(to->Assign(&notSMTP), EKvConvertError);

    // A freed mechanism leaves the lists of the components that referred to it.
    mech.reset();
    EXPECT_EQ(to->SASLMechanisms().Count(), 0);
    EXPECT_EQ(from->SASLMechanisms().Count(), 0);
}
