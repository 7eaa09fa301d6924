// The command connection against scripted servers on 127.0.0.1: connect, command and reply
// exchange, disconnect, and what happens to the IO handler across sessions.
#include "KvReplySMTP.h"
#include "KvTCPClient.h"
#include "ScriptedServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client with the SMTP reply grammar and a QUIT farewell, as the SMTP client will have.
class ScriptClient : public TKvTCPClient {
public:
    KV_CLASS_NAME(ScriptClient)
    using TKvTCPClient::TKvTCPClient;
    bool sayQuit = true;

protected:
    TKvReplyClass ReplyClass() const override { return &TKvReplySMTP::CreateWithTexts; }
    void SendFarewell() override
    {
        if (sayQuit)
            SendCommand("QUIT", 221);
    }
};

struct Scripted {
    kvtest::ScriptedServer server;
    std::unique_ptr<ScriptClient> client = NewComponent<ScriptClient>();
    kvtest::StatusRecorder statuses;

    explicit Scripted(kvtest::Transcript transcript) : server(std::move(transcript))
    {
        client->SetHost("127.0.0.1");
        client->SetPort(server.Port());
        client->OnStatus = statuses.Handler();
        client->OnDisconnected = [this](TObject*) { statuses.texts.push_back("(OnDisconnected)"); };
    }
    explicit Scripted(const std::string& file) : Scripted(kvtest::Transcript::Load(kvtest::DataPath("smtp/" + file))) {}

    kvtest::Outcome Run(const std::function<void(ScriptClient&)>& action)
    {
        return kvtest::RunClient([&] { action(*client); }, client.get(), &statuses.texts);
    }
    // Compares the outcome with the transcript's, hangs up and collects the server's findings.
    void Check(const kvtest::Outcome& outcome)
    {
        for (const auto& d : kvtest::CompareOutcome(server.Script().outcome, outcome))
            ADD_FAILURE() << server.Script().name << ": " << d;
        if (client->IOHandler())
            client->IOHandler()->CloseChannel();
        for (const auto& d : server.Finish())
            ADD_FAILURE() << d;
    }
    void Play(const std::function<void(ScriptClient&)>& action) { Check(Run(action)); }
};

int ClosedPort()
{
    return kvtest::ClosedLoopbackPort();
}

} // namespace

TEST(Connection, ConnectChecksComeBeforeAnyHandler)
{
    auto c = NewComponent<ScriptClient>();
    try {
        c->OpenConnection();
        FAIL();
    } catch (const EKvHostRequired& e) {
        EXPECT_EQ(e.Message(), "");
    }
    EXPECT_EQ(c->IOHandler(), nullptr);
    c->SetHost("127.0.0.1");
    try {
        c->OpenConnection();
        FAIL();
    } catch (const EKvPortRequired& e) {
        EXPECT_EQ(e.Message(), "");
    }
    EXPECT_EQ(c->IOHandler(), nullptr);
    EXPECT_EQ(c->ComponentCount(), 0);
}

TEST(Connection, ConnectToANameReportsResolvingConnectingConnected)
{
    Scripted s("connect-localhost.txt");
    s.client->SetHost("localhost");
    s.Play([](ScriptClient& c) {
        c.OpenConnection();
        c.ReadReply(int16_t(220));
    });
    EXPECT_TRUE(s.client->OwnsIOHandler());
    EXPECT_EQ(s.client->IOHandler()->Owner(), s.client.get());
}

TEST(Connection, SecondConnectWhileOpenIsRefusedAndLeavesTheChannel)
{
    Scripted s("connect-localhost.txt");
    s.client->SetHost("localhost");
    s.client->OpenConnection();
    TKvIOHandler* h = s.client->IOHandler();
    EXPECT_THROW(s.client->OpenConnection(), EKvAlreadyConnected);
    EXPECT_EQ(s.client->IOHandler(), h);
    EXPECT_TRUE(s.client->IsConnected());
    s.Play([](ScriptClient& c) { c.ReadReply(int16_t(220)); });
}

