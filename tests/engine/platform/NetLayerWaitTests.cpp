// How long the network layer waits, and what runs while it waits: one deadline over a whole line,
// a run of blank lines or a counted string (a peer that sends a byte now and then cannot stretch
// it), and the wait hook between the slices of every wait (connect, TLS handshake, read, write),
// never inside itself, with the hook's own time counted against the deadline.
#include "KvIOHandler.h"
#include "KvSSLIOHandler.h"
#include "NetLayerTestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <unistd.h>

using namespace kvtest;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::unique_ptr<TKvIOHandler> Connected(int port, int readTimeout)
{
    auto h = TKvIOHandler::NewDefaultHandler();
    h->SetHost("127.0.0.1");
    h->SetPort(port);
    h->SetReadTimeout(readTimeout);
    h->OpenChannel();
    return h;
}

// Sends 'piece' every intervalMs until the client closes, so the session never completes what
// the client waits for and every single wait of the client is short.
void Drip(int fd, const std::string& piece, int intervalMs)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, intervalMs) > 0) {
            char c;
            if (::recv(fd, &c, 1, 0) <= 0)
                return;
            continue;
        }
        SendAll(fd, piece);
    }
}

// Sets a hook for the life of one test and removes it again.
class ScopedHook {
public:
    explicit ScopedHook(TKvNetworkWaitHook hook) { KvSetNetworkWaitHook(std::move(hook)); }
    ~ScopedHook() { KvSetNetworkWaitHook(nullptr); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;
};

} // namespace

TEST(NetLayerWait, OneDeadlineBoundsTheWholeReadAgainstADrippingPeer)
{
    // Every drip comes well inside the time-out, so only a deadline over the whole operation can
    // end these reads; a time-out per wait would let them run as long as the peer likes.
    constexpr int kTimeout = 1000;
    struct Case {
        const char* what;
        const char* drip;
        std::function<void(TKvIOHandler&)> read;
    } cases[] = {
        {"a line that never ends, the handler's time-out", "x", [](TKvIOHandler& h) { h.ReadLine(); }},
        {"a line that never ends, the caller's time-out", "x",
         [](TKvIOHandler& h) {
             h.SetReadTimeout(-1);
             h.ReadLine("\n", kTimeout);
         }},
        {"blank lines before a reply", "\r\n", [](TKvIOHandler& h) { h.ReadNonEmptyLine(); }},
        {"blank lines before a reply, blanks and tabs", " \t\r\n", [](TKvIOHandler& h) { h.ReadNonEmptyLine(); }},
        {"a counted string", "x", [](TKvIOHandler& h) { h.ReadString(1000); }},
    };
    for (const auto& c : cases) {
        const std::string drip = c.drip;
        TestServer server([drip](int fd) { Drip(fd, drip, 300); });
        auto h = Connected(server.Port(), kTimeout);
        const auto start = Clock::now();
        try {
            c.read(*h);
            ADD_FAILURE() << c.what << ": the read completed";
        } catch (const EKvReadTimeout& e) {
            EXPECT_STREQ(e.what(), "Read timed out.") << c.what;
        }
        const auto ms = MsSince(start);
        EXPECT_GE(ms, kTimeout - 50) << c.what;
        EXPECT_LT(ms, kTimeout + 1000) << c.what;
        EXPECT_TRUE(h->Opened()) << c.what;
    }
}

TEST(NetLayerWait, ASlowLineThatEndsWithinTheTimeOutIsRead)
{
    TestServer server([](int fd) {
        for (char c : std::string("250 ok\r\n")) {
            ::usleep(100000);
            SendAll(fd, std::string(1, c));
        }
        DrainUntilClosed(fd);
    });
    auto h = Connected(server.Port(), 3000);
    EXPECT_EQ(h->ReadLine(), "250 ok");
}

TEST(NetLayerWait, ACallersDeadlineSpansSeveralLines)
{
    // Each line alone comes within the time-out; the two together do not.
    TestServer server([](int fd) {
        ::usleep(400000);
        SendAll(fd, "250-first\r\n");
        ::usleep(400000);
        SendAll(fd, "250 second\r\n");
        DrainUntilClosed(fd);
    });
    auto h = Connected(server.Port(), -1);
    const auto start = Clock::now();
    const TKvDeadline deadline = TKvDeadline::After(600);
    EXPECT_EQ(h->ReadLine(deadline), "250-first");
    EXPECT_THROW(h->ReadLine(deadline), EKvReadTimeout);
    EXPECT_LT(MsSince(start), 600 + 1000);
    // The line was not lost: a read with a new deadline gets it.
    EXPECT_EQ(h->ReadLine(TKvDeadline::After(2000)), "250 second");
}

TEST(NetLayerWait, WaitForDataGivesUpAfterItsTimeOut)
{
    TestServer server([](int fd) { DrainUntilClosed(fd); });
    auto h = Connected(server.Port(), -1);
    const auto start = Clock::now();
    EXPECT_FALSE(h->WaitForData(300));
    const auto ms = MsSince(start);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 300 + 1000);
}

