// The network layer under the command connection: a line channel (the IO handler) with its
// buffered line reading and writing, the socket handler over POSIX sockets, a handler over a
// caller's stream, and a stream adapter that reads and writes through a handler.
//
// Every wait (connect, TLS handshake, read, write) is a poll on a non-blocking socket in short
// slices, bounded by a deadline on the monotonic clock; between slices the network wait hook runs.
// A wait for the peer to take in what was written is bounded by the time the peer takes in
// nothing, not by the time the whole takes: a long letter on a slow line is no time-out while it
// flows. Nothing runs on another thread, so a handler freed after a failed connect is never
// touched again.
#pragma once

#include "KvClasses.h"
#include "KvComponent.h"
#include "KvExceptions.h"
#include "KvStreams.h"
#include "KvSystem.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TNotifyEvent = std::function<void(TObject* ASender)>;

// Errors of the network layer. A socket error carries the system's reason in its text, for
// people, and the system's error number (errno) in ErrorNumber, for code: 0 where no system call
// failed, ETIMEDOUT for the time-outs of this layer's own deadlines.
class EKvSocketError : public EKvException {
public:
    explicit EKvSocketError(std::string message = {}, int errorNumber = 0)
        : EKvException(std::move(message)), ErrorNumber(errorNumber)
    {
    }
    int ErrorNumber;
};

// Declares a socket error class with a fixed default message and error number.
#define KV_DECLARE_SOCKET_EXCEPTION(Name, Base, DefaultText, DefaultNumber)                                            \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        explicit Name(std::string message = DefaultText, int errorNumber = DefaultNumber)                              \
            : Base(std::move(message), errorNumber)                                                                    \
        {                                                                                                              \
        }                                                                                                              \
    }

// The host name did not resolve. ResolverCode is the resolver's own code (EAI_NONAME for a name
// that does not exist, EAI_AGAIN when no name server answered, ...); with EAI_SYSTEM the system's
// error number is in ErrorNumber.
class EKvResolveError : public EKvSocketError {
public:
    explicit EKvResolveError(std::string message = {}, int resolverCode = 0, int errorNumber = 0)
        : EKvSocketError(std::move(message), errorNumber), ResolverCode(resolverCode)
    {
    }
    int ResolverCode;
};
KV_DECLARE_SOCKET_EXCEPTION(EKvConnectTimeout, EKvSocketError, "Connect timed out.", ETIMEDOUT);
KV_DECLARE_SOCKET_EXCEPTION(EKvReadTimeout, EKvSocketError, "Read timed out.", ETIMEDOUT);
// The peer took in none of what was written for the read time-out.
KV_DECLARE_SOCKET_EXCEPTION(EKvWriteTimeout, EKvSocketError, "Write timed out.", ETIMEDOUT);
KV_DECLARE_SOCKET_EXCEPTION(EKvConnClosedGracefully, EKvSocketError, "Connection Closed Gracefully.", 0);
// A read or write on a handler that is not open (never opened, or closed by us).
KV_DECLARE_SOCKET_EXCEPTION(EKvClosedSocket, EKvSocketError, "Not Connected", 0);
KV_DECLARE_EXCEPTION(EKvReadLnMaxLineLengthExceeded, EKvException, "Max line length exceeded.");
// A line given to the line writer holds a CR or LF: it would reach the peer as more than one line
// (a second command, a forged header), so none of it is sent.
KV_DECLARE_EXCEPTION(EKvLineBreakInLine, EKvException, "A line to be sent holds a line break.");

// The text followed by CR LF, as a line goes on the wire; EKvLineBreakInLine when it holds a CR or
// LF.
std::string KvWireLine(std::string_view text);
// Every line followed by CR LF, as one text; EKvLineBreakInLine when any line holds a CR or LF.
std::string KvWireLines(const TStringList& lines);
// TLS failures (handshake, certificate or host-name verification, plain data left over at the
// switch); the message carries OpenSSL's reason.
KV_DECLARE_SOCKET_EXCEPTION(EKvTLSHandshakeError, EKvSocketError, "", 0);

