// The IO handler's buffering and line handling, shared by the socket and the stream handlers,
// and the stream adapter over a handler.
#include "KvIOHandler.h"

#include "KvDirLock.h"
#include "KvSysUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The opt-in session trace: KORVATA_TRACE=<file> appends every complete line as "C: ..." (sent)
// or "S: ..." (received), so a session seen in the field can become a test transcript. The file
// shows with whom and what was mailed, so it is opened as the user's own files are: never through
// a link, symbolic or hard, created with mode 0600, rights of group and others taken away from
// one of ours, and another user's file refused. A refusal is said once on the standard error
// stream, where the one who set the variable looks; the program then runs without a trace.
struct TraceFile {
    std::FILE* file = nullptr;
    std::mutex lock;
    TraceFile()
    {
        const char* name = std::getenv("KORVATA_TRACE");
        if (!name || !*name)
            return;
        const kv::detail::TOwnFileOpen own = kv::detail::OpenOwnFile(name, O_WRONLY | O_CREAT | O_APPEND, true);
        if (own.Fd < 0) {
            std::fprintf(stderr, "Korvata: KORVATA_TRACE=%s: %s\n", name, Refusal(own).c_str());
            return;
        }
        file = ::fdopen(own.Fd, "a");
        if (!file)
            ::close(own.Fd);
    }
    ~TraceFile()
    {
        if (file)
            std::fclose(file);
    }
    // In the words of the user's desktop, which are UTF-8 on the standard error stream.
    static std::string Refusal(const kv::detail::TOwnFileOpen& own)
    {
        using kv::detail::TOwnFile;
        switch (own.Found) {
        case TOwnFile::ofLink:
            return "протокол сеанса не ведётся: это символическая ссылка, по ссылкам протокол не пишется";
        case TOwnFile::ofNotRegular:
            return "протокол сеанса не ведётся: это не обычный файл";
        case TOwnFile::ofOtherOwner:
            return "протокол сеанса не ведётся: файл принадлежит другому пользователю";
        case TOwnFile::ofHardLinked:
            return "протокол сеанса не ведётся: у файла есть другие имена (жёсткие ссылки), в такой файл "
                   "протокол не пишется";
        default:
            return "протокол сеанса не ведётся: " + std::string(std::strerror(own.Error));
        }
    }
};

TraceFile& Tracer()
{
    static TraceFile t;
    return t;
}

} // namespace

TKvIOHandler::TKvIOHandler(TComponent* owner) : TKvComponent(owner) {}

TKvIOHandler::~TKvIOHandler() = default;

TKvIOHandler* TKvIOHandler::NewDefaultHandler(TComponent* owner)
{
    kv::Assert(owner != nullptr, "NewDefaultHandler needs an owner");
    return NewOwnedComponent<TKvIOHandlerStack>(*owner);
}

std::unique_ptr<TKvIOHandler> TKvIOHandler::NewDefaultHandler()
{
    return NewComponent<TKvIOHandlerStack>();
}

void TKvIOHandler::SetDestination(const std::string& destination)
{
    if (destination.empty())
        return;
    destination_ = destination;
    std::string host = destination;
    std::string port;
    if (destination.front() == '[') {
        size_t close = destination.find(']');
        if (close != std::string::npos) {
            host = destination.substr(1, close - 1);
            if (close + 1 < destination.size() && destination[close + 1] == ':')
                port = destination.substr(close + 2);
        }
    } else if (size_t colon = destination.rfind(':'); colon != std::string::npos && destination.find(':') == colon) {
        // Exactly one colon: host and port. More colons are a bare IPv6 address.
        host = destination.substr(0, colon);
        port = destination.substr(colon + 1);
    }
    SetHost(host);
    if (!port.empty())
        SetPort(kv::StrToInt(port));
}

void TKvIOHandler::SetIntercept(TKvConnectionIntercept* intercept)
{
    if (intercept_ == intercept)
        return;
    if (intercept_)
        RemoveFreeNotification(intercept_);
    intercept_ = intercept;
    if (intercept_)
        FreeNotification(intercept_);
}

void TKvIOHandler::Notification(TComponent* component, TOperation operation)
{
    TKvComponent::Notification(component, operation);
    if (operation == opRemove && component == intercept_)
        intercept_ = nullptr;
}

