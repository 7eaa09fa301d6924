#include "ScriptedServer.h"
#include "TestFiles.h"

#include "KvReplyRFC.h"
#include "KvSysUtils.h"
#include "KvTCPConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cxxabi.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <typeinfo>
#include <unistd.h>

namespace kvtest {

// ---- Text helpers ------------------------------------------------------------------------------

std::string Base64(std::string_view bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (size_t rest = bytes.size() - i) {
        unsigned v = (unsigned char)bytes[i] << 16 | (rest == 2 ? (unsigned char)bytes[i + 1] << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Visible(std::string_view bytes)
{
    return kv::EscapeControls(bytes, kv::TControlEscapes::ceTranscript);
}

std::string Unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char n = text[++i];
        switch (n) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x':
            if (i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1]) &&
                std::isxdigit((unsigned char)text[i + 2])) {
                out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
                break;
            }
            [[fallthrough]];
        default:
            out += '\\';
            out += n;
        }
    }
    return out;
}

namespace {

// b64(...) anywhere in a line stands for the Base64 form of what is inside.
std::string ExpandBase64(std::string_view text)
{
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t open = text.find("b64(", pos);
        size_t close = open == std::string_view::npos ? open : text.find(')', open + 4);
        if (close == std::string_view::npos) {
            out += text.substr(pos);
            return out;
        }
        out += text.substr(pos, open - pos);
        out += Base64(text.substr(open + 4, close - open - 4));
        pos = close + 1;
    }
}

constexpr std::string_view kSizePlaceholder = "size()";

// What the server keeps of message text that ends with its "." line (RFC 1870 section 5): the
// lines without the dot that stuffing put in front, and without that last line.
size_t UnstuffedSize(std::string_view text, std::string_view endLine)
{
    text.remove_suffix(std::min(endLine.size(), text.size()));
    size_t size = text.size();
    for (size_t start = 0; start < text.size();) {
        if (text[start] == '.')
            --size;
        const size_t lf = text.find('\n', start);
        start = lf == std::string_view::npos ? text.size() : lf + 1;
    }
    return size;
}

[[noreturn]] void SyntaxError(const std::string& name, int line, const std::string& what)
{
    throw std::runtime_error(name + ":" + std::to_string(line) + ": " + what);
}

} // namespace

// ---- Transcript --------------------------------------------------------------------------------