// A filter on the bytes a handler sends, for a stretch of writes: every write passes through it
// before write buffering, the session trace and the work count, so all of these see the filtered
// bytes. A write may end anywhere, so the filter keeps what it needs of the bytes before between
// calls. Set with KvWriteFilterScope; the handler does not own it.
class TKvWriteFilter {
public:
    virtual ~TKvWriteFilter() = default;
    // The bytes to send for 'data': 'data' itself when the filter leaves it as it is (no copy),
    // or a view of 'scratch', which the filter may fill for this call.
    virtual std::string_view Filter(std::string_view data, std::string& scratch) = 0;
};

// Why the peer's certificate was not accepted.
enum TKvTLSVerifyFailure {
    tvfUntrustedIssuer, // the chain does not lead to a trusted root (self-signed, unknown CA)
    tvfExpired,         // a certificate of the chain has expired
    tvfNotYetValid,     // a certificate of the chain is not valid yet
    tvfNameMismatch,    // the certificate does not carry the host's name (or address)
    tvfOther,           // any other verification failure (revoked, bad signature, ...)
};

// The handshake failed because the peer's certificate did not verify; Host is the name that
// was checked. The message carries OpenSSL's reason in English for traces and logs.
class EKvTLSVerifyError : public EKvTLSHandshakeError {
public:
    EKvTLSVerifyError(std::string message, TKvTLSVerifyFailure failure, std::string host)
        : EKvTLSHandshakeError(std::move(message)), Failure(failure), Host(std::move(host))
    {
    }
    TKvTLSVerifyFailure Failure;
    std::string Host;
};

// Time-out values. A handler's ReadTimeout of -1 or 0 waits without limit; operations that take a
// time-out argument use the handler's own ReadTimeout for KvTimeoutDefault.
constexpr int KvTimeoutInfinite = -1;
constexpr int KvTimeoutDefault = -2;
constexpr int KvMaxLineLengthDefault = 16384;

enum TKvIPVersion { Id_IPv4, Id_IPv6 };

// The moment on the monotonic clock (kv::sys::MonotonicNow, which a test may replace) by which a
// whole operation (a line, a reply, a handshake) must have ended, or none. A wall-clock change
// never moves it.
class TKvDeadline {
public:
    using Clock = kv::sys::MonotonicClock;
    // No limit.
    TKvDeadline() = default;
    // timeoutMs from now; 0 or negative: no limit (the handlers' meaning of a time-out of -1 or 0).
    static TKvDeadline After(int timeoutMs)
    {
        TKvDeadline d;
        if (timeoutMs > 0) {
            d.limited_ = true;
            d.at_ = kv::sys::MonotonicNow() + std::chrono::milliseconds(timeoutMs);
        }
        return d;
    }
    bool Limited() const { return limited_; }
    // Milliseconds left, rounded up so that a wait never ends early: -1 without a limit, else >= 0.
    int RemainingMs() const
    {
        if (!limited_)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - kv::sys::MonotonicNow()).count();
        return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
    }
    bool Passed() const { return limited_ && kv::sys::MonotonicNow() >= at_; }

private:
    bool limited_ = false;
    Clock::time_point at_{};
};

// Called by every network wait (connect, TLS handshake, read, write) between slices of at most
// KvNetworkWaitSliceMs, so that a desktop program can let its window messages run while the
// session waits. Process-wide; none by default. The time the hook takes counts against the wait's
// deadline. The hook must not use the waiting handler; a handler closed by the hook ends the wait
// with EKvClosedSocket. An exception from the hook ends the wait and reaches the caller of the
// network operation.
using TKvNetworkWaitHook = std::function<void()>;
constexpr int KvNetworkWaitSliceMs = 50;
void KvSetNetworkWaitHook(TKvNetworkWaitHook hook);
// Runs the hook when one is set. A call made while the hook runs (a wait that the hook itself led
// to, on another handler) returns at once: the hook never runs inside itself.
void KvRunNetworkWaitHook();

