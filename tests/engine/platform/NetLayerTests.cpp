// The network layer against small servers on 127.0.0.1 that each test starts on a port the system
// picks: connect statuses, line limits, time-outs, peer close, write accounting.
#include "KvIOHandler.h"
#include "NetLayerTestServer.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <typeinfo>
#include <unistd.h>
#include <vector>

using namespace kvtest;

namespace {

std::unique_ptr<TKvIOHandler> Connected(int port, const std::string& host = "127.0.0.1")
{
    auto h = TKvIOHandler::NewDefaultHandler();
    h->SetHost(host);
    h->SetPort(port);
    h->OpenChannel();
    return h;
}

} // namespace

// A handler made with an owner is the socket-stack kind, keeps that owner, and starts closed. Its
// read time-out of -1 means no time-out, and its line limit is 16384. Writing before OpenChannel
// raises EKvClosedSocket, not a socket error.
TEST(NetLayer, DefaultHandlerIsAnUnopenedSocketHandlerWithThePlatformLimits)
{
    TComponent owner;
    TKvIOHandler* h = TKvIOHandler::NewDefaultHandler(&owner);
    EXPECT_NE(dynamic_cast<TKvIOHandlerStack*>(h), nullptr);
    EXPECT_EQ(h->Owner(), &owner);
    EXPECT_FALSE(h->Opened());
    EXPECT_FALSE(h->IsConnected());
    EXPECT_EQ(h->ReadTimeout(), -1);
    EXPECT_EQ(h->MaxLineLength(), 16384);
    EXPECT_THROW(h->WriteLine("x"), EKvClosedSocket);
}

TEST(NetLayer, StatusesNameTheHostOnlyWhenItIsResolved)
{
    // Each case pairs a host with the exact status texts that OpenChannel must report, in order. A
    // "Resolving hostname" status appears for a name but not for a literal address.
    struct Case {
        const char* host;
        std::vector<std::string> statuses;
    } cases[] = {
        {"localhost", {"Resolving hostname localhost.", "Connecting to 127.0.0.1."}},
        {"127.0.0.1", {"Connecting to 127.0.0.1."}},
    };
    for (const auto& c : cases) {
        // The session reads until the client closes, so the connection is still up while Opened
        // and IsConnected are checked.
        TestServer server([](int fd) { DrainUntilClosed(fd); });
        auto h = TKvIOHandler::NewDefaultHandler();
        std::vector<std::string> seen;
        // The callback captures h by reference and runs inside OpenChannel. It checks that every
        // status names the handler itself as sender.
        h->OnStatus = [&](TObject* sender, TKvStatus, const std::string& text) {
            EXPECT_EQ(sender, h.get());
            seen.push_back(text);
        };
        h->SetHost(c.host);
        h->SetPort(server.Port());
        h->OpenChannel();
        EXPECT_TRUE(h->Opened()) << c.host;
        EXPECT_TRUE(h->IsConnected()) << c.host;
        EXPECT_EQ(seen, c.statuses) << c.host;
        h->CloseChannel();
        EXPECT_FALSE(h->Opened());
    }
}

TEST(NetLayer, RefusedPortAndUnknownHostRaise)
{
    // The connect timeout is PatientMs so that a closed port fails by refusal, not by running out
    // of time.
    int port = UnusedPort();
    auto h = TKvIOHandler::NewDefaultHandler();
    h->SetHost("127.0.0.1");
    h->SetPort(port);
    h->SetConnectTimeout(PatientMs);
    EXPECT_THROW(h->OpenChannel(), EKvSocketError);
    EXPECT_FALSE(h->Opened());

    // The same handler is reused after a failed open. A failed resolve must also leave it closed.
    h->SetHost("no-such-host.invalid");
    EXPECT_THROW(h->OpenChannel(), EKvResolveError);
    EXPECT_FALSE(h->Opened());
}