void TKvIOHandler::OpenChannel()
{
    ResetBuffers();
    closedGracefully_ = false;
    opened_ = true;
}

void TKvIOHandler::CloseChannel()
{
    opened_ = false;
    ResetBuffers();
    closedGracefully_ = false;
}

bool TKvIOHandler::IsConnected()
{
    return opened_;
}

bool TKvIOHandler::CheckPeerClosed(bool raiseIfClosed, bool ignoreBuffer)
{
    bool closed = closedGracefully_ && (ignoreBuffer || InputBufferSize() == 0);
    if (closed && raiseIfClosed)
        throw EKvConnClosedGracefully();
    return closed;
}

void TKvIOHandler::ResetBuffers()
{
    inBuf_.clear();
    inPos_ = 0;
    writeBuffering_ = false;
    writeThreshold_ = -1;
    writeBuf_.clear();
    traceIn_.clear();
    traceOut_.clear();
    traceSecrets_.clear();
}

void TKvIOHandler::PeerClosed()
{
    opened_ = false;
    NotifyStatus(hsDisconnected);
}

// ---- Writing ------------------------------------------------------------------------------------

void TKvIOHandler::Write(const void* data, size_t size)
{
    if (size == 0)
        return;
    std::string_view bytes(static_cast<const char*>(data), size);
    std::string filtered;
    if (writeFilter_) {
        bytes = writeFilter_->Filter(bytes, filtered);
        if (bytes.empty())
            return;
    }
    if (writeBuffering_) {
        writeBuf_.append(bytes);
        if (writeThreshold_ > 0 && writeBuf_.size() >= size_t(writeThreshold_))
            WriteBufferFlush();
        return;
    }
    SendNow(bytes.data(), bytes.size());
}

std::string KvWireLine(std::string_view text)
{
    // A CR or LF inside a line would end it early on the wire and start another line of the
    // caller's choosing; a line is refused as a whole before any of it leaves.
    if (text.find_first_of("\r\n") != std::string_view::npos)
        throw EKvLineBreakInLine();
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text);
    line.append("\r\n");
    return line;
}

std::string KvWireLines(const TStringList& lines)
{
    size_t total = 0;
    for (const auto& l : lines) {
        if (l.find_first_of("\r\n") != std::string::npos)
            throw EKvLineBreakInLine();
        total += l.size() + 2;
    }
    std::string all;
    all.reserve(total);
    for (const auto& l : lines) {
        all.append(l);
        all.append("\r\n");
    }
    return all;
}

void TKvIOHandler::WriteLine(std::string_view text)
{
    Write(KvWireLine(text));
}

void TKvIOHandler::WriteLines(const TStringList& lines)
{
    Write(KvWireLines(lines));
}

void TKvIOHandler::WriteBufferOpen(int threshold)
{
    writeBuffering_ = true;
    writeThreshold_ = threshold;
}

void TKvIOHandler::WriteBufferClose()
{
    if (!writeBuffering_)
        return;
    std::string data;
    data.swap(writeBuf_);
    writeBuffering_ = false;
    writeThreshold_ = -1;
    if (!data.empty())
        SendNow(data.data(), data.size());
}

void TKvIOHandler::WriteBufferCancel()
{
    writeBuf_.clear();
    writeBuffering_ = false;
    writeThreshold_ = -1;
}

void TKvIOHandler::WriteBufferFlush()
{
    if (writeBuf_.empty())
        return;
    std::string data;
    data.swap(writeBuf_);
    SendNow(data.data(), data.size());
}

void TKvIOHandler::SendNow(const char* data, size_t size)
{
    if (!opened_) {
        if (closedGracefully_)
            throw EKvConnClosedGracefully();
        throw EKvClosedSocket();
    }
    WriteToDestination(data, size);
    Trace('C', std::string_view(data, size));
    NotifySent(size);
}

// ---- Reading ------------------------------------------------------------------------------------

TKvDeadline TKvIOHandler::DeadlineFor(int timeout) const
{
    return TKvDeadline::After(timeout == KvTimeoutDefault ? readTimeout_ : timeout);
}

void TKvIOHandler::RequireReadable()
{
    if (!opened_ && !closedGracefully_)
        throw EKvClosedSocket();
}