// A hook between a connection and its handler. None is set in the program; the connect calls
// Connect with the connection when one is attached.
class TKvConnectionIntercept : public TKvComponent {
public:
    KV_CLASS_NAME(TKvConnectionIntercept)
    using TKvComponent::TKvComponent;
    virtual void Connect(TComponent* AConnection) { (void)AConnection; }
    virtual void Disconnect() {}
};

class TKvIOHandler : public TKvComponent {
public:
    KV_CLASS_NAME(TKvIOHandler)
    explicit TKvIOHandler(TComponent* owner = nullptr);
    ~TKvIOHandler() override;

    // A new, unopened default socket handler (a TKvIOHandlerStack) owned by 'owner' (which must
    // be given); the pointer returned does not own. Read time-out -1, maximum line length 16384.
    static TKvIOHandler* NewDefaultHandler(TComponent* owner);
    // The same without an owner.
    static std::unique_ptr<TKvIOHandler> NewDefaultHandler();

    // ---- Settings (used by the next OpenChannel) ----
    const std::string& Host() const { return host_; }
    virtual void SetHost(const std::string& host) { host_ = host; }
    int Port() const { return port_; }
    virtual void SetPort(int port) { port_ = port; }
    // "host:port" (or "[v6addr]:port"); sets Host and Port. Empty text changes nothing.
    const std::string& Destination() const { return destination_; }
    virtual void SetDestination(const std::string& destination);
    // Milliseconds; 0 or negative: the connect has no limit of its own.
    int ConnectTimeout() const { return connectTimeout_; }
    void SetConnectTimeout(int ms) { connectTimeout_ = ms; }
    // Milliseconds that one read operation may take as a whole (a line, a run of blank lines, a
    // counted string), and that a write (or AwaitDelivery) may go on while the peer takes in no
    // byte of it: a write to a peer that keeps taking in data never times out, however long it
    // takes. -1 and 0: no limit. Default -1.
    int ReadTimeout() const { return readTimeout_; }
    void SetReadTimeout(int ms) { readTimeout_ = ms; }
    int MaxLineLength() const { return maxLineLength_; }
    void SetMaxLineLength(int n) { maxLineLength_ = n; }
    // Not owned; the handler forgets it when it is destroyed.
    TKvConnectionIntercept* Intercept() const { return intercept_; }
    void SetIntercept(TKvConnectionIntercept* intercept);

    // ---- Session trace ----
    // The opt-in trace (KORVATA_TRACE=<file>, created with mode 0600) gets every complete line
    // sent as "C: ..." and received as "S: ...". While TraceHideSent is on, every line sent
    // (and a line begun while it was on) is traced as TraceHiddenText instead: the protocol turns
    // it on for the lines of a log-in exchange. See KvTraceHiddenSends.
    static constexpr const char* TraceHiddenText = "<credentials hidden>";
    bool TraceHideSent() const { return traceHideSent_; }
    void SetTraceHideSent(bool hide) { traceHideSent_ = hide; }
    // A text the trace never shows: wherever it stands in a line, sent or received (a server may
    // repeat a password in its refusal), the trace writes TraceMaskText instead. The protocol
    // names what it sends in confidence, in every form it sends it; the trace knows nothing of
    // the protocol. Opening or closing the channel forgets them.
    static constexpr const char* TraceMaskText = "***";
    void AddTraceSecret(std::string secret);
    // A line that holds control bytes (below 0x20 except TAB, and DEL) is traced in the raw form
    // of the transcripts, "S= " or "C= " with escapes and its line end spelled out ("\r\n");
    // the others as "S: text", unchanged.
    // Whether this handler's lines go to the trace at all: on for a handler that carries a
    // session, off for a stream handler (a message written into or read from a program's own
    // stream is no session, e.g. the rendering that only measures a letter's size).
    bool SessionTraced() const { return sessionTraced_; }
    void SetSessionTraced(bool traced) { sessionTraced_ = traced; }

