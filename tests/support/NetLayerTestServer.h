// Tiny loopback servers for the network layer's tests: each accepts one client on a port the
// system picks and runs a session function on its own thread.
#pragma once

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TestTime.h"

namespace kvtest {

inline int ListenOn(const std::string& address, int backlog, int& port)
{
    const bool v6 = address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("test server cannot listen on " + address);
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

inline void SendAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

// Reads until the client closes; returns what arrived.
inline std::string DrainUntilClosed(int fd)
{
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        all.append(buf, size_t(n));
    return all;
}

// One line up to LF (LF included), read byte by byte so nothing after it is taken.
inline std::string RecvLine(int fd)
{
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

class TestServer {
public:
    explicit TestServer(std::function<void(int)> session, const std::string& address = "127.0.0.1")
    {
        listen_ = ListenOn(address, 4, port_);
        thread_ = std::thread([this, session = std::move(session)] {
            int c = ::accept(listen_, nullptr, nullptr);
            if (c < 0)
                return;
            session(c);
            ::close(c);
        });
    }
    ~TestServer()
    {
        ::shutdown(listen_, SHUT_RDWR); // wakes an accept that no client answered
        Join();
        ::close(listen_);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    int Port() const { return port_; }
    // Waits until the session has ended and the client socket is closed.
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A listener that never accepts, with its queue filled, so that a further connect hangs.
class FullListener {
public:
    FullListener()
    {
        listen_ = ListenOn("127.0.0.1", 0, port_);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        for (int& fd : fillers_) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // The queue is full once a filler has got in; the others wait behind it for good.
        pollfd p[4];
        for (int i = 0; i < 4; ++i)
            p[i] = {fillers_[i], POLLOUT, 0};
        ::poll(p, 4, PatientMs);
    }
    ~FullListener()
    {
        for (int fd : fillers_)
            ::close(fd);
        ::close(listen_);
    }
    int Port() const { return port_; }

private:
    int listen_ = -1;
    int port_ = 0;
    int fillers_[4] = {-1, -1, -1, -1};
};

// A port nothing listens on (bound once, then released).
inline int UnusedPort()
{
    int port = 0;
    int fd = ListenOn("127.0.0.1", 1, port);
    ::close(fd);
    return port;
}

inline bool Ipv6LoopbackAvailable()
{
    try {
        int port = 0;
        ::close(ListenOn("::1", 1, port));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Writes to a handler whose peer has gone until a write fails, which it raises: the first writes
// may still be accepted by the kernel; a reset follows within a few.
template <class Handler> void WriteUntilItFails(Handler& handler)
{
    const std::string block(65536, 'x');
    for (int i = 0; i < 100; ++i) {
        handler.Write(block);
        ::usleep(1000);
    }
}

} // namespace kvtest