void TKvIOHandler::CompactInput()
{
    // Drop what was read before growing the buffer, so a long session keeps it small.
    if (inPos_ > 0 && inPos_ == inBuf_.size()) {
        inBuf_.clear();
        inPos_ = 0;
    } else if (inPos_ > 65536) {
        inBuf_.erase(0, inPos_);
        inPos_ = 0;
    }
}

void TKvIOHandler::Received(const char* data, int64_t size)
{
    if (size <= 0)
        return;
    CompactInput();
    inBuf_.append(data, size_t(size));
    Trace('S', std::string_view(data, size_t(size)));
    NotifyWork(wmRead, size);
}

bool TKvIOHandler::FillInput(const TKvDeadline& deadline)
{
    RequireReadable();
    if (!opened_)
        return false; // the peer closed earlier; only the buffer is left
    // Received bytes go straight to the end of the input buffer, a block at a time.
    constexpr size_t kBlock = 65536;
    CompactInput();
    const size_t old = inBuf_.size();
    inBuf_.resize(old + kBlock);
    int64_t n = 0;
    try {
        n = ReadFromSource(inBuf_.data() + old, int64_t(kBlock), deadline);
    } catch (...) {
        inBuf_.resize(old);
        throw;
    }
    inBuf_.resize(old + size_t(n > 0 ? n : 0));
    if (n <= 0) {
        closedGracefully_ = true;
        PeerClosed();
        return false;
    }
    Trace('S', std::string_view(inBuf_.data() + old, size_t(n)));
    NotifyWork(wmRead, n);
    return true;
}

std::string TKvIOHandler::ReadLineSplit(bool& wasSplit, std::string_view terminator, int timeout, int maxLineLength)
{
    return std::string(ReadLineUntil(wasSplit, terminator, DeadlineFor(timeout), maxLineLength));
}

std::string_view TKvIOHandler::ReadLineView(bool& wasSplit, std::string_view terminator, int timeout, int maxLineLength)
{
    return ReadLineUntil(wasSplit, terminator, DeadlineFor(timeout), maxLineLength);
}

std::string_view TKvIOHandler::ReadLineUntil(bool& wasSplit, std::string_view terminator, const TKvDeadline& deadline,
                                             int maxLineLength)
{
    wasSplit = false;
    if (terminator.empty())
        terminator = "\n";
    const bool lf = terminator == "\n";
    const size_t maxLen = size_t(maxLineLength < 0 ? maxLineLength_ : maxLineLength);
    size_t searchFrom = inPos_;
    for (;;) {
        size_t found = inBuf_.find(terminator.data(), searchFrom, terminator.size());
        if (found != std::string::npos) {
            size_t len = found - inPos_;
            size_t dataLen = (lf && len > 0 && inBuf_[found - 1] == '\r') ? len - 1 : len;
            if (maxLen > 0 && dataLen > maxLen) {
                const std::string_view piece(inBuf_.data() + inPos_, maxLen);
                inPos_ += maxLen;
                wasSplit = true;
                return piece;
            }
            const std::string_view line(inBuf_.data() + inPos_, dataLen);
            inPos_ = found + terminator.size();
            return line;
        }
        size_t avail = inBuf_.size() - inPos_;
        // A CR at the very end may belong to the line break, so it does not count yet.
        if (maxLen > 0 && avail > maxLen + (lf ? 1 : 0)) {
            const std::string_view piece(inBuf_.data() + inPos_, maxLen);
            inPos_ += maxLen;
            wasSplit = true;
            return piece;
        }
        // A terminator may straddle the old and the new bytes, but never reaches into what is
        // already consumed.
        searchFrom =
            std::max(inPos_, inBuf_.size() >= terminator.size() ? inBuf_.size() - (terminator.size() - 1) : size_t(0));
        size_t oldPos = inPos_;
        if (!FillInput(deadline))
            throw EKvConnClosedGracefully();
        // Received() may have compacted the buffer; keep the search offset relative.
        if (inPos_ != oldPos)
            searchFrom = searchFrom >= oldPos ? searchFrom - oldPos + inPos_ : inPos_;
    }
}

std::string TKvIOHandler::ReadLine(std::string_view terminator, int timeout, int maxLineLength)
{
    return ReadLine(DeadlineFor(timeout), terminator, maxLineLength);
}