TEST(NetLayerWait, TheHookRunsBetweenTheSlicesOfEveryKindOfWait)
{
    struct Case {
        const char* what;
        int timeout;
        std::function<void(int& port, std::unique_ptr<TestServer>&, std::unique_ptr<FullListener>&)> serve;
        std::function<void(TKvIOHandlerStack&)> wait;
        const char* error;
    } cases[] = {
        {"connect to a listener that never takes the connection", 500,
         [](int& port, auto&, auto& listener) {
             listener = std::make_unique<FullListener>();
             port = listener->Port();
         },
         [](TKvIOHandlerStack& h) {
             h.SetConnectTimeout(h.ReadTimeout());
             h.OpenChannel();
         },
         "Connect timed out."},
        {"read from a silent server", 500,
         [](int& port, auto& server, auto&) {
             server = std::make_unique<TestServer>([](int fd) { DrainUntilClosed(fd); });
             port = server->Port();
         },
         [](TKvIOHandlerStack& h) {
             h.OpenChannel();
             h.ReadLine();
         },
         "Read timed out."},
        {"write to a server that takes nothing", 500,
         [](int& port, auto& server, auto&) {
             server = std::make_unique<TestServer>(
                 [](int) {
                     // Reads nothing until the client has given up. Its close cannot be seen here:
                     // the close waits behind the data that fills the window.
                     ::usleep(2000 * 1000);
                 },
                 "127.0.0.1");
             port = server->Port();
         },
         [](TKvIOHandlerStack& h) {
             h.OpenChannel();
             // Until the socket buffers of both sides are full.
             const std::string block(65536, 'x');
             for (;;)
                 h.Write(block);
         },
         "Write timed out."},
        // Longer: loading the system's trust store before the handshake counts against the
        // time-out as well, and takes a while on a busy machine.
        {"TLS handshake with a server that never answers", 2000,
         [](int& port, auto& server, auto&) {
             server = std::make_unique<TestServer>([](int fd) { DrainUntilClosed(fd); });
             port = server->Port();
         },
         [](TKvIOHandlerStack& h) {
             auto& tls = dynamic_cast<TKvSSLIOHandlerSocketOpenSSL&>(h);
             tls.SetPassThrough(false);
             tls.OpenChannel();
         },
         "TLS handshake failed: timed out."},
    };
    for (const auto& c : cases) {
        int port = 0;
        std::unique_ptr<TestServer> server;
        std::unique_ptr<FullListener> listener;
        c.serve(port, server, listener);
        TKvSSLIOHandlerSocketOpenSSL h;
        h.SetHost("localhost");
        h.SetPort(port);
        h.SetReadTimeout(c.timeout);
        int calls = 0;
        ScopedHook hook([&] { ++calls; });
        const auto start = Clock::now();
        try {
            c.wait(h);
            ADD_FAILURE() << c.what << ": the wait ended without an error";
        } catch (const EKvException& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
        const auto ms = MsSince(start);
        EXPECT_LT(ms, c.timeout + 1000) << c.what;
        // Slices of at most KvNetworkWaitSliceMs, so the hook runs several times in one wait.
        EXPECT_GE(calls, 500 / KvNetworkWaitSliceMs / 2) << c.what;
        EXPECT_LE(calls, c.timeout / KvNetworkWaitSliceMs + 2) << c.what;
        h.CloseChannel();
    }
}

TEST(NetLayerWait, TheHooksOwnTimeCountsAgainstTheDeadline)
{
    TestServer server([](int fd) { DrainUntilClosed(fd); });
    auto h = Connected(server.Port(), 500);
    int calls = 0;
    ScopedHook hook([&] {
        ++calls;
        ::usleep(200000); // a long pass of window messages
    });
    const auto start = Clock::now();
    EXPECT_THROW(h->ReadLine(), EKvReadTimeout);
    const auto ms = MsSince(start);
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 500 + 1000);
    EXPECT_GE(calls, 2);
    EXPECT_LE(calls, 3);
}

TEST(NetLayerWait, AWaitThatTheHookLeadsToDoesNotRunTheHookAgain)
{
    TestServer outerServer([](int fd) { DrainUntilClosed(fd); });
    TestServer innerServer([](int fd) { DrainUntilClosed(fd); });
    auto outer = Connected(outerServer.Port(), 600);
    auto inner = Connected(innerServer.Port(), -1);
    int calls = 0;
    int depth = 0;
    int deepest = 0;
    bool innerWaited = false;
    ScopedHook hook([&] {
        ++calls;
        ++depth;
        deepest = std::max(deepest, depth);
        if (!innerWaited) {
            // A window message that starts a network wait of its own, on another connection.
            innerWaited = true;
            EXPECT_FALSE(inner->WaitForData(200));
        }
        --depth;
    });
    EXPECT_THROW(outer->ReadLine(), EKvReadTimeout);
    EXPECT_TRUE(innerWaited);
    EXPECT_EQ(deepest, 1);
    // The outer wait went on calling the hook after the inner one.
    EXPECT_GE(calls, 3);
}

TEST(NetLayerWait, AHandlerClosedByTheHookEndsItsWait)
{
    // Without a time-out the wait could only end because the hook closed the handler.
    TestServer server([](int fd) { DrainUntilClosed(fd); });
    auto h = Connected(server.Port(), -1);
    ScopedHook hook([&] { h->CloseChannel(); });
    const auto start = Clock::now();
    EXPECT_THROW(h->ReadLine(), EKvClosedSocket);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_FALSE(h->Opened());
}

TEST(NetLayerWait, WithoutAHookWaitsStillEndAtTheirDeadline)
{
    KvSetNetworkWaitHook(nullptr);
    KvRunNetworkWaitHook(); // nothing set: nothing runs
    TestServer server([](int fd) { DrainUntilClosed(fd); });
    auto h = Connected(server.Port(), 300);
    const auto start = Clock::now();
    EXPECT_THROW(h->ReadLine(), EKvReadTimeout);
    EXPECT_LT(MsSince(start), 300 + 1000);
}
