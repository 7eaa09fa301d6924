// The default socket handler over POSIX sockets. Sockets are non-blocking from the start and every
// wait is a poll in short slices with the network wait hook between them, so the connect time-out
// needs no thread, a failed connect leaves nothing running that could touch the handler later, and
// a desktop program stays responsive while the session waits.
#include "KvIOHandler.h"

#include "KvSysUtils.h"
#include "KvSystem.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string SystemReason(int err)
{
    return kv::Format("Socket Error # %d: %s", err, kv::sys::SystemErrorText(err));
}

EKvSocketError SystemError(int err)
{
    return EKvSocketError(SystemReason(err), err);
}

std::string NumericHost(const sockaddr* sa, socklen_t len)
{
    char host[NI_MAXHOST] = {};
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

// Host text without the brackets an IPv6 literal may carry.
std::string BareHost(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

bool IsLiteralAddress(const std::string& host)
{
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

struct AddrInfoList {
    addrinfo* head = nullptr;
    ~AddrInfoList()
    {
        if (head)
            freeaddrinfo(head);
    }
};

} // namespace

void KvAcknowledgeReceived(int fd)
{
    // A server may answer with two small writes in a row while Nagle's algorithm is on at its end:
    // after STARTTLS, Postfix sends its TLS session tickets and then the reply to our EHLO, and
    // holds the reply until the tickets are acknowledged. Linux delays the acknowledgement of what
    // we received by up to 40 ms, hoping to carry it on our next command, which waits for that
    // very reply; so every session stood still for 40 ms. Asking for the acknowledgement at once
    // after each receive lets such a server go on; the option is not sticky (the kernel falls back
    // to delayed acknowledgements by itself), so it is set again every time. A failure changes
    // nothing but the timing.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

TKvIOHandlerStack::~TKvIOHandlerStack()
{
    CloseSocket();
}

void TKvIOHandlerStack::CloseSocket()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool TKvIOHandlerStack::WaitSocket(short events, const TKvDeadline& deadline)
{
    for (;;) {
        // Checked before every slice: the hook may have let something close this handler.
        if (fd_ < 0)
            throw EKvClosedSocket();
        // Measured afresh for every slice, so the hook's own time counts against the deadline.
        const int left = deadline.RemainingMs();
        const int slice = left < 0 || left > KvNetworkWaitSliceMs ? KvNetworkWaitSliceMs : left;
        pollfd p{fd_, events, 0};
        const int r = ::poll(&p, 1, slice);
        if (r > 0)
            return true;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError(errno);
        }
        if (left == 0 || deadline.Passed())
            return false;
        KvRunNetworkWaitHook();
    }
}

void TKvIOHandlerStack::OpenChannel()
{
    if (Opened() || fd_ >= 0)
        CloseChannel();
    ResetBuffers();
    closedGracefully_ = false;
    peerIP_.clear();
    peerPort_ = 0;

    const std::string host = BareHost(Host());
    if (host.empty())
        throw EKvResolveError("Host name is empty.");
    const std::string service = std::to_string(Port());

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const bool literal = IsLiteralAddress(host);
    if (literal) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    } else {
        hints.ai_family = IPVersion == Id_IPv6 ? AF_INET6 : AF_INET;
        hints.ai_flags = AI_NUMERICSERV;
        NotifyStatus(hsResolving, {host});
    }
    AddrInfoList list;
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head); rc != 0 || !list.head) {
        const int err = rc == EAI_SYSTEM ? errno : 0;
        std::string reason =
            rc == EAI_SYSTEM ? kv::sys::SystemErrorText(err) : kv::sys::FromSystemText(gai_strerror(rc));
        throw EKvResolveError(kv::Format("Could not resolve host name %s: %s", host, reason), rc, err);
    }

    // One deadline over every address tried.
    const TKvDeadline deadline = TKvDeadline::After(ConnectTimeout());
    std::optional<EKvSocketError> lastError;
    for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
        std::string ip = NumericHost(ai->ai_addr, ai->ai_addrlen);
        NotifyStatus(hsConnecting, {ip});
        fd_ = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd_ < 0) {
            lastError = SystemError(errno);
            continue;
        }
        try {
            Bind(ai->ai_family);
            int err = 0;
            if (::connect(fd_, ai->ai_addr, ai->ai_addrlen) != 0) {
                err = errno;
                if (err == EINPROGRESS || err == EINTR) {
                    if (!WaitSocket(POLLOUT, deadline))
                        throw EKvConnectTimeout();
                    socklen_t len = sizeof err;
                    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                        err = errno;
                }
            }
            if (err != 0)
                throw SystemError(err);
        } catch (const EKvConnectTimeout&) {
            CloseSocket();
            throw;
        } catch (const EKvSocketError& e) {
            CloseSocket();
            lastError = e;
            if (deadline.Passed())
                throw EKvConnectTimeout();
            continue;
        }
        // Commands are short and answered one by one: do not hold them back.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peerIP_ = ip;
        if (ai->ai_family == AF_INET)
            peerPort_ = ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port);
        else
            peerPort_ = ntohs(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_port);
        try {
            AfterConnect();
        } catch (...) {
            BeforeClose();
            CloseSocket();
            throw;
        }
        SetOpened(true);
        return;
    }
    throw lastError.value_or(EKvSocketError("Could not connect."));
}