std::string TKvIOHandler::ReadLine(const TKvDeadline& deadline, std::string_view terminator, int maxLineLength)
{
    bool split = false;
    std::string line(ReadLineUntil(split, terminator, deadline, maxLineLength));
    if (split)
        throw EKvReadLnMaxLineLengthExceeded();
    return line;
}

std::string TKvIOHandler::ReadNonEmptyLine(int attempts)
{
    return ReadNonEmptyLine(attempts, DeadlineFor(KvTimeoutDefault));
}

std::string TKvIOHandler::ReadNonEmptyLine(int attempts, const TKvDeadline& deadline)
{
    for (int i = 0; i < attempts; ++i) {
        std::string line = kv::Trim(ReadLine(deadline));
        if (!line.empty())
            return line;
    }
    return {};
}

void TKvIOHandler::CaptureLines(TStringList& dest, std::string_view endLine, bool removeFirstDot)
{
    for (;;) {
        std::string line = ReadLine();
        if (line == endLine)
            return;
        if (removeFirstDot && line.size() >= 2 && line[0] == '.' && line[1] == '.')
            line.erase(0, 1);
        dest.Add(std::move(line));
    }
}

std::string TKvIOHandler::ReadString(int64_t count)
{
    if (count <= 0)
        return {};
    const TKvDeadline deadline = DeadlineFor(KvTimeoutDefault);
    while (InputBufferSize() < size_t(count)) {
        if (!FillInput(deadline))
            throw EKvConnClosedGracefully();
    }
    std::string s = inBuf_.substr(inPos_, size_t(count));
    inPos_ += size_t(count);
    return s;
}

int64_t TKvIOHandler::ReadSome(void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    if (InputBufferSize() == 0 && !FillInput(DeadlineFor(KvTimeoutDefault)))
        return 0;
    size_t n = std::min(InputBufferSize(), size_t(count));
    std::memcpy(buffer, inBuf_.data() + inPos_, n);
    inPos_ += n;
    return int64_t(n);
}

std::string TKvIOHandler::ReadAll()
{
    // A fresh deadline for every receive: the transfer may be long, a silence may not.
    while (FillInput(DeadlineFor(KvTimeoutDefault))) {
    }
    std::string s = inBuf_.substr(inPos_);
    inPos_ = inBuf_.size();
    return s;
}

bool TKvIOHandler::WaitForData(int timeout)
{
    if (InputBufferSize() > 0)
        return true;
    if (!opened_)
        return false;
    try {
        return FillInput(DeadlineFor(timeout));
    } catch (const EKvReadTimeout&) {
        return false;
    }
}

namespace {
TKvNetworkWaitHook& NetworkWaitHook()
{
    static TKvNetworkWaitHook hook;
    return hook;
}
} // namespace

void KvSetNetworkWaitHook(TKvNetworkWaitHook hook)
{
    NetworkWaitHook() = std::move(hook);
}

void KvRunNetworkWaitHook()
{
    // The hook lets window messages run, and one of them may start a network wait of its own;
    // that wait must not run the hook inside itself again (an ever deeper stack).
    static thread_local bool running = false;
    if (running || !NetworkWaitHook())
        return;
    running = true;
    struct Reset {
        ~Reset() { running = false; }
    } reset;
    // A copy: the hook may replace itself while it runs.
    const TKvNetworkWaitHook hook = NetworkWaitHook();
    hook();
}

void TKvIOHandler::AddTraceSecret(std::string secret)
{
    if (secret.empty() || std::find(traceSecrets_.begin(), traceSecrets_.end(), secret) != traceSecrets_.end())
        return;
    // The longest first, so that a secret holding another is masked whole.
    const auto at = std::find_if(traceSecrets_.begin(), traceSecrets_.end(),
                                 [&](const std::string& s) { return s.size() < secret.size(); });
    traceSecrets_.insert(at, std::move(secret));
}