    // ---- Channel ----
    // Opens the channel; raises on failure (EKvResolveError, EKvConnectTimeout, EKvSocketError,
    // EKvTLSHandshakeError). A handler that is open is closed first.
    virtual void OpenChannel();
    // Closes without status events; the handler no longer counts as open. Never raises.
    virtual void CloseChannel();
    // True between a successful OpenChannel and the next close (ours or the peer's, once noticed).
    bool Opened() const { return opened_; }
    // True while the channel is connected. A socket handler checks the peer; when the peer has
    // closed, it closes itself and reports hsDisconnected "Disconnected." through OnStatus.
    virtual bool IsConnected();
    // Whether the peer has closed. Looks at the socket without waiting. When closed and
    // (ignoreBuffer or nothing received is left unread), raises EKvConnClosedGracefully if
    // raiseIfClosed, else returns true.
    virtual bool CheckPeerClosed(bool raiseIfClosed = true, bool ignoreBuffer = false);

    // ---- Writing ----
    // All writes raise EKvClosedSocket on a handler that is not open, EKvConnClosedGracefully
    // when the peer has gone, EKvWriteTimeout "Write timed out." when the peer takes in nothing
    // for the read time-out, EKvSocketError on other failures. The work events of writing
    // (NotifyWork(wmWrite, n)) count the bytes that reached the other side: for a socket handler
    // the bytes the peer has received (as the system reports its acknowledgements, raised as
    // that count grows, during writes and their waits), for the stream handler every byte
    // written into its stream.
    void Write(const void* data, size_t size);
    void Write(std::string_view data) { Write(data.data(), data.size()); }
    // The text's bytes as they are; an empty text sends nothing.
    void WriteText(std::string_view text) { Write(text); }
    // The text followed by CR LF, in one send (or into the open write buffer). A text holding CR
    // or LF raises EKvLineBreakInLine and nothing is sent or buffered.
    void WriteLine(std::string_view text = {});
    // Every line followed by CR LF, collected and sent in one piece. When any line holds CR or LF,
    // EKvLineBreakInLine and none of the lines is sent or buffered.
    void WriteLines(const TStringList& lines);

    // Write buffering: while open, writes collect in memory. threshold > 0 sends the collected
    // bytes whenever they reach it; -1 collects until closed.
    void WriteBufferOpen(int threshold = -1);
    // Sends everything collected, then ends buffering (buffering ends also when the send fails).
    void WriteBufferClose();
    // Drops what was collected and ends buffering.
    void WriteBufferCancel();
    // Sends what was collected; buffering stays on.
    void WriteBufferFlush();
    bool WriteBufferingActive() const { return writeBuffering_; }
    void OpenWriteBuffer(int threshold = -1) { WriteBufferOpen(threshold); }
    void CloseWriteBuffer() { WriteBufferClose(); }
    void CancelWriteBuffer() { WriteBufferCancel(); }
    // Waits until the peer has received what was sent so far, or until something arrived to
    // read or the peer closed, whichever comes first, raising the work events of what it
    // receives meanwhile; what the write buffer still holds is not sent. Like a write, it raises
    // EKvWriteTimeout when the peer takes in nothing for the read time-out. So a wait for a
    // reply that follows starts when the peer has the command or the data, however slow the line
    // that carried it. Once the peer has it, the work events have counted every byte sent. The
    // stream handler returns at once.
    virtual void AwaitDelivery() {}
    // The filter every write passes through first; nullptr (the default) sends bytes as given.
    // One filter at a time; KvWriteFilterScope sets one and puts the earlier one back.
    TKvWriteFilter* WriteFilter() const { return writeFilter_; }
    void SetWriteFilter(TKvWriteFilter* filter) { writeFilter_ = filter; }

