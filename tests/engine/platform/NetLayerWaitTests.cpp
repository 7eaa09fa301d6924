// How long the network layer waits, and what runs while it waits: one deadline over a whole line,
// a run of blank lines or a counted string (a peer that sends a byte now and then cannot stretch
// it), and the wait hook between the slices of every wait (connect, TLS handshake, read, write),
// never inside itself, with the hook's own time counted against the deadline. Where a count or an
// exact bound is checked, the waits run on the test's own clock, which the hook moves.
#include "KvIOHandler.h"
#include "KvSSLIOHandler.h"
#include "NetLayerTestServer.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <unistd.h>

using namespace kvtest;

namespace {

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
// the client waits for and every single wait of the client is short. After untilMs it only waits
// for the close, so that a client that would wait for ever fails its test instead of hanging it.
void Drip(int fd, const std::string& piece, int intervalMs, int64_t untilMs)
{
    const Stopwatch watch;
    while (watch.Ms() < untilMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, intervalMs) > 0) {
            char c;
            if (::recv(fd, &c, 1, 0) <= 0)
                return;
            continue;
        }
        SendAll(fd, piece);
    }
    DrainUntilClosed(fd);
}

// Lets a test server's session end when the test is done with it (or after PatientMs at most),
// where the end cannot be seen on the connection.
class Release {
public:
    void Now() { released_ = true; }
    void Await() const
    {
        const Stopwatch watch;
        while (!released_ && watch.Ms() < PatientMs)
            ::usleep(10000);
    }

private:
    std::atomic<bool> released_{false};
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
        TestServer server([drip](int fd) { Drip(fd, drip, 300, HangCeilingMs(kTimeout)); });
        auto h = Connected(server.Port(), kTimeout);
        const Stopwatch watch;
        try {
            c.read(*h);
            ADD_FAILURE() << c.what << ": the read completed";
        } catch (const EKvReadTimeout& e) {
            EXPECT_STREQ(e.what(), "Read timed out.") << c.what;
        }
        const auto ms = watch.Ms();
        EXPECT_GE(ms, kTimeout) << c.what;
        EXPECT_LT(ms, HangCeilingMs(kTimeout)) << c.what;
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
    auto h = Connected(server.Port(), PatientMs);
    EXPECT_EQ(h->ReadLine(), "250 ok");
}

TEST(NetLayerWait, ACallersDeadlineSpansSeveralLines)
{
    // The first line takes 400 ms of the 600; the second, which comes only when the test says so,
    // has the 200 ms that are left, not 600 of its own.
    Release secondLine;
    TestServer server([&](int fd) {
        SendAll(fd, "250-first\r\n");
        secondLine.Await();
        SendAll(fd, "250 second\r\n");
        DrainUntilClosed(fd);
    });
    auto h = Connected(server.Port(), -1);
    // The first line is in before the test's clock starts, so no slice of its wait counts.
    ASSERT_TRUE(h->WaitForData(PatientMs));
    TestClock clock;
    ScopedWaitHook hook([&] { clock.Advance(KvNetworkWaitSliceMs); });
    const Stopwatch watch;
    const TKvDeadline deadline = TKvDeadline::After(600);
    EXPECT_EQ(h->ReadLine(deadline), "250-first");
    clock.Advance(400);
    EXPECT_THROW(h->ReadLine(deadline), EKvReadTimeout);
    EXPECT_EQ(clock.ElapsedMs(), 600);
    EXPECT_LT(watch.Ms(), HangCeilingMs(200));
    // The line was not lost: a read with a new deadline gets it.
    secondLine.Now();
    EXPECT_EQ(h->ReadLine(TKvDeadline::After(PatientMs)), "250 second");
}

TEST(NetLayerWait, WaitForDataGivesUpAfterItsTimeOut)
{
    TestServer server([](int fd) { DrainUntilClosed(fd); });
    auto h = Connected(server.Port(), -1);
    const Stopwatch watch;
    EXPECT_FALSE(h->WaitForData(300));
    const auto ms = watch.Ms();
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, HangCeilingMs(300));
}

