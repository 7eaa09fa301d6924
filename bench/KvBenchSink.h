// A local SMTP sink for the delivery benchmarks: a server on a port the system picks that answers
// like a real one (greeting, EHLO with PIPELINING, the envelope, DATA, QUIT) and throws the data
// away, as a thread of the benchmark or as a child process; and the one letter the benchmarks
// deliver to it.
#pragma once

#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvText.h"
#include "smtp/KvSMTP.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvbench {

// One SMTP session of the sink on a connected socket: answers like a real server (greeting, EHLO
// with PIPELINING, the envelope, DATA, QUIT) and throws the data away, counting its bytes.
inline void ServeSinkSession(int fd, std::atomic<uint64_t>& dataBytes)
{
    auto send = [fd](const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send("220 sink ESMTP\r\n");
    std::string in;
    bool inData = false;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return;
        in.append(buf.data(), size_t(n));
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
                    dataBytes += line.size() + 2;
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
                send(replies);
                return;
            } else
                replies += "250 ok\r\n";
        }
        in.erase(0, pos);
        if (!replies.empty())
            send(replies);
    }
}

// A listening socket on 127.0.0.1 and a port the system picks.
inline int ListenOnLoopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("the sink cannot listen");
    port = ntohs(a.sin_port);
    return fd;
}

// The sink as a thread of this process.
class SinkServer {
public:
    SinkServer()
    {
        listen_ = ListenOnLoopback(port_);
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
            ServeSinkSession(fd, dataBytes_);
            ::close(fd);
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> dataBytes_{0};
    std::thread thread_;
};

// The sink in a child process of its own, as a real server is: what the client's allocations
// cost (page faults, the heap growing and shrinking) is no longer shared with, or hidden by, the
// sink's. Made before any other thread of the benchmark runs; the child serves until it is
// killed with the object.
class ChildSinkServer {
public:
    ChildSinkServer()
    {
        listen_ = ListenOnLoopback(port_);
        child_ = ::fork();
        if (child_ < 0)
            throw std::runtime_error("the sink cannot fork");
        if (child_ == 0) {
            // Gone with the benchmark, however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::atomic<uint64_t> bytes{0};
            for (;;) {
                const int fd = ::accept(listen_, nullptr, nullptr);
                if (fd < 0)
                    continue;
                ServeSinkSession(fd, bytes);
                ::close(fd);
            }
        }
    }
    ~ChildSinkServer()
    {
        ::kill(child_, SIGKILL);
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(listen_);
    }
    ChildSinkServer(const ChildSinkServer&) = delete;
    ChildSinkServer& operator=(const ChildSinkServer&) = delete;
    int Port() const { return port_; }

private:
    int listen_ = -1;
    int port_ = 0;
    pid_t child_ = -1;
};

// A temporary folder holding one file of random bytes (the same bytes for the same size), removed
// with the object; Path() is "" when no folder could be made.
class RandomFile {
public:
    explicit RandomFile(size_t size)
    {
        char dirName[] = "/tmp/korvata-bench-XXXXXX";
        if (!::mkdtemp(dirName))
            return;
        dir_ = dirName;
        path_ = dir_ + "/attachment-" + std::to_string(size) + ".bin";
        std::mt19937 rng(7);
        std::string bytes(size, '\0');
        for (auto& c : bytes)
            c = char(rng() & 255);
        std::ofstream(path_, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    ~RandomFile()
    {
        if (dir_.empty())
            return;
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    RandomFile(const RandomFile&) = delete;
    RandomFile& operator=(const RandomFile&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// The program's message and SMTP client for deliveries to the sink: windows-1251 headers, no
// log-in.
inline std::unique_ptr<TKvMessage> NewLetterMessage()
{
    auto message = NewComponent<TKvMessage>();
    message->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
    return message;
}

inline std::unique_ptr<TKvSMTP> NewSinkClient(int port)
{
    auto smtp = NewComponent<TKvSMTP>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(port);
    smtp->SetReadTimeout(10000);
    smtp->HeloName = "bench.example.org";
    smtp->AuthType = atNone;
    return smtp;
}

inline std::unique_ptr<TKvSMTP> NewSinkClient(const SinkServer& sink)
{
    return NewSinkClient(sink.Port());
}

// The minor page faults of this process so far: a write that allocates and zero-fills fresh
// memory for every letter shows here, however fast the machine hides it in time.
inline long MinorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// One letter's work against a reference's, timed in the same iteration one after the other, so
// that load on the machine hits both sides. The letter's time is the iteration's (manual time) and
// its minor page faults are counted; Report gives both times per letter, their ratio and the
// faults per letter.
class LetterAgainstReference {
public:
    template <class F> void Letter(benchmark::State& state, F&& step)
    {
        const long faultsBefore = MinorFaults();
        const auto start = Clock::now();
        step();
        const double seconds = Since(start);
        faults_ += MinorFaults() - faultsBefore;
        state.SetIterationTime(seconds);
        letterSeconds_ += seconds;
    }
    // False when the reference step failed.
    template <class F> bool Reference(F&& step)
    {
        const auto start = Clock::now();
        const bool done = step();
        referenceSeconds_ += Since(start);
        return done;
    }
    // Counters <letter>_<unit> and <reference>_<unit> (seconds times scale, per letter),
    // x_<reference> and faults/letter.
    void Report(benchmark::State& state, const std::string& letter, const std::string& reference,
                const std::string& unit, double scale) const
    {
        const double n = double(state.iterations());
        if (n <= 0 || referenceSeconds_ <= 0)
            return;
        state.counters[letter + "_" + unit] = letterSeconds_ / n * scale;
        state.counters[reference + "_" + unit] = referenceSeconds_ / n * scale;
        state.counters["x_" + reference] = letterSeconds_ / referenceSeconds_;
        state.counters["faults/letter"] = double(faults_) / n;
    }

private:
    using Clock = std::chrono::steady_clock;
    static double Since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

    double letterSeconds_ = 0;
    double referenceSeconds_ = 0;
    long faults_ = 0;
};

// The letter as the mailing run fills it: a short Cyrillic text and the attachment at 'path'.
inline void FillLetter(TKvMessage& message, const std::string& path)
{
    message.SetContentType("multipart/mixed");
    message.SetCharSet("windows-1251");
    message.SetSubject("\xCE\xF2\xF7\xB8\xF2 / report");
    TStringList lines{"\xC7\xE4\xF0\xE0\xE2\xF1\xF2\xE2\xF3\xE9\xF2\xE5!", "The report is attached."};
    TKvText* text = TKvText::Create(message.MessageParts(), &lines);
    text->SetContentType("text/plain");
    text->SetCharSet("windows-1251");
    message.Recipients().Add()->SetAddress("reader@example.net");
    TKvAttachmentFile::Create(message.MessageParts(), path);
    message.From().SetAddress("mailer@example.org");
}

// One recipient's session as the mailing run has it: the letter filled, connect, send, QUIT, and
// the message emptied again.
inline void DeliverLetter(TKvSMTP& smtp, TKvMessage& message, const std::string& path)
{
    FillLetter(message, path);
    smtp.OpenConnection();
    smtp.SendMail(message);
    smtp.DropConnection();
    message.ResetMessage();
}

} // namespace kvbench