Transcript Transcript::Parse(std::string_view text, std::string name)
{
    Transcript t;
    t.name = std::move(name);
    int lineNo = 0;
    bool inBatch = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        ++lineNo;
        // Files may have been saved with CR LF; the CR belongs to the file, not to the step.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;

        TranscriptStep step{TranscriptStep::Send, {}, 0, lineNo};
        auto rest = [&](size_t prefix) {
            std::string_view r = line.substr(std::min(prefix, line.size()));
            if (!r.empty() && r[0] == ' ')
                r.remove_prefix(1); // the one blank after "S:" separates; any further blank counts
            return r;
        };
        if (line.starts_with("S:") || line.starts_with("C:")) {
            step.kind = line[0] == 'S' ? TranscriptStep::Send : TranscriptStep::Expect;
            step.bytes = ExpandBase64(rest(2)) + "\r\n";
            if (const size_t at = step.bytes.find(kSizePlaceholder); at != std::string::npos && line[0] == 'C') {
                step.bytes.erase(at, kSizePlaceholder.size());
                step.sizeAt = at;
            }
        } else if (line.starts_with("S=") || line.starts_with("C=")) {
            step.kind = line[0] == 'S' ? TranscriptStep::Send : TranscriptStep::Expect;
            step.bytes = Unescape(ExpandBase64(rest(2)));
        } else if (line.starts_with("C~")) {
            step.kind = TranscriptStep::ExpectUntil;
            step.bytes = ExpandBase64(rest(2)) + "\r\n";
        } else if (line == "X") {
            step.kind = TranscriptStep::Close;
        } else if (line == "wait close") {
            step.kind = TranscriptStep::WaitClose;
        } else if (line.starts_with("drip ")) {
            step.kind = TranscriptStep::Drip;
            std::string_view r = line.substr(5);
            size_t blank = r.find(' ');
            try {
                step.ms = std::stoi(std::string(r.substr(0, blank)));
            } catch (const std::exception&) {
                SyntaxError(t.name, lineNo, "drip needs milliseconds and a line");
            }
            if (blank == std::string_view::npos || step.ms <= 0)
                SyntaxError(t.name, lineNo, "drip needs milliseconds and a line");
            step.bytes = ExpandBase64(r.substr(blank + 1)) + "\r\n";
        } else if (line.starts_with("wait ")) {
            step.kind = TranscriptStep::Wait;
            try {
                step.ms = std::stoi(std::string(line.substr(5)));
            } catch (const std::exception&) {
                SyntaxError(t.name, lineNo, "wait needs milliseconds or \"close\"");
            }
        } else if (line == "accept") {
            step.kind = TranscriptStep::Accept;
        } else if (line == "tls") {
            step.kind = TranscriptStep::Tls;
        } else if (line == "tls fail") {
            step.kind = TranscriptStep::Tls;
            step.ms = -1; // the handshake must fail
        } else if (line == "batch") {
            if (inBatch)
                SyntaxError(t.name, lineNo, "batch inside batch");
            inBatch = true;
            step.kind = TranscriptStep::BatchBegin;
        } else if (line == "end") {
            if (!inBatch)
                SyntaxError(t.name, lineNo, "end without batch");
            inBatch = false;
            step.kind = TranscriptStep::BatchEnd;
        } else if (line[0] == '@') {
            size_t blank = line.find(' ');
            std::string key(line.substr(1, blank == std::string_view::npos ? std::string_view::npos : blank - 1));
            std::string value(blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
            if (key == "exception") {
                t.outcome.exception = value == "none" ? std::string() : value;
            } else if (key == "code") {
                t.outcome.code = std::stoi(value);
            } else if (key == "message") {
                t.outcome.message = Unescape(value);
            } else if (key == "status") {
                if (!t.outcome.statuses)
                    t.outcome.statuses.emplace();
                t.outcome.statuses->push_back(value);
            } else if (key == "no-status") {
                t.outcome.statuses.emplace();
            } else if (key == "timeout") {
                t.timeoutMs = std::stoi(value);
            } else {
                SyntaxError(t.name, lineNo, "unknown directive @" + key);
            }
            continue;
        } else {
            SyntaxError(t.name, lineNo, "not a step: " + std::string(line));
        }
        t.steps.push_back(std::move(step));
    }
    if (inBatch)
        SyntaxError(t.name, lineNo, "batch without end");
    return t;
}

Transcript Transcript::Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open transcript " + path);
    std::string name = path.substr(path.find_last_of('/') + 1);
    return Parse(ReadFileBytes(path), name);
}

// ---- The server --------------------------------------------------------------------------------

namespace {

constexpr int kPollStepMs = 25;

// One accepted client.
struct Channel {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string in; // received, not yet matched
    bool eof = false;

    void Close()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            fd = -1;
        }
        in.clear();
        eof = false;
    }
    bool Open() const { return fd >= 0; }
};

std::string OpenSslErrors()
{
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty())
            out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown TLS error" : out;
}

} // namespace

ScriptedServer::ScriptedServer(Transcript transcript, SSL_CTX* tls, Loopback loopback)
    : transcript_(std::move(transcript)), tls_(tls)
{
    const int family = loopback == Loopback::IPv6 ? AF_INET6 : AF_INET;
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        len = sizeof a6;
    } else {
        auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof a4;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 4) != 0) {
        ::close(listenFd_);
        throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
    }
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(addr).sin_port);
    thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

std::vector<std::string> ScriptedServer::Finish(int waitMs)
{
    finishing_ = true;
    {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return finished_; }))
            differences_.push_back(transcript_.name + ": the script did not finish within " + std::to_string(waitMs) +
                                   " ms");
    }
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    return Differences();
}

std::vector<std::string> ScriptedServer::Differences() const
{
    std::lock_guard lock(mutex_);
    return differences_;
}

std::vector<std::string> ScriptedServer::Captured() const
{
    std::lock_guard lock(mutex_);
    return captured_;
}

void ScriptedServer::Difference(const TranscriptStep* step, const std::string& what)
{
    std::lock_guard lock(mutex_);
    differences_.push_back(transcript_.name + ":" + (step ? std::to_string(step->line) : std::string("end")) + ": " +
                           what);
}