TEST(Connection, RefusedConnectFreesTheHandlerItMade)
{
    auto c = NewComponent<ScriptClient>();
    c->SetHost("127.0.0.1");
    c->SetPort(ClosedPort());
    EXPECT_THROW(c->OpenConnection(), EKvSocketError);
    EXPECT_EQ(c->IOHandler(), nullptr);
    EXPECT_FALSE(c->OwnsIOHandler());
    EXPECT_EQ(c->ComponentCount(), 0);

    // A handler assigned from outside stays attached after a failed connect.
    auto own = TKvIOHandler::NewDefaultHandler();
    c->SetIOHandler(own.get());
    EXPECT_THROW(c->OpenConnection(), EKvSocketError);
    EXPECT_EQ(c->IOHandler(), own.get());
    EXPECT_FALSE(own->Opened());
}

TEST(Connection, DisconnectSaysGoodbyeThenReportsInOrder)
{
    Scripted s("disconnect-quit.txt");
    s.Play([](ScriptClient& c) {
        c.OpenConnection();
        c.ReadReply(int16_t(220));
        c.Disconnect();
    });
    // The handler stays attached and owned, closed.
    ASSERT_NE(s.client->IOHandler(), nullptr);
    EXPECT_TRUE(s.client->OwnsIOHandler());
    EXPECT_FALSE(s.client->IOHandler()->Opened());
    // A second disconnect has nothing to close and reports nothing.
    size_t before = s.statuses.texts.size();
    s.client->Disconnect();
    EXPECT_EQ(s.statuses.texts.size(), before);
}

TEST(Connection, FarewellErrorComesAfterTheClosingSteps)
{
    Scripted refused("farewell-refused.txt");
    refused.Play([](ScriptClient& c) {
        c.OpenConnection();
        c.ReadReply(int16_t(220));
        c.DropConnection();
    });
    EXPECT_FALSE(refused.client->IOHandler()->Opened());

    Scripted closed("farewell-peer-closed.txt");
    closed.Play([](ScriptClient& c) {
        c.OpenConnection();
        c.ReadReply(int16_t(220));
        c.DropConnection();
    });
}

TEST(Connection, RefusedCodeRaisesTheReplyErrorAndKeepsTheReply)
{
    Scripted s("refused-code.txt");
    auto outcome = s.Run([](ScriptClient& c) {
        c.OpenConnection();
        c.ReadReply(int16_t(220));
        c.SendCommand("MAIL FROM:<sender@example.org>", 250);
    });
    EXPECT_EQ(s.client->LastReply()->Code(), "550");
    EXPECT_EQ(s.client->LastReply()->Text().Lines(), (std::vector<std::string>{"no"}));
    EXPECT_TRUE(s.client->IsConnected());
    EXPECT_NO_THROW(s.client->Disconnect());
    s.Check(outcome);
}

TEST(Connection, BlankLinesBeforeAReplyAreSkipped)
{
    Scripted s("blank-lines-before-reply.txt");
    s.Play([](ScriptClient& c) {
        c.OpenConnection();
        EXPECT_EQ(c.ReadReply(TKvReplyCodes{}), 250);
        EXPECT_EQ(c.LastReply()->Text().Lines(), (std::vector<std::string>{"first", "second  "}));
    });
}

TEST(Connection, InvalidCodeEmptiesTheReplyAndConsumesItsLines)
{
    Scripted s("invalid-code.txt");
    auto outcome = s.Run([](ScriptClient& c) {
        c.OpenConnection();
        c.LastReply()->SetCode("421");
        c.ReadReply(TKvReplyCodes{});
    });
    EXPECT_EQ(s.client->LastReply()->Code(), "");
    EXPECT_EQ(s.client->SendCommand("NOOP", 250), 250);
    s.Check(outcome);
}

TEST(Connection, PipelinedRepliesAreReadOneByOne)
{
    Scripted s("pipelined-batch.txt");
    s.Play([](ScriptClient& c) {
        c.OpenConnection();
        TKvIOHandler* h = c.IOHandler();
        h->WriteBufferOpen();
        h->WriteLine("RSET");
        h->WriteLine("MAIL FROM:<sender@example.org>");
        h->WriteLine("RCPT TO:<nobody@example.org>");
        h->WriteBufferClose();
        EXPECT_EQ(c.ReadReply(TKvReplyCodes{}), 250);
        EXPECT_EQ(c.ReadReply(TKvReplyCodes{250, 251}), 250);
        EXPECT_EQ(dynamic_cast<TKvReplySMTP*>(c.LastReply())->EnhancedCode().ReplyAsStr(), "2.1.0");
        EXPECT_EQ(c.ReadReply(TKvReplyCodes{}), 550);
        EXPECT_EQ(dynamic_cast<TKvReplySMTP*>(c.LastReply())->EnhancedCode().ReplyAsStr(), "5.1.1");
    });
}