    // ---- Reading ----
    // Reads raise EKvReadTimeout "Read timed out." when the operation's time-out passes before it
    // is complete (one deadline over all its waits, so a peer that sends a byte now and then
    // cannot stretch it), EKvConnClosedGracefully "Connection Closed Gracefully." when the peer
    // closed and nothing buffered answers the request, EKvClosedSocket on a handler that is not
    // open. Every receive raises NotifyWork(wmRead, bytes received). A time-out argument of
    // KvTimeoutDefault means the handler's ReadTimeout; -1 or 0 no limit.

    // The next line up to the terminator (LF by default; with LF a CR before it is dropped),
    // nothing trimmed; the whole line must arrive within the time-out. Raises
    // EKvReadLnMaxLineLengthExceeded for a line longer than maxLineLength (-1: the handler's
    // MaxLineLength; 0: no limit).
    std::string ReadLine(std::string_view terminator = "\n", int timeout = KvTimeoutDefault, int maxLineLength = -1);
    // The same with a deadline that the caller keeps over several reads (all lines of a reply).
    std::string ReadLine(const TKvDeadline& deadline, std::string_view terminator = "\n", int maxLineLength = -1);
    // Like ReadLine, but a line longer than maxLineLength comes back in pieces of that length:
    // wasSplit tells that the line goes on.
    std::string ReadLineSplit(bool& wasSplit, std::string_view terminator = "\n", int timeout = KvTimeoutDefault,
                              int maxLineLength = -1);
    // The same line as ReadLineSplit, handed out as a view of the input buffer instead of a copy:
    // valid until the next read on this handler. The time-out and the line-length limit are the
    // same as there.
    std::string_view ReadLineView(bool& wasSplit, std::string_view terminator = "\n", int timeout = KvTimeoutDefault,
                                  int maxLineLength = -1);
    // The next line that is not empty after trimming, returned trimmed. After 'attempts' empty
    // lines gives up and returns "". The blank lines and the line share one deadline: the
    // handler's ReadTimeout from the call, or the caller's.
    std::string ReadNonEmptyLine(int attempts = INT_MAX);
    std::string ReadNonEmptyLine(int attempts, const TKvDeadline& deadline);
    // Lines into 'dest' up to a line equal to endLine (not added); with removeFirstDot a line
    // that begins with two dots loses the first.
    void CaptureLines(TStringList& dest, std::string_view endLine = ".", bool removeFirstDot = true);
    // Exactly 'count' bytes, all within the handler's ReadTimeout.
    std::string ReadString(int64_t count);
    // Up to 'count' bytes: what is buffered, or else waits (up to ReadTimeout) for at least one;
    // 0 when the peer has closed and nothing is left.
    int64_t ReadSome(void* buffer, int64_t count);
    // Everything the peer sends until it closes; ReadTimeout bounds each silence, not the whole
    // transfer, which may be as long as the peer's data.
    std::string ReadAll();
    // Waits up to timeout for received data (already buffered counts); true when there is some.
    bool WaitForData(int timeout = KvTimeoutDefault);
    // Bytes received and not yet read.
    size_t InputBufferSize() const { return inBuf_.size() - inPos_; }

protected:
    // Transport of a concrete handler. ReadFromSource waits until the deadline at most and returns
    // the bytes received, 0 when the peer has closed; raises EKvReadTimeout.
    virtual int64_t ReadFromSource(char* buffer, int64_t size, const TKvDeadline& deadline) = 0;
    // Sends all bytes; raises on failure.
    virtual void WriteToDestination(const char* data, size_t size) = 0;
    // Raises the work event of a send of 'size' bytes, after it was traced: the stream handler
    // counts them as written.
    virtual void NotifySent(size_t size) { NotifyWork(wmWrite, int64_t(size)); }
    // True when the transport still holds received bytes that a read returns at once.
    virtual bool SourceHasPending() { return false; }