TEST(NetLayerWait, TheHookRunsBetweenTheSlicesOfEveryKindOfWait)
{
    // On the test's clock, which the hook moves by one slice: every wait gives up exactly when its
    // time-out has passed in slices of KvNetworkWaitSliceMs, with the hook between any two. A
    // write's time-out counts from the last byte the peer took in; what 'before' does runs on the
    // real clock, without the hook.
    constexpr int kTimeout = 500;
    struct Case {
        const char* what;
        std::function<void(int& port, std::unique_ptr<TestServer>&, std::unique_ptr<FullListener>&, Release&)> serve;
        std::function<void(TKvIOHandlerStack&)> before;
        std::function<void(TKvIOHandlerStack&)> wait;
        const char* error;
    } cases[] = {
        {"connect to a listener that never takes the connection",
         [](int& port, auto&, auto& listener, Release&) {
             listener = std::make_unique<FullListener>();
             port = listener->Port();
         },
         nullptr,
         [](TKvIOHandlerStack& h) {
             h.SetConnectTimeout(h.ReadTimeout());
             h.OpenChannel();
         },
         "Connect timed out."},
        {"read from a silent server",
         [](int& port, auto& server, auto&, Release&) {
             server = std::make_unique<TestServer>([](int fd) { DrainUntilClosed(fd); });
             port = server->Port();
         },
         nullptr,
         [](TKvIOHandlerStack& h) {
             h.OpenChannel();
             h.ReadLine();
         },
         "Read timed out."},
        {"write to a server that takes nothing",
         [](int& port, auto& server, auto&, Release& done) {
             server = std::make_unique<TestServer>(
                 [&done](int) {
                     // Reads nothing until the client has given up. Its close cannot be seen here:
                     // the close waits behind the data that fills the window.
                     done.Await();
                 },
                 "127.0.0.1");
             port = server->Port();
         },
         [](TKvIOHandlerStack& h) {
             h.OpenChannel();
             // Until the socket buffers of both sides are full and the server's system, which
             // goes on taking in a little for a while after its buffer seemed full, has stopped
             // too: then the server takes in nothing at all.
             const std::string block(65536, 'x');
             try {
                 for (;;)
                     h.Write(block);
             } catch (const EKvWriteTimeout&) {
             }
         },
         [](TKvIOHandlerStack& h) {
             // What room the last intake made is filled first.
             const std::string block(65536, 'x');
             for (;;)
                 h.Write(block);
         },
         "Write timed out."},
        // Loading the system's trust store before the handshake takes real time only.
        {"TLS handshake with a server that never answers",
         [](int& port, auto& server, auto&, Release&) {
             server = std::make_unique<TestServer>([](int fd) { DrainUntilClosed(fd); });
             port = server->Port();
         },
         nullptr,
         [](TKvIOHandlerStack& h) {
             auto& tls = dynamic_cast<TKvSSLIOHandlerSocketOpenSSL&>(h);
             tls.SetPassThrough(false);
             tls.OpenChannel();
         },
         "TLS handshake failed: timed out."},
    };
    for (const auto& c : cases) {
        int port = 0;
        Release done;
        std::unique_ptr<TestServer> server;
        std::unique_ptr<FullListener> listener;
        c.serve(port, server, listener, done);
        TKvSSLIOHandlerSocketOpenSSL h;
        h.SetHost("localhost");
        h.SetPort(port);
        h.SetReadTimeout(kTimeout);
        if (c.before)
            c.before(h);
        TestClock clock;
        int calls = 0;
        ScopedWaitHook hook([&] {
            ++calls;
            clock.Advance(KvNetworkWaitSliceMs);
        });
        const Stopwatch watch;
        try {
            c.wait(h);
            ADD_FAILURE() << c.what << ": the wait ended without an error";
        } catch (const EKvException& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
        EXPECT_EQ(calls, kTimeout / KvNetworkWaitSliceMs) << c.what;
        EXPECT_EQ(clock.ElapsedMs(), kTimeout) << c.what;
        EXPECT_LT(watch.Ms(), HangCeilingMs(kTimeout)) << c.what;
        done.Now();
        h.CloseChannel();
    }
}

TEST(NetLayerWait, TheHooksOwnTimeCountsAgainstTheDeadline)
{
    // Every pass of the hook takes 200 ms of the test's clock (a long pass of window messages) and
    // the wait's own slices none: the 500 ms are gone after the third pass, not after the tenth
    // slice, and not before the third.
    TestServer server([](int fd) { DrainUntilClosed(fd); });
    auto h = Connected(server.Port(), 500);
    TestClock clock;
    int calls = 0;
    ScopedWaitHook hook([&] {
        ++calls;
        clock.Advance(200);
    });
    const Stopwatch watch;
    EXPECT_THROW(h->ReadLine(), EKvReadTimeout);
    EXPECT_EQ(calls, 3);
    EXPECT_LT(watch.Ms(), HangCeilingMs(500));
}

TEST(NetLayerWait, AWaitThatTheHookLeadsToDoesNotRunTheHookAgain)
{
    // The outer wait has no time-out: the hook ends it by closing its handler at the third call.
    TestServer outerServer([](int fd) { DrainUntilClosed(fd); });
    TestServer innerServer([](int fd) { DrainUntilClosed(fd); });
    auto outer = Connected(outerServer.Port(), -1);
    auto inner = Connected(innerServer.Port(), -1);
    int calls = 0;
    int depth = 0;
    int deepest = 0;
    bool innerWaited = false;
    ScopedWaitHook hook([&] {
        ++calls;
        ++depth;
        deepest = std::max(deepest, depth);
        if (!innerWaited) {
            // A window message that starts a network wait of its own, on another connection.
            innerWaited = true;
            EXPECT_FALSE(inner->WaitForData(200));
        }
        if (calls == 3)
            outer->CloseChannel();
        --depth;
    });
    EXPECT_THROW(outer->ReadLine(), EKvClosedSocket);
    EXPECT_TRUE(innerWaited);
    EXPECT_EQ(deepest, 1);
    // The outer wait went on calling the hook after the inner one.
    EXPECT_EQ(calls, 3);
}

TEST(NetLayerWait, AHandlerClosedByTheHookEndsItsWait)
{
    // Without a time-out the wait could only end because the hook closed the handler.
    TestServer server([](int fd) { DrainUntilClosed(fd); });
    auto h = Connected(server.Port(), -1);
    ScopedWaitHook hook([&] { h->CloseChannel(); });
    const Stopwatch watch;
    EXPECT_THROW(h->ReadLine(), EKvClosedSocket);
    EXPECT_LT(watch.Ms(), HangCeilingMs(KvNetworkWaitSliceMs));
    EXPECT_FALSE(h->Opened());
}

TEST(NetLayerWait, WithoutAHookWaitsStillEndAtTheirDeadline)
{
    KvSetNetworkWaitHook(nullptr);
    KvRunNetworkWaitHook(); // nothing set: nothing runs
    TestServer server([](int fd) { DrainUntilClosed(fd); });
    auto h = Connected(server.Port(), 300);
    const Stopwatch watch;
    EXPECT_THROW(h->ReadLine(), EKvReadTimeout);
    const auto ms = watch.Ms();
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, HangCeilingMs(300));
}