void ScriptedServer::Run()
{
    Channel ch;
    const int timeout = transcript_.timeoutMs;

    // Waits for 'events' on fd in short steps so that a stop is noticed; false on time-out/stop.
    // untilFinish: Finish ends the wait as well (once nothing more is pending).
    auto waitFd = [this](int fd, short events, int ms, bool untilFinish = false) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_) {
            pollfd p{fd, events, 0};
            int r = ::poll(&p, 1, kPollStepMs);
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
            if (std::chrono::steady_clock::now() >= deadline || (untilFinish && finishing_))
                return false;
        }
        return false;
    };

    auto accept = [&]() {
        if (!waitFd(listenFd_, POLLIN, timeout))
            return false;
        ch.fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (ch.fd < 0)
            return false;
        // A backstop for the blocking TLS calls; the script's own waits are polls.
        timeval tv{PatientMs / 1000, 0};
        ::setsockopt(ch.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(ch.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    };

    // Receives once into ch.in; false on time-out. Sets eof when the client closed.
    auto fill = [&](int ms, bool untilFinish = false) {
        if (ch.ssl && SSL_pending(ch.ssl) > 0) {
        } else if (!waitFd(ch.fd, POLLIN, ms, untilFinish)) {
            return false;
        }
        char buf[16384];
        long n;
        if (ch.ssl) {
            n = SSL_read(ch.ssl, buf, sizeof buf);
            if (n <= 0) {
                ERR_clear_error();
                n = 0;
            }
        } else {
            do
                n = ::recv(ch.fd, buf, sizeof buf, 0);
            while (n < 0 && errno == EINTR);
            if (n < 0)
                n = 0;
        }
        if (n == 0)
            ch.eof = true;
        else
            ch.in.append(buf, size_t(n));
        return true;
    };

    auto send = [&](const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            long n;
            if (ch.ssl) {
                n = SSL_write(ch.ssl, bytes.data() + done, int(bytes.size() - done));
                if (n <= 0)
                    ERR_clear_error();
            } else {
                n = ::send(ch.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            }
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    };

    // Bytes the client sent ahead of a reply it should have waited for.
    auto aheadOfReply = [&]() -> std::string {
        if (!ch.in.empty())
            return ch.in;
        if (ch.ssl)
            return {};
        pollfd p{ch.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            char buf[512];
            long n = ::recv(ch.fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0)
                return std::string(buf, size_t(n));
        }
        return {};
    };

    // The number that a size() step took, for the next C~ step to check.
    std::optional<std::string> declaredSize;

    // A line with a size() number: the bytes around it as written, decimal digits between.
    auto expectSized = [&](const TranscriptStep& step) {
        const std::string& want = step.bytes;
        const std::string expected = want.substr(0, step.sizeAt) + "<size>" + want.substr(step.sizeAt);
        size_t lf;
        while ((lf = ch.in.find('\n')) == std::string::npos) {
            if (ch.eof || !fill(timeout)) {
                Difference(&step, "expected \"" + Visible(expected) + "\", the client sent \"" + Visible(ch.in) + "\"");
                return false;
            }
        }
        const std::string got = ch.in.substr(0, lf + 1);
        const size_t suffix = want.size() - step.sizeAt;
        const bool framed = got.size() > want.size() && got.compare(0, step.sizeAt, want, 0, step.sizeAt) == 0 &&
                            got.compare(got.size() - suffix, suffix, want, step.sizeAt, suffix) == 0;
        const std::string number = framed ? got.substr(step.sizeAt, got.size() - want.size()) : std::string();
        if (!framed || number.size() > 20 || number.find_first_not_of("0123456789") != std::string::npos) {
            Difference(&step, "expected \"" + Visible(expected) + "\", the client sent \"" + Visible(got) + "\"");
            return false;
        }
        declaredSize = number;
        ch.in.erase(0, lf + 1);
        return true;
    };

    // Reads until the expected bytes are there; reports and returns false on any difference.
    auto expect = [&](const TranscriptStep& step) {
        if (step.sizeAt != std::string::npos)
            return expectSized(step);
        const std::string& want = step.bytes;
        while (true) {
            size_t n = std::min(ch.in.size(), want.size());
            if (ch.in.compare(0, n, want, 0, n) != 0) {
                // Let the rest of the client's line arrive so that the report shows all of it.
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
                while (ch.in.find('\n', n) == std::string::npos && !ch.eof &&
                       std::chrono::steady_clock::now() < until && fill(50)) {
                }
                size_t lf = ch.in.find('\n');
                Difference(&step, "expected \"" + Visible(want) + "\", the client sent \"" +
                                      Visible(lf == std::string::npos ? ch.in : ch.in.substr(0, lf + 1)) + "\"");
                return false;
            }
            if (ch.in.size() >= want.size()) {
                ch.in.erase(0, want.size());
                return true;
            }
            if (ch.eof) {
                Difference(&step,
                           "expected \"" + Visible(want) + "\", the client closed after \"" + Visible(ch.in) + "\"");
                return false;
            }
            if (!fill(timeout)) {
                Difference(&step, "expected \"" + Visible(want) + "\", the client sent " +
                                      (ch.in.empty() ? std::string("nothing") : "\"" + Visible(ch.in) + "\"") +
                                      " within " + std::to_string(timeout) + " ms");
                return false;
            }
        }
    };

    // Takes whole lines until one equals the step's line; everything taken is captured.
    auto expectUntil = [&](const TranscriptStep& step) {
        const std::string& end = step.bytes;
        size_t from = 0;
        while (true) {
            size_t lf;
            while ((lf = ch.in.find('\n', from)) != std::string::npos) {
                const size_t start = from;
                from = lf + 1;
                if (ch.in.compare(start, from - start, end) == 0) {
                    const std::string text = ch.in.substr(0, from);
                    ch.in.erase(0, from);
                    if (declaredSize && end == ".\r\n") {
                        const std::string kept = std::to_string(UnstuffedSize(text, end));
                        if (*declaredSize != kept)
                            Difference(&step, "SIZE=" + *declaredSize + " was declared, the server kept " + kept +
                                                  " octets of the message");
                        declaredSize.reset();
                    }
                    std::lock_guard lock(mutex_);
                    captured_.push_back(text);
                    return true;
                }
            }
            if (ch.eof || !fill(timeout)) {
                Difference(&step, "expected lines up to \"" + Visible(end) + "\", the client sent " +
                                      (ch.in.empty() ? std::string("nothing")
                                                     : std::to_string(ch.in.size()) + " bytes without it"));
                return false;
            }
        }
    };

    // Reads until the client closes; bytes it sends meanwhile are a difference. Without
    // timeoutIsDifference the wait ends at Finish too.
    auto awaitClose = [&](const TranscriptStep* step, int ms, bool timeoutIsDifference) {
        while (!ch.eof) {
            if (!ch.in.empty()) {
                Difference(step, "the client sent \"" + Visible(ch.in) + "\" where the script has none");
                return false;
            }
            if (!fill(ms, !timeoutIsDifference)) {
                if (timeoutIsDifference)
                    Difference(step, "the client did not close within " + std::to_string(ms) + " ms");
                return !timeoutIsDifference;
            }
        }
        if (!ch.in.empty()) {
            Difference(step, "the client sent \"" + Visible(ch.in) + "\" where the script has none");
            return false;
        }
        return true;
    };

    bool ok = accept();
    if (!ok)
        Difference(nullptr, "no client connected within " + std::to_string(timeout) + " ms");

    const auto& steps = transcript_.steps;
    bool inBatch = false;
    std::string pending; // replies collected for one write
    auto flush = [&](const TranscriptStep& step) {
        if (pending.empty())
            return true;
        if (!inBatch) {
            std::string ahead = aheadOfReply();
            if (!ahead.empty()) {
                Difference(&step, "the client sent \"" + Visible(ahead) + "\" before the server's reply");
                return false;
            }
        }
        bool sent = send(pending);
        pending.clear();
        if (!sent)
            Difference(&step, "the client had gone before the server's reply");
        return sent;
    };

    for (size_t i = 0; ok && i < steps.size() && !stop_; ++i) {
        const TranscriptStep& step = steps[i];
        if (!ch.Open() && step.kind != TranscriptStep::Accept && step.kind != TranscriptStep::Wait) {
            Difference(&step, "no connection (after X, use accept)");
            ok = false;
            break;
        }
        switch (step.kind) {
        case TranscriptStep::Send:
            pending += step.bytes;
            // Consecutive replies go out in one write; a batch sends at its end.
            if (!inBatch && (i + 1 == steps.size() || steps[i + 1].kind != TranscriptStep::Send))
                ok = flush(step);
            break;
        case TranscriptStep::Expect:
            ok = expect(step);
            break;
        case TranscriptStep::ExpectUntil:
            ok = expectUntil(step);
            break;
        case TranscriptStep::Close:
            ch.Close();
            break;
        case TranscriptStep::Wait:
            for (int waited = 0; waited < step.ms && !stop_; waited += kPollStepMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kPollStepMs, step.ms - waited)));
            break;
        case TranscriptStep::WaitClose:
            ok = awaitClose(&step, timeout, true);
            ch.Close();
            break;
        case TranscriptStep::Drip: {
            // Ends when the client hangs up; a send that finds it gone ends it as well.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
            while (!stop_ && !ch.eof) {
                if (!ch.in.empty()) {
                    Difference(&step, "the client sent \"" + Visible(ch.in) + "\" where the script has none");
                    ok = false;
                    break;
                }
                if (std::chrono::steady_clock::now() >= until) {
                    Difference(&step, "the client did not close within " + std::to_string(timeout) + " ms");
                    ok = false;
                    break;
                }
                if (!send(step.bytes))
                    break;
                fill(step.ms);
            }
            ch.Close();
            break;
        }
        case TranscriptStep::Accept:
            ch.Close();
            ok = accept();
            if (!ok)
                Difference(&step, "no further client connected within " + std::to_string(timeout) + " ms");
            break;
        case TranscriptStep::Tls: {
            if (!tls_) {
                Difference(&step, "tls step without a TLS context");
                ok = false;
                break;
            }
            if (!ch.in.empty()) {
                Difference(&step, "the client sent \"" + Visible(ch.in) + "\" before the TLS handshake");
                ok = false;
                break;
            }
            ch.ssl = SSL_new(tls_);
            SSL_set_fd(ch.ssl, ch.fd);
            bool shook = SSL_accept(ch.ssl) == 1;
            bool mustFail = step.ms < 0;
            if (shook == mustFail) {
                Difference(&step, shook ? "the TLS handshake succeeded where it must fail"
                                        : "TLS handshake failed: " + OpenSslErrors());
                ok = false;
            }
            ERR_clear_error();
            if (mustFail) {
                SSL_free(ch.ssl);
                ch.ssl = nullptr;
                ch.Close();
            }
            break;
        }
        case TranscriptStep::BatchBegin:
            inBatch = true;
            break;
        case TranscriptStep::BatchEnd:
            inBatch = false;
            ok = flush(step);
            break;
        }
    }
    // After the last step the server waits for the client to go; what it still sends is a
    // difference, a client that stays connected is not (the wait ends when the test finishes).
    if (ok && ch.Open() && !stop_)
        awaitClose(nullptr, timeout, false);
    ch.Close();

    std::lock_guard lock(mutex_);
    finished_ = true;
    done_.notify_all();
}