    // For descendants: mark the channel open/closed; the peer-closed state with its status.
    void SetOpened(bool opened) { opened_ = opened; }
    void ResetBuffers();
    // Appends received bytes to the input buffer, traces and notifies them.
    void Received(const char* data, int64_t size);
    // Called when a receive found the peer gone: closes the transport, reports "Disconnected.".
    virtual void PeerClosed();
    bool closedGracefully_ = false;
    std::string inBuf_;
    size_t inPos_ = 0;

    void Notification(TComponent* component, TOperation operation) override;

private:
    void SendNow(const char* data, size_t size);
    // Fills the input buffer once; false when the peer has closed.
    bool FillInput(const TKvDeadline& deadline);
    TKvDeadline DeadlineFor(int timeout) const;
    std::string_view ReadLineUntil(bool& wasSplit, std::string_view terminator, const TKvDeadline& deadline,
                                   int maxLineLength);
    // Makes room at the end of the input buffer by dropping what was read.
    void CompactInput();
    void RequireReadable();
    void Trace(char direction, std::string_view bytes);
    std::string TraceLine(char direction, std::string line, std::string_view lineEnd) const;

    std::string host_;
    int port_ = 0;
    std::string destination_;
    int connectTimeout_ = 0;
    int readTimeout_ = KvTimeoutInfinite;
    int maxLineLength_ = KvMaxLineLengthDefault;
    TKvConnectionIntercept* intercept_ = nullptr;
    bool opened_ = false;
    bool writeBuffering_ = false;
    int writeThreshold_ = -1;
    std::string writeBuf_;
    TKvWriteFilter* writeFilter_ = nullptr;
    std::string traceIn_;
    std::string traceOut_;
    bool traceHideSent_ = false;
    bool sessionTraced_ = true;
    std::vector<std::string> traceSecrets_;
    // The sent bytes waiting for their line end began while TraceHideSent was on.
    bool traceOutHidden_ = false;
};

// Hides the lines a handler sends from the session trace for the life of the scope, and brings
// the earlier setting back at its end, also on failure.
class KvTraceHiddenSends {
public:
    explicit KvTraceHiddenSends(TKvIOHandler& handler) : handler_(handler), was_(handler.TraceHideSent())
    {
        handler_.SetTraceHideSent(true);
    }
    ~KvTraceHiddenSends() { handler_.SetTraceHideSent(was_); }
    KvTraceHiddenSends(const KvTraceHiddenSends&) = delete;
    KvTraceHiddenSends& operator=(const KvTraceHiddenSends&) = delete;

private:
    TKvIOHandler& handler_;
    bool was_;
};

// Sends every write of a handler through a filter for the life of the scope, and brings the
// earlier filter (or none) back at its end, also on failure.
class KvWriteFilterScope {
public:
    KvWriteFilterScope(TKvIOHandler& handler, TKvWriteFilter& filter) : handler_(handler), was_(handler.WriteFilter())
    {
        handler_.SetWriteFilter(&filter);
    }
    ~KvWriteFilterScope() { handler_.SetWriteFilter(was_); }
    KvWriteFilterScope(const KvWriteFilterScope&) = delete;
    KvWriteFilterScope& operator=(const KvWriteFilterScope&) = delete;

private:
    TKvIOHandler& handler_;
    TKvWriteFilter* was_;
};

// A socket IO handler: the settings of the local side.
class TKvIOHandlerSocket : public TKvIOHandler {
public:
    KV_CLASS_NAME(TKvIOHandlerSocket)
    using TKvIOHandler::TKvIOHandler;

    std::string BoundIP;
    int BoundPort = 0;
    // Local port range tried when BoundPort is 0 and the range is not empty (lower <= upper,
    // both > 0).
    int BoundPortMin = 0;
    int BoundPortMax = 0;
    TKvIPVersion IPVersion = Id_IPv4;
    TNotifyEvent OnBeforeBind;
    TNotifyEvent OnAfterBind;
};

// Has the kernel acknowledge what a connected TCP socket received now rather than later; called
// after every receive of the socket handlers (plain and TLS).
void KvAcknowledgeReceived(int fd);

