// A scripted line server for protocol tests. It listens on 127.0.0.1 (port 0: the system picks),
// accepts the client in a thread of its own and plays a transcript: what it sends, what the
// client must send (byte for byte, CR LF included), when it closes. Every difference between the
// script and the client is collected and reported at the end.
//
// Transcript files (tests/data/smtp/*.txt), one step per line:
//   S: text        the server sends text + CR LF ("S:" alone sends an empty line)
//   C: text        the client must send text + CR LF; nothing is trimmed
//   S= raw / C= raw    the same without the CR LF added; \r \n \t \\ \xHH escapes
//   C~ text        the client sends any lines, up to and including the line text + CR LF (a
//                  message whose date and boundary vary); the bytes are kept for Captured()
//   b64(text)      anywhere in an S:/C: text: the Base64 form of text (AUTH lines)
//   size()         once in a C: text: a decimal number, which must be the size the server keeps
//                  of the message the next C~ step takes in up to "." (RFC 1870: CR LF line
//                  ends, stuffing dots and the final "." not counted): MAIL FROM's SIZE=
//   X              the server closes the connection
//   wait 250       the server pauses 250 ms
//   wait close     the server waits until the client closes; anything it sends is a difference
//   drip 300 text  the server sends text + CR LF every 300 ms until the client closes (a peer
//                  that keeps a reply going); anything the client sends is a difference, and so
//                  is a client that stays past the transcript's time-out
//   accept         the server waits for the next connection (the first one is implicit)
//   tls            the server runs the TLS server handshake on the connection (SetTls first)
//   batch ... end  a pipelined batch: the client may send all its C lines before any reply; the
//                  S lines of the batch go out together in one write
//   # comment, and empty lines, are ignored
// Outside a batch the server checks, before it sends a reply, that the client has not sent
// anything ahead of it (a client that does not wait for its reply).
// Expected outcome, compared by CompareOutcome:
//   @exception EKvSMTPReplyError   (or "none")
//   @code 550                      reply code of the error (or of the last reply)
//   @message no\r\n                the error's message (escapes as above)
//   @status Connected.             every status text, in order (repeat the line)
//   @timeout 5000                  the server's wait for each client line, ms (default PatientMs:
//                                  only a script about the server's own waits sets one)
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KvComponent.h"
#include "TestTime.h"

class TKvTCPConnection;
typedef struct ssl_ctx_st SSL_CTX;

namespace kvtest {

struct TranscriptStep {
    enum Kind { Send, Expect, Close, Wait, WaitClose, Accept, Tls, BatchBegin, BatchEnd, ExpectUntil, Drip };
    Kind kind;
    std::string bytes; // Send/Expect: the exact bytes
    int ms = 0;        // Wait, Drip (the pause between lines)
    int line = 0;      // line in the transcript, for reports
    // Expect: where in bytes the size() number stands (the placeholder is not in bytes).
    size_t sizeAt = std::string::npos;
};

struct ExpectedOutcome {
    std::optional<std::string> exception; // "" = none expected
    std::optional<int> code;
    std::optional<std::string> message;
    std::optional<std::vector<std::string>> statuses;
};

struct Transcript {
    std::string name;
    std::vector<TranscriptStep> steps;
    ExpectedOutcome outcome;
    int timeoutMs = PatientMs;

    // Raise std::runtime_error naming the file and line for a line that is no step.
    static Transcript Parse(std::string_view text, std::string name = "transcript");
    static Transcript Load(const std::string& path);
};

std::string Base64(std::string_view bytes);
// Bytes with CR, LF, tabs and other control bytes written visibly, for reports.
std::string Visible(std::string_view bytes);
// \r \n \t \\ \xHH
std::string Unescape(std::string_view text);

// The loopback address a scripted server listens on.
enum class Loopback { IPv4, IPv6 };

class ScriptedServer {
public:
    // Starts listening at once (on 127.0.0.1, or on ::1; std::runtime_error when it cannot) and
    // plays the transcript in its own thread.
    explicit ScriptedServer(Transcript transcript, SSL_CTX* tls = nullptr, Loopback loopback = Loopback::IPv4);
    explicit ScriptedServer(std::string_view transcriptText, SSL_CTX* tls = nullptr)
        : ScriptedServer(Transcript::Parse(transcriptText), tls)
    {
    }
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int Port() const { return port_; }
    const Transcript& Script() const { return transcript_; }

    // Waits until the script has played (at most waitMs; then it is stopped and that is a
    // difference) and returns every difference found, empty when the client kept to the script.
    // A client still connected after the last step is no difference: that wait ends here.
    std::vector<std::string> Finish(int waitMs = PatientMs);
    // Differences found so far, while the script may still run.
    std::vector<std::string> Differences() const;
    // What each C~ step took in, in script order, the end line included.
    std::vector<std::string> Captured() const;

private:
    void Run();
    void Difference(const TranscriptStep* step, const std::string& what);

    Transcript transcript_;
    SSL_CTX* tls_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finishing_{false};
    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::vector<std::string> differences_;
    std::vector<std::string> captured_;
};

// What happened when a test ran the client: the exception that escaped (dynamic class name),
// its message, the reply code, and the status texts the client reported.
struct Outcome {
    std::string exception; // "" when none escaped
    std::string message;
    std::optional<int> code; // the error's reply code, else the connection's last reply code
    std::vector<std::string> statuses;
};

// Collects status texts; hand Handler() to OnStatus of the client (and so of its IO handler).
struct StatusRecorder {
    std::vector<std::string> texts;
    TKvStatusEvent Handler()
    {
        return [this](TObject*, TKvStatus, const std::string& text) { texts.push_back(text); };
    }
};

// Runs the action, catching what escapes; the reply code falls back to connection's LastReply.
Outcome RunClient(const std::function<void()>& action, TKvTCPConnection* connection = nullptr,
                  const std::vector<std::string>* statuses = nullptr);
// Differences between the transcript's expected outcome and the actual one.
std::vector<std::string> CompareOutcome(const ExpectedOutcome& expected, const Outcome& actual);

// The dynamic class name of an exception object.
std::string ClassNameOf(const std::exception& e);

// A port on 127.0.0.1 where nobody listens: taken from the system, then given back.
int ClosedLoopbackPort();

// A server on 127.0.0.1 that takes connections into its backlog and never says a word: the kernel
// completes the connect, nothing ever answers.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace kvtest

// Path of a file under tests/data; only in test sources, where the build defines the directory.
#ifdef KV_TEST_DATA_DIR
namespace kvtest {
inline std::string DataPath(const std::string& relative)
{
    return std::string(KV_TEST_DATA_DIR) + "/" + relative;
}
} // namespace kvtest
#endif