TEST(NetLayer, ConnectGivesUpAfterTheConnectTimeout)
{
    // A listener that never accepts and whose queue is full drops further handshakes.
    FullListener listener;
    auto h = TKvIOHandler::NewDefaultHandler();
    h->SetHost("127.0.0.1");
    h->SetPort(listener.Port());
    h->SetConnectTimeout(300);
    // The stopwatch is read after the catch, so the time covers the whole failed connect. It must
    // be at least the 300 ms time-out and below the hang ceiling.
    const Stopwatch watch;
    try {
        h->OpenChannel();
        FAIL() << "connected to a full listener";
    } catch (const EKvConnectTimeout& e) {
        EXPECT_STREQ(e.what(), "Connect timed out.");
    }
    const auto ms = watch.Ms();
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, HangCeilingMs(300));
    EXPECT_FALSE(h->Opened());
}

TEST(NetLayer, LinesUpToTheLimitPassAndLongerOnesRaise)
{
    // 16384 equals the default MaxLineLength, so the limit counts the line's content without its
    // CRLF. One more byte makes the next ReadLine raise.
    const std::string exact(16384, 'a');
    const std::string over(16385, 'b');
    TestServer server([&](int fd) {
        // The "next" line after the over-long one is never read. It only keeps the stream going
        // past the bad line.
        SendAll(fd, exact + "\r\n" + over + "\r\nnext\n");
        DrainUntilClosed(fd);
    });
    auto h = Connected(server.Port());
    EXPECT_EQ(h->ReadLine(), exact);
    try {
        h->ReadLine();
        FAIL() << "an over-long line was accepted";
    } catch (const EKvReadLnMaxLineLengthExceeded& e) {
        EXPECT_STREQ(e.what(), "Max line length exceeded.");
    }
}

TEST(NetLayer, SilentPeerRaisesReadTimeout)
{
    TestServer server([](int fd) { DrainUntilClosed(fd); });
    auto h = Connected(server.Port());
    h->SetReadTimeout(500);
    const Stopwatch watch;
    EXPECT_THROW(h->ReadLine(), EKvReadTimeout);
    const auto ms = watch.Ms();
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, HangCeilingMs(500));
    // After EKvReadTimeout the channel stays open, unlike after a peer close.
    EXPECT_TRUE(h->Opened()); // a time-out is no disconnect
}

TEST(NetLayer, PeerCloseLeavesBufferedLinesThenRaisesAndReportsDisconnected)
{
    // The session returns after sending, so the server closes its end with two complete lines
    // already on the way.
    TestServer server([](int fd) { SendAll(fd, "one\r\ntwo\n"); });
    auto h = Connected(server.Port());
    std::vector<std::string> seen;
    // The status hook is set after connecting, so only the disconnect status is collected.
    h->OnStatus = [&](TObject*, TKvStatus, const std::string& text) { seen.push_back(text); };
    EXPECT_EQ(h->ReadLine(), "one");
    EXPECT_EQ(h->ReadLine(), "two");
    try {
        h->ReadLine();
        FAIL() << "read past the peer's close";
    } catch (const EKvConnClosedGracefully& e) {
        EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
    }
    EXPECT_EQ(seen, std::vector<std::string>{"Disconnected."});
    EXPECT_FALSE(h->Opened());
    EXPECT_FALSE(h->IsConnected());
    // Once the peer's close has been seen, later calls keep raising EKvConnClosedGracefully rather
    // than EKvClosedSocket. This holds both for the peer check and for a late write.
    EXPECT_THROW(h->CheckPeerClosed(true, false), EKvConnClosedGracefully);
    EXPECT_THROW(h->WriteLine("late"), EKvConnClosedGracefully);
}

TEST(NetLayer, IsConnectedNoticesThePeersCloseOnce)
{
    TestServer server([](int) {});
    auto h = Connected(server.Port());
    // Join waits until the empty session has returned and closed its end. Polling the raw handle
    // for POLLIN then shows that the close has arrived locally.
    server.Join();
    // The close has reached our side once the socket turns readable.
    pollfd p{dynamic_cast<TKvIOHandlerStack&>(*h).Handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, PatientMs), 1);
    std::vector<std::string> seen;
    h->OnStatus = [&](TObject*, TKvStatus s, const std::string& text) {
        EXPECT_EQ(s, hsDisconnected);
        seen.push_back(text);
    };
    EXPECT_FALSE(h->IsConnected());
    // The second call also returns false but must not report "Disconnected." again, so seen holds
    // exactly one entry.
    EXPECT_FALSE(h->IsConnected());
    EXPECT_FALSE(h->Opened());
    EXPECT_EQ(seen, std::vector<std::string>{"Disconnected."});
}

