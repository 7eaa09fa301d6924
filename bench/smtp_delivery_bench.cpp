// Deliveries per second of a 100 KiB letter (a short text and a 100 KiB attachment) to a local
// sink over loopback, one SMTP session each: connect, greeting, EHLO, pipelined envelope, the
// MIME text, ".", QUIT. The sink is a small in-process server that answers like a real one and
// throws the data away.
#include "KvMessage.h"
#include "KvSMTP.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class SinkServer {
public:
    SinkServer()
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_, 64);
        thread_ = std::thread([this] { Run(); });
    }
    ~SinkServer()
    {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }
    uint64_t DataBytes() const { return dataBytes_; }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0)
                continue;
            Serve(fd);
            ::close(fd);
        }
    }

    static void Send(int fd, const char* text) { (void)!::send(fd, text, std::strlen(text), MSG_NOSIGNAL); }

    void Serve(int fd)
    {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Send(fd, "220 sink ESMTP\r\n");
        std::string in;
        bool inData = false;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, size_t(n));
            std::string replies;
            size_t pos = 0;
            for (;;) {
                size_t end = in.find("\r\n", pos);
                if (end == std::string::npos)
                    break;
                std::string_view line(in.data() + pos, end - pos);
                pos = end + 2;
                if (inData) {
                    if (line == ".") {
                        inData = false;
                        replies += "250 2.0.0 ok\r\n";
                    } else {
                        dataBytes_ += line.size() + 2;
                    }
                    continue;
                }
                if (line.substr(0, 4) == "EHLO")
                    replies += "250-sink\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
                else if (line == "DATA") {
                    replies += "354 go\r\n";
                    inData = true;
                } else if (line == "QUIT") {
                    replies += "221 bye\r\n";
                    Send(fd, replies.c_str());
                    return;
                } else
                    replies += "250 ok\r\n";
            }
            in.erase(0, pos);
            if (!replies.empty())
                Send(fd, replies.c_str());
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> dataBytes_{0};
    std::thread thread_;
};

void BM_DeliverLetter100KiB(benchmark::State& state)
{
    SinkServer sink;
    char dirName[] = "/tmp/korvata-bench-XXXXXX";
    if (!::mkdtemp(dirName)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = std::string(dirName) + "/attachment.bin";
    {
        std::mt19937 rng(7);
        std::string bytes(100 * 1024, '\0');
        for (auto& c : bytes)
            c = char(rng() & 255);
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }

    auto message = NewComponent<TKvMessage>();
    auto smtp = NewComponent<TKvSMTP>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(sink.Port());
    smtp->SetReadTimeout(10000);
    smtp->HeloName = "bench.example.org";
    smtp->AuthType = atNone;
    message->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };

    const uint64_t before = sink.DataBytes();
    for (auto _ : state) {
        // Filled per recipient, as the mailing run does it.
        message->SetContentType("multipart/mixed");
        message->SetCharSet("windows-1251");
        message->SetSubject("\xCE\xF2\xF7\xB8\xF2 / report");
        TStringList lines{"\xC7\xE4\xF0\xE0\xE2\xF1\xF2\xE2\xF3\xE9\xF2\xE5!", "The report is attached."};
        TKvText* text = TKvText::Create(message->MessageParts(), &lines);
        text->SetContentType("text/plain");
        text->SetCharSet("windows-1251");
        message->Recipients().Add()->SetAddress("reader@example.net");
        TKvAttachmentFile::Create(message->MessageParts(), path);
        message->From().SetAddress("mailer@example.org");

        smtp->OpenConnection();
        smtp->SendMail(*message);
        smtp->DropConnection();
        message->ResetMessage();
    }
    state.counters["deliveries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    if (state.iterations() > 0)
        state.counters["wire_bytes"] = double(sink.DataBytes() - before) / double(state.iterations());
    std::remove(path.c_str());
    ::rmdir(dirName);
}
BENCHMARK(BM_DeliverLetter100KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