TEST(Connection, AllowedCodeForms)
{
    // -1 and the empty list accept anything; the one-code reply read accepts that code alone;
    // the text form compares without regard to case.
    Scripted s(kvtest::Transcript::Load(kvtest::DataPath("smtp/connection-allowed-codes.txt")));
    s.Play([](ScriptClient& c) {
        c.OpenConnection();
        EXPECT_EQ(c.ReadReply(TKvReplyCodes{}), 421);
        EXPECT_EQ(c.SendCommand("A", -1), 421);
        EXPECT_THROW(c.SendCommand("B", 250), EKvSMTPReplyError);
        EXPECT_EQ(c.LastReply()->CodeNumber(), 354);
        EXPECT_THROW(c.ReadReply(int16_t(-1)), EKvSMTPReplyError); // -1 is no wildcard here
        EXPECT_EQ(c.LastReply()->CodeNumber(), 250);
        EXPECT_EQ(c.ReadReply(std::string("250")), "250");
        EXPECT_THROW(c.ReadReply(std::string("250")), EKvException); // "25x" is no valid code
    });
}

TEST(Connection, OverlongReplyLineIsRefused)
{
    struct Case {
        std::string first;
        std::string second;
        bool refused;
    } cases[] = {
        {std::string(16385, '2'), "", true},
        {"250-" + std::string(16381, 'x'), "", true},       // 16385 characters on the first line
        {"250-ok", "250 " + std::string(16381, 'x'), true}, // on a later line
        {"250 " + std::string(16380, 'x'), "", false},      // exactly 16384
    };
    for (const auto& c : cases) {
        std::string script =
            "S: " + c.first + "\n" + (c.second.empty() ? "" : "S: " + c.second + "\n") + "wait close\n";
        Scripted s(kvtest::Transcript::Parse(script, "overlong"));
        auto out = s.Run([](ScriptClient& cl) {
            cl.OpenConnection();
            cl.ReadReply(TKvReplyCodes{});
        });
        if (c.refused) {
            EXPECT_EQ(out.exception, "EKvReadLnMaxLineLengthExceeded");
            EXPECT_EQ(out.message, "Max line length exceeded.");
        } else {
            EXPECT_EQ(out.exception, "");
            EXPECT_EQ(s.client->LastReply()->Text()[0].size(), 16380u);
        }
        s.Check(out);
    }
}

TEST(Connection, EndlessReplyIsCutOff)
{
    std::string script;
    for (int i = 0; i < TKvTCPConnection::MaxReplyLines + 5; ++i)
        script += "S: 250-more\n";
    script += "wait close\n";
    Scripted s(kvtest::Transcript::Parse(script, "endless"));
    s.client->LastReply()->SetCode("421");
    auto out = s.Run([](ScriptClient& c) {
        c.OpenConnection();
        c.ReadReply(TKvReplyCodes{});
    });
    EXPECT_EQ(out.exception, "EKvReplyLinesExceeded");
    EXPECT_EQ(s.client->LastReply()->Code(), "421"); // a failed read leaves the reply alone
    s.Check(out);
}

TEST(Connection, SilentServerEndsAtTheReadTimeout)
{
    Scripted s("silent-server.txt");
    s.client->SetReadTimeout(500);
    const kvtest::Stopwatch watch;
    auto out = s.Run([](ScriptClient& c) {
        c.OpenConnection();
        c.ReadReply(int16_t(220));
    });
    const auto ms = watch.Ms();
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, kvtest::HangCeilingMs(500));
    s.Check(out);
}