std::string TKvIOHandlerStack::LocalIP() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return {};
    if (ss.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            sockaddr_in a4{};
            a4.sin_family = AF_INET;
            std::memcpy(&a4.sin_addr, a6.sin6_addr.s6_addr + 12, 4);
            return NumericHost(reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
        }
    }
    return NumericHost(reinterpret_cast<const sockaddr*>(&ss), len);
}

void TKvIOHandlerStack::Bind(int family)
{
    const bool range = BoundPortMin > 0 && BoundPortMax >= BoundPortMin;
    if (BoundIP.empty() && BoundPort == 0 && !range)
        return;
    if (OnBeforeBind)
        OnBeforeBind(this);
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto setPort = [&](int port) {
        if (family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(uint16_t(port));
        else
            reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(uint16_t(port));
    };
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!BoundIP.empty() && inet_pton(AF_INET, BoundIP.c_str(), &a->sin_addr) != 1)
            throw EKvSocketError(kv::Format("Invalid local address %s", BoundIP));
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        if (!BoundIP.empty() && inet_pton(AF_INET6, BoundIP.c_str(), &a->sin6_addr) != 1)
            throw EKvSocketError(kv::Format("Invalid local address %s", BoundIP));
        len = sizeof(sockaddr_in6);
    }
    int err = 0;
    if (BoundPort != 0 || !range) {
        setPort(BoundPort);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
            err = errno;
    } else {
        err = EADDRINUSE;
        for (int port = BoundPortMin; port <= BoundPortMax && err != 0; ++port) {
            setPort(port);
            err = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
        }
    }
    if (err != 0)
        throw EKvSocketError(kv::Format("Could not bind socket. %s", SystemReason(err)), err);
    if (OnAfterBind)
        OnAfterBind(this);
}

void TKvIOHandlerStack::CloseChannel()
{
    if (fd_ >= 0)
        BeforeClose();
    CloseSocket();
    TKvIOHandler::CloseChannel();
}

void TKvIOHandlerStack::PeerClosed()
{
    BeforeClose();
    CloseSocket();
    TKvIOHandler::PeerClosed();
}

bool TKvIOHandlerStack::IsConnected()
{
    if (!Opened())
        return false;
    CheckPeerClosed(false, true);
    return Opened();
}

bool TKvIOHandlerStack::CheckPeerClosed(bool raiseIfClosed, bool ignoreBuffer)
{
    if (Opened() && fd_ >= 0 && !SourceHasPending()) {
        pollfd p{fd_, POLLIN, 0};
        int r;
        do
            r = ::poll(&p, 1, 0);
        while (r < 0 && errno == EINTR);
        if (r > 0) {
            // Something arrived or the peer went away: take it in so no data is lost.
            char chunk[16384];
            short want = POLLIN;
            int64_t n = -1;
            try {
                n = TransportRecv(chunk, sizeof chunk, want);
            } catch (const EKvSocketError&) {
                n = 0; // a reset counts as the peer having gone
            }
            if (n > 0)
                Received(chunk, n);
            else if (n == 0) {
                closedGracefully_ = true;
                PeerClosed();
            }
        }
    }
    return TKvIOHandler::CheckPeerClosed(raiseIfClosed, ignoreBuffer);
}

int64_t TKvIOHandlerStack::TransportRecv(char* buffer, size_t size, short& wantEvents)
{
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n > 0)
            KvAcknowledgeReceived(fd_);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wantEvents = POLLIN;
            return -1;
        }
        throw SystemError(errno);
    }
}

int64_t TKvIOHandlerStack::TransportSend(const char* data, size_t size, short& wantEvents)
{
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone must give an error, not kill the program.
        ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wantEvents = POLLOUT;
            return -1;
        }
        throw SystemError(errno);
    }
}

int64_t TKvIOHandlerStack::ReadFromSource(char* buffer, int64_t size, const TKvDeadline& deadline)
{
    for (;;) {
        short want = POLLIN;
        int64_t n = TransportRecv(buffer, size_t(size), want);
        if (n >= 0)
            return n;
        if (!WaitSocket(want, deadline))
            throw EKvReadTimeout();
    }
}

void TKvIOHandlerStack::WriteToDestination(const char* data, size_t size)
{
    // A peer that stops reading is bounded by the read time-out as well: it must take every
    // block of kWriteBlock bytes within the time-out. Per block, not per call, so a large letter
    // on a slow line may take longer than the time-out as a whole; and not per byte, so a peer
    // that takes a byte now and then cannot hold the session without end.
    constexpr size_t kWriteBlock = 32768;
    TKvDeadline deadline = TKvDeadline::After(ReadTimeout());
    size_t taken = 0;
    while (size > 0) {
        short want = POLLOUT;
        int64_t n = TransportSend(data, size, want);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            taken += size_t(n);
            if (taken >= kWriteBlock) {
                taken = 0;
                deadline = TKvDeadline::After(ReadTimeout());
            }
            continue;
        }
        if (!WaitSocket(want, deadline))
            throw EKvSocketError("Write timed out.", ETIMEDOUT);
    }
}