// The default socket handler over POSIX sockets, IPv4 and IPv6.
class TKvIOHandlerStack : public TKvIOHandlerSocket {
public:
    KV_CLASS_NAME(TKvIOHandlerStack)
    using TKvIOHandlerSocket::TKvIOHandlerSocket;
    ~TKvIOHandlerStack() override;

    // Resolves Host (status hsResolving "Resolving hostname %s." only for a name, not for a
    // literal address), then connects to each resolved address in turn (status hsConnecting
    // "Connecting to %s." with the numeric address) within ConnectTimeout. A name is resolved in
    // the family IPVersion names; a literal address is used in its own family.
    void OpenChannel() override;
    void CloseChannel() override;
    bool IsConnected() override;
    bool CheckPeerClosed(bool raiseIfClosed = true, bool ignoreBuffer = false) override;
    // Asks the system how much of what was sent the peer has acknowledged: first without
    // waiting, then in steps that start at a millisecond (loopback and a fast line are done
    // before the first) and grow to a slice. The peer counts as having it all once all of it has
    // left and no more is unacknowledged than two full segments: a receiver may hold back the
    // acknowledgement of that much for a while when it has nothing to send (RFC 1122 section
    // 4.2.3.2, RFC 5681 section 4.2), and waiting out its timer would cost every letter that
    // time.
    void AwaitDelivery() override;

    // The socket descriptor, -1 when closed.
    int Handle() const { return fd_; }
    // The numeric address and port of the peer after a connect.
    const std::string& PeerIP() const { return peerIP_; }
    int PeerPort() const { return peerPort_; }
    // The numeric address of this side of the connection (getsockname); "" when the socket is
    // closed. An IPv4 address that an IPv6 socket carries mapped (::ffff:192.0.2.1) is given in
    // its IPv4 form.
    std::string LocalIP() const;

protected:
    int64_t ReadFromSource(char* buffer, int64_t size, const TKvDeadline& deadline) override;
    // Sends all bytes. While the socket has no room, waits as long as the peer keeps taking in
    // what is queued: the read time-out bounds a stretch in which it takes in nothing (then
    // EKvWriteTimeout), never the write as a whole.
    void WriteToDestination(const char* data, size_t size) override;
    // The bytes the peer has received, reported as they grow; inside a write bracket only (no
    // one counts outside), and while the peer is behind at most once a millisecond.
    void NotifySent(size_t size) override;
    void PeerClosed() override;
    // The bytes this handler has handed to the socket since it was opened, as they go on the
    // wire: the plain socket counts what it sends; the TLS handler adds its records (the
    // handshake's and those that carry the data).
    virtual uint64_t WireBytesSent() { return wireSent_; }

    // Raw transport, overridden by the TLS handler. Recv returns bytes (>0), 0 for the peer's
    // close, -1 when it would block (wantEvents says for what to poll).
    virtual int64_t TransportRecv(char* buffer, size_t size, short& wantEvents);
    virtual int64_t TransportSend(const char* data, size_t size, short& wantEvents);
    // Called after the socket connected, before the handler counts as open.
    virtual void AfterConnect() {}
    // Called before the socket is closed.
    virtual void BeforeClose() {}
    // Waits for 'events' on the socket until the deadline, running the network wait hook between
    // slices; false on time-out. Raises EKvClosedSocket when the socket was closed meanwhile.
    bool WaitSocket(short events, const TKvDeadline& deadline);
    void CloseSocket();