// One complete line as the trace writes it: the secrets masked; a line that holds control bytes
// in the transcripts' raw form ("S= ...", escapes, its own line end spelled out), so that it can
// be read back byte for byte and never writes escapes into a terminal; every other line as
// "S: text", as it came.
std::string TKvIOHandler::TraceLine(char direction, std::string line, std::string_view lineEnd) const
{
    const std::string_view mask = TraceMaskText;
    for (const std::string& secret : traceSecrets_)
        for (size_t p = line.find(secret); p != std::string::npos; p = line.find(secret, p + mask.size()))
            line.replace(p, secret.size(), mask);
    if (!kv::HasControls(line))
        return std::string(1, direction) + ": " + line + "\n";
    line.append(lineEnd);
    return std::string(1, direction) + "= " + kv::EscapeControls(line, kv::TControlEscapes::ceTranscript) + "\n";
}

// A trace may be sent along with a bug report: what the protocol marks as hidden (the lines of
// a log-in) never reaches it, only a placeholder for each line, and what it names as secret is
// masked wherever it stands.
void TKvIOHandler::Trace(char direction, std::string_view bytes)
{
    if (!sessionTraced_)
        return;
    TraceFile& t = Tracer();
    if (!t.file)
        return;
    const bool sent = direction == 'C';
    std::string& pending = sent ? traceOut_ : traceIn_;
    // A line sent while hiding is on is hidden, and so is a line whose first bytes were (still
    // waiting for its end: a closed channel drops what was pending).
    bool hideLine = sent && (traceHideSent_ || (traceOutHidden_ && !pending.empty()));
    pending.append(bytes);
    std::lock_guard<std::mutex> guard(t.lock);
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
        const size_t end = (lf > start && pending[lf - 1] == '\r') ? lf - 1 : lf;
        const std::string line =
            hideLine ? std::string(1, direction) + ": " + TraceHiddenText + "\n"
                     : TraceLine(direction, pending.substr(start, end - start), end < lf ? "\r\n" : "\n");
        std::fwrite(line.data(), 1, line.size(), t.file);
        hideLine = sent && traceHideSent_;
    }
    pending.erase(0, start);
    if (sent)
        traceOutHidden_ = !pending.empty() && hideLine;
    std::fflush(t.file);
}

// ---- Stream handler -----------------------------------------------------------------------------

TKvIOHandlerStream::TKvIOHandlerStream(TComponent* owner, TStream* receiveStream, TStream* sendStream)
    : TKvIOHandler(owner), receive_(receiveStream), send_(sendStream)
{
    SetOpened(true);
    SetSessionTraced(false);
}

TKvIOHandlerStream::~TKvIOHandlerStream()
{
    if (FreeStreams) {
        if (send_ != receive_)
            delete send_;
        delete receive_;
    }
}

void TKvIOHandlerStream::OpenChannel()
{
    TKvIOHandler::OpenChannel();
}

void TKvIOHandlerStream::CloseChannel()
{
    TKvIOHandler::CloseChannel();
}

bool TKvIOHandlerStream::CheckPeerClosed(bool raiseIfClosed, bool ignoreBuffer)
{
    return TKvIOHandler::CheckPeerClosed(raiseIfClosed, ignoreBuffer);
}

int64_t TKvIOHandlerStream::ReadFromSource(char* buffer, int64_t size, const TKvDeadline&)
{
    return receive_ ? receive_->Read(buffer, size) : 0;
}

void TKvIOHandlerStream::WriteToDestination(const char* data, size_t size)
{
    if (send_)
        send_->WriteBuffer(data, int64_t(size));
}

// The end of the caller's stream is no disconnect: the handler stays open for writing.
void TKvIOHandlerStream::PeerClosed() {}

// ---- Stream adapter -----------------------------------------------------------------------------

int64_t TKvTCPStream::Read(void* buffer, int64_t count)
{
    int64_t n = handler_->ReadSome(buffer, count);
    moved_ += n;
    return n;
}

int64_t TKvTCPStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    handler_->Write(buffer, size_t(count));
    moved_ += count;
    return count;
}

void TKvTCPStream::Flush()
{
    if (handler_->WriteBufferingActive())
        handler_->WriteBufferFlush();
    handler_->AwaitDelivery();
}

int64_t TKvTCPStream::Seek(int64_t offset, TSeekOrigin origin)
{
    if ((origin == soCurrent && offset == 0) || (origin == soBeginning && offset == moved_))
        return moved_;
    throw EKvStreamError("A network stream cannot seek");
}