TEST(Connection, HandlerOfTheFirstConnectServesTheNext)
{
    Scripted s("handler-reuse.txt");
    TKvIOHandler* first = nullptr;
    s.Play([&](ScriptClient& c) {
        c.OpenConnection();
        first = c.IOHandler();
        c.ReadReply(int16_t(220));
        c.Disconnect();
        c.OpenConnection();
        EXPECT_EQ(c.IOHandler(), first);
        EXPECT_EQ(c.LastReply()->Text()[0], "bye");
        c.ReadReply(int16_t(220));
        EXPECT_EQ(c.LastReply()->Text()[0], "second session");
        c.Disconnect();
    });
    EXPECT_EQ(s.client->ComponentCount(), 1);
}

TEST(Connection, CommandsNeedAHandler)
{
    auto c = NewComponent<ScriptClient>();
    try {
        c->SendCommand("NOOP");
        FAIL();
    } catch (const EKvNotConnected& e) {
        EXPECT_EQ(e.Message(), "Not connected.");
    }
    EXPECT_THROW(c->ReadReply(TKvReplyCodes{}), EKvNotConnected);
    try {
        c->CheckGracefulClose(true);
        FAIL();
    } catch (const EKvException& e) {
        EXPECT_EQ(e.Message(), "Not Connected");
    }
    EXPECT_NO_THROW(c->CheckGracefulClose(false));
    EXPECT_FALSE(c->IsConnected());
    int events = 0;
    c->OnStatus = [&](TObject*, TKvStatus, const std::string&) { ++events; };
    c->OnDisconnected = [&](TObject*) { ++events; };
    c->Disconnect();
    EXPECT_EQ(events, 0);
}

TEST(Connection, SettingsReachTheAttachedHandler)
{
    auto c = NewComponent<TKvTCPClient>();
    EXPECT_EQ(c->ReadTimeout(), -1);
    EXPECT_EQ(c->ConnectTimeout(), 0);
    c->SetHost("mx.example.org");
    c->SetPort(2525);
    c->SetConnectTimeout(3000);
    c->SetReadTimeout(700);
    c->SetBoundIP("127.0.0.1");
    c->SetIPVersion(Id_IPv6);
    auto h = TKvIOHandler::NewDefaultHandler();
    c->SetIOHandler(h.get());
    EXPECT_EQ(h->Host(), "mx.example.org");
    EXPECT_EQ(h->Port(), 2525);
    EXPECT_EQ(h->ConnectTimeout(), 3000);
    EXPECT_EQ(h->ReadTimeout(), 700);
    auto* sock = dynamic_cast<TKvIOHandlerSocket*>(h.get());
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(c->SocketHandler(), sock);
    EXPECT_EQ(sock->BoundIP, "127.0.0.1");
    EXPECT_EQ(sock->IPVersion, Id_IPv6);

    c->SetHost("other.example.org");
    c->SetPort(25);
    c->SetConnectTimeout(100);
    c->SetBoundPort(4000);
    EXPECT_EQ(h->Host(), "other.example.org");
    EXPECT_EQ(h->Port(), 25);
    EXPECT_EQ(h->ConnectTimeout(), 100);
    EXPECT_EQ(sock->BoundPort, 4000);
    h->SetReadTimeout(1234);
    EXPECT_EQ(c->ReadTimeout(), 1234); // the handler's value is the one in force
}

TEST(Connection, AttachingHandlersRelaysWorkAndForgetsFreedOnes)
{
    auto c = NewComponent<TKvTCPClient>();
    auto external = TKvIOHandler::NewDefaultHandler();
    c->SetIOHandler(external.get());
    EXPECT_EQ(external->WorkRelay(), c.get());
    EXPECT_FALSE(c->OwnsIOHandler());

    // Work of the handler arrives as the connection's own events.
    std::vector<int64_t> counts;
    c->OnWork = [&](TObject* sender, TWorkMode, int64_t n) {
        EXPECT_EQ(sender, c.get());
        counts.push_back(n);
    };
    c->NotifyWorkBegin(wmWrite);
    external->NotifyWork(wmWrite, 5);
    external->NotifyWork(wmWrite, 7);
    c->NotifyWorkEnd(wmWrite);
    EXPECT_EQ(counts, (std::vector<int64_t>{5, 12}));

    // A handler freed elsewhere is forgotten, not freed again.
    external.reset();
    EXPECT_EQ(c->IOHandler(), nullptr);
    EXPECT_EQ(c->SocketHandler(), nullptr);

    // Replacing: the previous handler loses its relay; a stream handler is no socket handler.
    auto a = TKvIOHandler::NewDefaultHandler();
    TKvIOHandlerStream stream;
    c->SetIOHandler(a.get());
    c->SetIOHandler(&stream);
    EXPECT_EQ(a->WorkRelay(), nullptr);
    EXPECT_EQ(stream.WorkRelay(), c.get());
    EXPECT_EQ(c->SocketHandler(), nullptr);
    c->SetIOHandler(nullptr);
    EXPECT_EQ(stream.WorkRelay(), nullptr);
}