    int fd_ = -1;

private:
    void ConnectOne(const void* addr, unsigned addrLen, int family);
    void Bind(int family);
    // Delivery: what the peer has received, from the system's count of the bytes it has
    // acknowledged (KvTCPQueue.h), mapped from wire bytes back to the payload the handler was
    // given through marks taken at every send.
    void ResetDelivery();
    void Mark(uint64_t wire, uint64_t payload);
    uint64_t PayloadAt(uint64_t wire);
    // Asks the system (KvTCPQueue.h); raises NotifyWork(wmWrite, n) for the payload the peer
    // received since the last report; true when the peer received anything at all since the
    // last ask.
    bool ReportDelivery();
    // As the system told at the last ask: everything sent has left, and no more than heldBack
    // bytes wait for their acknowledgement.
    bool Delivered(int64_t heldBack) const;
    enum TPeerWait { pwEvent, pwDelivered, pwTimedOut };
    // Waits for 'events' (or, with heldBack >= 0, until Delivered) while the peer takes in what
    // was sent; the deadline starts afresh whenever it took in more, and pwTimedOut tells that it
    // passed meanwhile. Runs the network wait hook after every slice's worth of waiting.
    TPeerWait AwaitPeer(short events, int64_t heldBack, TKvDeadline& deadline);

    std::string peerIP_;
    int peerPort_ = 0;
    struct TDeliveryMark {
        uint64_t wire;
        uint64_t payload;
    };
    // From the last mark at or before what the peer acknowledged: between two marks the wire
    // bytes carry the payload in proportion (a TLS record's overhead is spread over it).
    std::deque<TDeliveryMark> marks_;
    uint64_t wireSent_ = 0;
    uint64_t payloadSent_ = 0;
    uint64_t payloadReported_ = 0;
    uint64_t wireAcknowledged_ = 0;
    uint64_t wireUnacknowledged_ = 0;
    // Handed to the socket and not sent yet, at the last ask; -1: the system does not tell.
    int64_t wireUnsent_ = -1;
    // The socket's segment size, once the system told it.
    int segment_ = 0;
    // When a send last asked the system.
    std::chrono::steady_clock::time_point lastAsked_{};
    // A send that could not go on waits to be repeated with the same bytes; the wire bytes it
    // put out meanwhile belong to its payload.
    bool sendPending_ = false;
    // AwaitDelivery has set the socket's low mark of unsent bytes for its wait.
    bool unsentMarkSet_ = false;
};

// An open handler over a caller's streams: writes go into the send stream, reads come from the
// receive stream (its end counts as the peer's close). Either stream may be none.
class TKvIOHandlerStream : public TKvIOHandler {
public:
    KV_CLASS_NAME(TKvIOHandlerStream)
    explicit TKvIOHandlerStream(TComponent* owner = nullptr, TStream* receiveStream = nullptr,
                                TStream* sendStream = nullptr);
    ~TKvIOHandlerStream() override;

    // True: the handler frees both streams when it is destroyed.
    bool FreeStreams = true;
    TStream* ReceiveStream() const { return receive_; }
    TStream* SendStream() const { return send_; }
    void SetReceiveStream(TStream* s) { receive_ = s; }
    void SetSendStream(TStream* s) { send_ = s; }

    void OpenChannel() override;
    void CloseChannel() override;
    bool IsConnected() override { return Opened(); }
    bool CheckPeerClosed(bool raiseIfClosed = true, bool ignoreBuffer = false) override;

protected:
    int64_t ReadFromSource(char* buffer, int64_t size, const TKvDeadline& deadline) override;
    void WriteToDestination(const char* data, size_t size) override;
    void PeerClosed() override;

private:
    TStream* receive_;
    TStream* send_;
};

// A stream over an IO handler: Write sends its bytes through the handler at once, Read reads
// what the handler received (blocking for at least one byte; 0 at the peer's close). It does not
// own the handler and cannot seek.
class TKvTCPStream : public TStream {
public:
    KV_CLASS_NAME(TKvTCPStream)
    explicit TKvTCPStream(TKvIOHandler* handler) : handler_(handler) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    // Only the position query (0 from the current position) is answered: the bytes moved so far.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Sends what the handler's open write buffer holds (buffering stays on), and waits until
    // the peer has received everything sent (TKvIOHandler::AwaitDelivery).
    void Flush() override;
    TKvIOHandler* IOHandler() const { return handler_; }

private:
    TKvIOHandler* handler_;
    int64_t moved_ = 0;
};
