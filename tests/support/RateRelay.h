// A slow line for the tests: a relay on 127.0.0.1 (tests/support/RateRelay.py, in a process of
// its own) that passes what the client sends to a server on 127.0.0.1 at a set rate, and what
// the server sends back at once. It takes in no more than it passes, so the client's system sees
// the line's pace; it can tell how much it has passed, and stop passing after so many bytes of a
// connection (a server that stops taking in the letter).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kvtest {

class PythonProcess;

class RateRelay {
public:
    struct Options {
        int64_t bytesPerSecond = 200000;
        // 0: passes everything; else stops passing a connection's bytes after this many.
        int64_t stopAfter = 0;
    };
    // Starts the relay in front of the server on targetPort and waits (bounded) until it
    // listens; raises std::runtime_error when it does not come up.
    RateRelay(int targetPort, const Options& options);
    ~RateRelay();
    RateRelay(const RateRelay&) = delete;
    RateRelay& operator=(const RateRelay&) = delete;

    int Port() const { return port_; }

    struct Passed {
        // The clients' bytes passed to the server so far, over every connection.
        int64_t bytes = 0;
        // When a connection stopped passing under stopAfter (steady clock), if one did.
        std::optional<std::chrono::steady_clock::time_point> stoppedAt;
    };
    // Asks the relay; raises std::runtime_error when it does not answer.
    Passed Ask();

private:
    std::unique_ptr<PythonProcess> relay_;
    int port_ = 0;
};

} // namespace kvtest
