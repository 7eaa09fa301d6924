// Deliveries of a letter (a short text and one attachment) to a local sink over loopback, one SMTP
// session each: connect, greeting, EHLO, pipelined envelope, the MIME text, ".", QUIT.
//
// BM_DeliverLetter100KiB: the sink is a thread of this process and throws the data away.
//
// BM_DeliverLetterToChildSink: the sink is a child process, as a real server is, so that what a
// recipient costs the client alone (its allocations, page faults and the heap's growing and
// shrinking) is not shared with the sink's thread. Each iteration delivers the letter twice, once
// through the engine and once as the same session without it (the letter's wire text rendered
// once beforehand and sent with plain socket calls: the machine's cost of these bytes through this
// sink); x_raw is the engine's time over that, interleaved per iteration so that load on the
// machine hits both sides. faults/letter counts the client's minor page faults per delivery. It
// runs with a letter of about 105 KB and with one of about 10 MB, where what the client does per
// send of the body (asking the system how far the peer has come) adds up.
//   smtp_delivery_bench --benchmark_filter=ChildSink --benchmark_repetitions=9
#include "message/KvMessage.h"
#include "smtp/KvSMTP.h"

#include "KvBenchSink.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kvbench::SinkServer;
void BM_DeliverLetter100KiB(benchmark::State& state)
{
    SinkServer sink;
    const kvbench::RandomFile file(size_t(100) * 1024);
    if (file.Path().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string& path = file.Path();
    auto message = kvbench::NewLetterMessage();
    auto smtp = kvbench::NewSinkClient(sink);

    const uint64_t before = sink.DataBytes();
    for (auto _ : state) {
        kvbench::DeliverLetter(*smtp, *message, path);
    }
    state.counters["deliveries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    if (state.iterations() > 0)
        state.counters["wire_bytes"] = double(sink.DataBytes() - before) / double(state.iterations());
}
BENCHMARK(BM_DeliverLetter100KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The session of one recipient with plain socket calls: what the engine's session does on the
// wire, with the letter's text made beforehand.
class RawSession {
public:
    explicit RawSession(int port) : port_(port) {}

    bool Deliver(const std::string& wire)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port_));
        in_.clear();
        const bool ok =
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && Replies(fd, 1) &&
            Send(fd, "EHLO bench.example.org\r\n") && Replies(fd, 1) &&
            Send(fd, "RSET\r\nMAIL FROM:<mailer@example.org>\r\nRCPT TO:<reader@example.net>\r\nDATA\r\n") &&
            Replies(fd, 4) && Send(fd, wire) && Replies(fd, 1) && Send(fd, "QUIT\r\n") && Replies(fd, 1);
        ::close(fd);
        return ok;
    }

private:
    static bool Send(int fd, std::string_view text)
    {
        constexpr size_t kPiece = 65536;
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = ::send(fd, text.data() + at, std::min(kPiece, text.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += size_t(n);
        }
        return true;
    }
    // Reads until 'count' replies have ended (a line whose fourth character is a blank).
    bool Replies(int fd, int count)
    {
        char buf[4096];
        for (;;) {
            for (size_t end; count > 0 && (end = in_.find("\r\n")) != std::string::npos; in_.erase(0, end + 2))
                if (end >= 4 && in_[3] == ' ')
                    --count;
            if (count == 0)
                return true;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            in_.append(buf, size_t(n));
        }
    }

    int port_;
    std::string in_;
};

void BM_DeliverLetterToChildSink(benchmark::State& state)
{
    const kvbench::RandomFile file(size_t(state.range(0)));
    if (file.Path().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string& path = file.Path();
    const kvbench::ChildSinkServer sink;
    auto message = kvbench::NewLetterMessage();
    auto smtp = kvbench::NewSinkClient(sink.Port());

    std::string wire;
    {
        kvbench::FillLetter(*message, path);
        TStringStream text;
        message->WriteToStream(text);
        wire = text.DataString();
        message->ResetMessage();
    }
    RawSession raw(sink.Port());

    kvbench::LetterAgainstReference timer;
    for (auto _ : state) {
        timer.Letter(state, [&] { kvbench::DeliverLetter(*smtp, *message, path); });
        if (!timer.Reference([&] { return raw.Deliver(wire); })) {
            state.SkipWithError("the plain session failed");
            break;
        }
    }
    timer.Report(state, "engine", "raw", "ms", 1e3);
    if (state.iterations() > 0)
        state.counters["letter_bytes"] = double(wire.size());
}
// An attachment of 77,000 bytes makes a letter of about 105 KB, one of 7,600,000 bytes one of
// about 10.4 MB.
BENCHMARK(BM_DeliverLetterToChildSink)->Arg(77000)->Arg(7600000)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