TEST(NetLayer, WritesSendOnceAndCountCumulativelyInAWorkBracket)
{
    std::string received;
    TestServer server([&](int fd) { received = DrainUntilClosed(fd); });
    auto h = Connected(server.Port());
    std::vector<int64_t> counts;
    h->OnWork = [&](TObject*, TWorkMode mode, int64_t n) {
        EXPECT_EQ(mode, wmWrite);
        counts.push_back(n);
    };
    {
        KvWorkBracket bracket(*h, wmWrite);
        // Counts are cumulative within the bracket. "EHLO x\r\n" is 8 bytes, WriteLines adds
        // "a\r\nbc\r\n" for 15, and the buffered "RSET\r\n" plus "MAIL" adds 10 for 25.
        h->WriteLine("EHLO x");                // 8 bytes
        h->WriteLines(TStringList{"a", "bc"}); // 7 bytes, one send
        // An empty write produces no work event, which is why the count is still 2 after the next
        // two buffered writes.
        h->WriteText("");                      // nothing
        h->WriteBufferOpen();
        h->WriteLine("RSET");
        h->WriteText("MAIL");
        EXPECT_EQ(counts.size(), 2u); // held back while buffering
        h->WriteBufferClose();        // 10 bytes, one send
        h->WriteBufferOpen();
        h->WriteLine("dropped");
        // A cancelled buffer is neither sent nor counted, and the received text below confirms
        // that "dropped" never reached the server.
        h->WriteBufferCancel();
    }
    EXPECT_EQ(counts, (std::vector<int64_t>{8, 15, 25}));
    // Closing first lets DrainUntilClosed return, and Join makes the server thread's write to
    // received finished before it is compared.
    h->CloseChannel();
    server.Join();
    EXPECT_EQ(received, "EHLO x\r\na\r\nbc\r\nRSET\r\nMAIL");
}

TEST(NetLayer, ReadsCountInAReadBracketAndReadAllTakesEverythingUntilClose)
{
    // The session ends after the second send. That close is what ends ReadAll, which returns
    // normally instead of raising.
    TestServer server([](int fd) {
        SendAll(fd, "first\r\n");
        SendAll(fd, std::string(100000, 'z'));
    });
    auto h = Connected(server.Port());
    int64_t last = 0;
    h->OnWork = [&](TObject*, TWorkMode mode, int64_t n) {
        EXPECT_EQ(mode, wmRead);
        // Each event must report a larger total than the previous one, so the reads add up rather
        // than restart.
        EXPECT_GT(n, last);
        last = n;
    };
    KvWorkBracket bracket(*h, wmRead);
    EXPECT_EQ(h->ReadLine(), "first");
    EXPECT_EQ(h->ReadAll(), std::string(100000, 'z'));
    // 7 bytes of "first\r\n" plus 100000 bytes of 'z' give the final total of 100007.
    EXPECT_EQ(last, 100007);
}

TEST(NetLayer, IPv6LoopbackConnects)
{
    // Without a usable ::1 loopback the test is skipped rather than failed.
    if (!Ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback here";
    TestServer server([](int fd) { SendAll(fd, "hi\r\n"); }, "::1");
    auto h = TKvIOHandler::NewDefaultHandler();
    std::vector<std::string> seen;
    h->OnStatus = [&](TObject*, TKvStatus, const std::string& text) { seen.push_back(text); };
    h->SetHost("::1");
    h->SetPort(server.Port());
    h->OpenChannel();
    EXPECT_EQ(h->ReadLine(), "hi");
    // A literal IPv6 address is not resolved, so only the Connecting status appears.
    EXPECT_EQ(seen, std::vector<std::string>{"Connecting to ::1."});
    EXPECT_EQ(static_cast<TKvIOHandlerStack&>(*h).LocalIP(), "::1");
}

TEST(NetLayer, LocalIPIsThisSidesAddress)
{
    // An IPv4 peer reached through an IPv6 socket (a mapped address) gives the IPv4 form.
    for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(host);
        TestServer server([](int fd) { DrainUntilClosed(fd); });
        auto h = Connected(server.Port(), host);
        auto& socket = static_cast<TKvIOHandlerStack&>(*h);
        EXPECT_EQ(socket.LocalIP(), "127.0.0.1");
        // The reference into h stays valid after CloseChannel because h still owns the handler. A
        // closed handler reports an empty local address.
        h->CloseChannel();
        EXPECT_EQ(socket.LocalIP(), "");
    }
}