// ---- Outcomes ----------------------------------------------------------------------------------

std::string ClassNameOf(const std::exception& e)
{
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
}

Outcome RunClient(const std::function<void()>& action, TKvTCPConnection* connection,
                  const std::vector<std::string>* statuses)
{
    Outcome out;
    try {
        action();
    } catch (const EKvReplyRFCError& e) {
        out.exception = ClassNameOf(e);
        out.message = e.Message();
        out.code = e.ReplyCode;
    } catch (const std::exception& e) {
        out.exception = ClassNameOf(e);
        out.message = e.what();
    }
    if (!out.code && connection && connection->LastReply())
        out.code = connection->LastReply()->CodeNumber();
    if (statuses)
        out.statuses = *statuses;
    return out;
}

std::vector<std::string> CompareOutcome(const ExpectedOutcome& expected, const Outcome& actual)
{
    std::vector<std::string> diffs;
    if (expected.exception && *expected.exception != actual.exception)
        diffs.push_back(
            "exception: expected " + (expected.exception->empty() ? "none" : *expected.exception) + ", got " +
            (actual.exception.empty() ? "none" : actual.exception + " \"" + Visible(actual.message) + "\""));
    if (expected.code && (!actual.code || *expected.code != *actual.code))
        diffs.push_back("reply code: expected " + std::to_string(*expected.code) + ", got " +
                        (actual.code ? std::to_string(*actual.code) : std::string("none")));
    if (expected.message && *expected.message != actual.message)
        diffs.push_back("message: expected \"" + Visible(*expected.message) + "\", got \"" + Visible(actual.message) +
                        "\"");
    if (expected.statuses && *expected.statuses != actual.statuses) {
        std::string got;
        for (const auto& s : actual.statuses)
            got += "\n    " + s;
        std::string want;
        for (const auto& s : *expected.statuses)
            want += "\n    " + s;
        diffs.push_back("statuses: expected" + want + "\n  got" + got);
    }
    return diffs;
}

SilentListener::SilentListener()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int ClosedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace kvtest