TEST(Connection, ReplacingAnOwnedHandlerFreesIt)
{
    Scripted s("connect-localhost.txt");
    s.client->OpenConnection();
    s.client->ReadReply(int16_t(220));
    TKvIOHandler* owned = s.client->IOHandler();
    ASSERT_TRUE(s.client->OwnsIOHandler());

    struct Watch : TComponent {
        using TComponent::TComponent;
        bool freed = false;
        void Notification(TComponent*, TOperation op) override { freed |= op == opRemove; }
    } watch;
    watch.FreeNotification(owned);
    auto other = TKvIOHandler::NewDefaultHandler();
    s.client->SetIOHandler(other.get());
    EXPECT_TRUE(watch.freed);
    EXPECT_FALSE(s.client->OwnsIOHandler());
    EXPECT_EQ(s.client->ComponentCount(), 0);
    for (const auto& d : s.server.Finish())
        ADD_FAILURE() << d;
}

TEST(Connection, RaiseLastReplyErrorOfAClass)
{
    auto c = NewComponent<TKvTCPClient>();
    c->LastReply()->SetReplyByCode("554", "one\r\ntwo");
    try {
        c->RaiseLastReplyErrorOf<EKvListError>();
        FAIL();
    } catch (const EKvListError& e) {
        EXPECT_EQ(e.Message(), "one\r\ntwo\r\n");
    }
    // The plain client's replies are three-digit replies.
    EXPECT_THROW(c->RaiseLastReplyError(), EKvReplyRFCError);
    EXPECT_EQ(dynamic_cast<TKvReplySMTP*>(c->LastReply()), nullptr);
    EXPECT_NE(dynamic_cast<TKvReplyRFC*>(c->WelcomeReply()), nullptr);
}

TEST(Connection, ConnectAndReadAllTakesEverythingUntilThePeerCloses)
{
    Scripted s(kvtest::Transcript::Load(kvtest::DataPath("smtp/connection-read-all.txt")));
    struct Intercept : TKvConnectionIntercept {
        using TKvConnectionIntercept::TKvConnectionIntercept;
        TComponent* seen = nullptr;
        void Connect(TComponent* c) override { seen = c; }
    } intercept;
    auto h = TKvIOHandler::NewDefaultHandler();
    h->SetIntercept(&intercept);
    s.client->SetIOHandler(h.get());
    int connected = 0;
    s.client->OnConnected = [&](TObject* sender) {
        EXPECT_EQ(sender, s.client.get());
        ++connected;
    };
    std::string all;
    s.Play([&](ScriptClient& c) { all = c.ConnectAndReadAll(); });
    EXPECT_EQ(all, "one\r\ntwo\r\nthree");
    EXPECT_EQ(intercept.seen, s.client.get());
    EXPECT_EQ(connected, 1);
    EXPECT_FALSE(h->Opened());
    h->SetIntercept(nullptr);
}

TEST(Connection, DestroyingAnOpenConnectionClosesWithoutFarewell)
{
    // The transcript ends waiting for the close: a QUIT would be reported as a difference.
    Scripted s("connect-localhost.txt");
    s.client->SetHost("localhost");
    s.client->OpenConnection();
    s.client->ReadReply(int16_t(220));
    size_t before = s.statuses.texts.size();
    s.client.reset();
    EXPECT_EQ(s.statuses.texts.size(), before);
    for (const auto& d : s.server.Finish())
        ADD_FAILURE() << d;
}