TEST(NetLayer, WritingToAPeerThatHasGoneRaisesInsteadOfKillingTheProcess)
{
    // The session returns at once. After Join, the peer is gone before the first write.
    TestServer server([](int) {});
    auto h = Connected(server.Port());
    server.Join();
    // On POSIX, writing to a socket whose peer has closed can raise SIGPIPE, whose default action
    // ends the process. The test passes only if the failure arrives as EKvSocketError.
    EXPECT_THROW(WriteUntilItFails(*h), EKvSocketError);
}

TEST(NetLayer, SocketErrorsKeepTheSystemsErrorNumber)
{
    // The program words its reasons from an error's type and its ErrorNumber, never from its
    // text: each failure it tells apart carries the errno it was raised for.
    auto open = [](const std::string& host, int port, int connectTimeout) {
        auto h = TKvIOHandler::NewDefaultHandler();
        h->SetHost(host);
        h->SetPort(port);
        h->SetConnectTimeout(connectTimeout);
        h->OpenChannel();
        return h;
    };
    // The servers are made before the cases so that their ports exist when the by-reference
    // lambdas run.
    FullListener full;
    TestServer silent([](int fd) { DrainUntilClosed(fd); });
    TestServer gone([](int) {});
    struct Case {
        const char* what;
        std::function<void()> fail;
        const std::type_info& type;
        std::vector<int> numbers; // the one it must carry, or the ones the system may give
    } cases[] = {
        {"refused connection", [&] { open("127.0.0.1", UnusedPort(), 30000); }, typeid(EKvSocketError), {ECONNREFUSED}},
        // The kernel refuses a TCP connect to the broadcast address at once; nothing leaves the
        // machine.
        {"unreachable network", [&] { open("255.255.255.255", 25, 30000); }, typeid(EKvSocketError), {ENETUNREACH}},
        // The full listener never answers, so the connect ends by its time-out, however slow.
        {"connect time-out", [&] { open("127.0.0.1", full.Port(), 300); }, typeid(EKvConnectTimeout), {ETIMEDOUT}},
        {"read time-out",
         [&] {
             // The 30000 ms connect time-out keeps the connect out of the way, so only the 300 ms
             // read time-out can end this case.
             auto h = open("127.0.0.1", silent.Port(), 30000);
             h->SetReadTimeout(300);
             h->ReadLine();
         },
         typeid(EKvReadTimeout),
         {ETIMEDOUT}},
        {"peer gone while writing",
         [&] {
             auto h = open("127.0.0.1", gone.Port(), 30000);
             // Join makes sure the peer has closed before writing starts. Whether EPIPE or
             // ECONNRESET comes back depends on the system, so either is accepted.
             gone.Join();
             WriteUntilItFails(*h);
         },
         typeid(EKvSocketError),
         {EPIPE, ECONNRESET}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.fail();
            ADD_FAILURE() << "no error";
        } catch (const EKvSocketError& e) {
            EXPECT_EQ(typeid(e), c.type) << e.what();
            EXPECT_NE(std::find(c.numbers.begin(), c.numbers.end(), e.ErrorNumber), c.numbers.end())
                << e.ErrorNumber << ": " << e.what();
        }
    }

    // A name that does not resolve: the resolver's own code, and no errno (the resolver failed,
    // not a system call). A machine without a reachable name server says so instead.
    try {
        open("no-such-host.invalid", 25, 30000);
        ADD_FAILURE() << "no error";
    } catch (const EKvResolveError& e) {
        // EAI_AGAIN is accepted because a machine without a reachable name server reports that
        // instead of EAI_NONAME. ErrorNumber stays 0 because no system call failed.
        EXPECT_TRUE(e.ResolverCode == EAI_NONAME || e.ResolverCode == EAI_AGAIN) << e.ResolverCode << ": " << e.what();
        EXPECT_EQ(e.ErrorNumber, 0) << e.what();
    }
}
