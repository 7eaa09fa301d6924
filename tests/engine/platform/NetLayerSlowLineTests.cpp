// The socket handler on a line slower than loopback (a relay that passes the client's bytes at a
// set rate): a write that takes far longer than the time-out goes through while the peer keeps
// taking it in, the work events follow what the peer has received rather than what the system
// took, the wait for delivery ends when the peer has it all, and a peer that stops taking in data
// still fails the write (or the wait) within the time-out. Plain and over TLS, where the bytes
// on the wire are records and the handler maps them back to the data it was given.
#include "KvSSLIOHandler.h"
#include "NetLayerTestServer.h"
#include "PythonRunner.h"
#include "RateRelay.h"
#include "TestCertificates.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

using namespace kvtest;

namespace {

// A peer that reads everything until the client's close (over TLS from the first byte when
// asked) and counts what it read.
class Sink {
public:
    explicit Sink(bool tls)
        : server_([this, tls](int fd) {
              if (!tls) {
                  received_ = int64_t(DrainUntilClosed(fd).size());
                  return;
              }
              SSL* ssl = SSL_new(ScriptCertificates::Get().ServerContext());
              SSL_set_fd(ssl, fd);
              if (SSL_accept(ssl) == 1) {
                  char buffer[65536];
                  for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
                      received_ += n;
              }
              SSL_free(ssl);
              ERR_clear_error();
          })
    {
    }
    int Port() const { return server_.Port(); }
    // Waits until the client's close has reached the sink.
    int64_t Received()
    {
        server_.Join();
        return received_;
    }

private:
    std::atomic<int64_t> received_{0};
    TestServer server_;
};

std::unique_ptr<TKvSSLIOHandlerSocketOpenSSL> ThroughRelay(const RateRelay& relay, bool tls, int timeout)
{
    auto h = NewComponent<TKvSSLIOHandlerSocketOpenSSL>();
    h->SetHost("127.0.0.1");
    h->SetPort(relay.Port());
    h->ExtraCAFile = ScriptCertificates::Get().CAFile();
    if (tls)
        h->SetPassThrough(false);
    // The handshake is no part of what is measured: patient, so a busy machine does not fail it.
    h->SetReadTimeout(PatientMs);
    h->OpenChannel();
    h->SetReadTimeout(timeout);
    return h;
}

struct Line {
    const char* what;
    bool tls;
};
const Line kLines[] = {{"plain", false}, {"TLS", true}};

} // namespace

TEST(SlowLine, AWriteOutlastsTheTimeOutWhileThePeerTakesItInAndTheWorkCountFollowsThePeer)
{
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3 for the relay";
    // 4 MB at 1 MB/s with a time-out of 1 s: the system takes megabytes at once and then has no
    // room for more than a second at a time, while the relay passes data all along.
    constexpr int64_t kRate = 1000000;
    constexpr int kTimeout = 1000;
    const std::string block(32768, 'x');
    constexpr int kBlocks = 128;
    constexpr int64_t kTotal = int64_t(kBlocks) * 32768;
    // The relay has received what its own small buffer holds before passing it, and over TLS the
    // count lags by the record under way and the handshake and record framing on the wire.
    constexpr int64_t kAhead = 65536;
    constexpr int64_t kBehind = 65536;
    for (const Line& line : kLines) {
        SCOPED_TRACE(line.what);
        Sink sink(line.tls);
        RateRelay relay(sink.Port(), {.bytesPerSecond = kRate});
        auto h = ThroughRelay(relay, line.tls, kTimeout);
        struct Sample {
            int64_t count;
            int64_t passedAfter;
            int64_t passedBefore;
        };
        std::vector<Sample> samples;
        int64_t lastAsked = 0;
        auto lastAsk = std::chrono::steady_clock::now();
        int64_t count = 0;
        h->OnWork = [&](TObject*, TWorkMode mode, int64_t n) {
            ASSERT_EQ(mode, wmWrite);
            EXPECT_GE(n, count);
            count = n;
            if (std::chrono::steady_clock::now() - lastAsk < std::chrono::milliseconds(100))
                return;
            const int64_t before = lastAsked;
            lastAsked = relay.Ask().bytes;
            lastAsk = std::chrono::steady_clock::now();
            samples.push_back({n, lastAsked, before});
        };
        const Stopwatch watch;
        {
            KvWorkBracket bracket(*h, wmWrite);
            for (int i = 0; i < kBlocks; ++i)
                h->Write(block);
            h->AwaitDelivery();
            EXPECT_EQ(count, kTotal) << "the wait for delivery ends with every byte counted";
            // What the relay still holds is its own buffer's worth and what its system has not
            // acknowledged yet.
            EXPECT_GE(relay.Ask().bytes, kTotal - kAhead);
        }
        EXPECT_GE(watch.Ms(), (kTotal - kAhead) * 1000 / kRate / 2) << "the line was not slow";
        ASSERT_GE(samples.size(), 10u);
        for (const Sample& s : samples) {
            // The relay passes only what its system received, which the count is.
            EXPECT_LE(s.count, s.passedAfter + kAhead) << "the count ran ahead of the peer";
            // The count came after the relay's earlier answer, so the peer had at least that.
            EXPECT_GE(s.count, s.passedBefore - kBehind) << "the count fell behind the peer";
        }
        h->CloseChannel();
        EXPECT_GE(sink.Received(), kTotal);
    }
}

TEST(SlowLine, APeerThatStopsTakingInFailsTheWriteAndTheWaitForDeliveryWithinTheTimeOut)
{
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3 for the relay";
    constexpr int kTimeout = 1000;
    struct Case {
        const char* what;
        int64_t stopAfter;
        void (*send)(TKvIOHandler&);
    } cases[] = {
        // More than any send buffer takes: the write itself waits for room that never comes.
        {"a write", 300000,
         [](TKvIOHandler& h) {
             const std::string block(65536, 'x');
             for (int i = 0; i < 256; ++i)
                 h.Write(block);
         }},
        // All of it fits into the send buffer: the wait for delivery is what waits.
        {"the wait for delivery", 100000,
         [](TKvIOHandler& h) {
             h.Write(std::string(300000, 'x'));
             h.AwaitDelivery();
         }},
    };
    for (const Line& line : kLines) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(line.what) + ", " + c.what);
            Sink sink(line.tls);
            RateRelay relay(sink.Port(), {.bytesPerSecond = 1000000, .stopAfter = c.stopAfter});
            auto h = ThroughRelay(relay, line.tls, kTimeout);
            try {
                c.send(*h);
                ADD_FAILURE() << "no time-out";
            } catch (const EKvWriteTimeout& e) {
                EXPECT_STREQ(e.what(), "Write timed out.");
                EXPECT_EQ(e.ErrorNumber, ETIMEDOUT);
            }
            const auto failedAt = std::chrono::steady_clock::now();
            const auto stoppedAt = relay.Ask().stoppedAt;
            ASSERT_TRUE(stoppedAt.has_value()) << "the relay never stopped";
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(failedAt - *stoppedAt).count();
            EXPECT_GE(waited, kTimeout) << "gave up while the peer still took data in";
            EXPECT_LE(waited, HangCeilingMs(kTimeout));
            h->CloseChannel();
        }
    }
}
