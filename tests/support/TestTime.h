// Time in the tests. A test that is not about time waits as long as only a hang outlasts
// (PatientMs), so a slow machine never fails it. A test about a time-out checks what the user is
// promised: the wait does not end before its time-out (the lower bound holds however busy the
// machine is), it ends by the time-out, and it ends within a ceiling only a hang breaks
// (HangCeilingMs). Where the exact bound matters, the network waits run on the test's own clock
// (TestClock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "KvIOHandler.h"

namespace kvtest {

// The time-out of a wait in a test that is not about time: a TLS handshake under the sanitizers
// on a machine with every core busy takes seconds; only a hang takes this long.
constexpr int PatientMs = 60000;

// The longest a wait with the given time-out may take before the test calls it a hang: far beyond
// what a busy scheduler adds, far below for ever.
constexpr int64_t HangCeilingMs(int64_t timeoutMs)
{
    return 5 * timeoutMs + 5000;
}

// Real milliseconds since it was made.
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    int64_t Ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// The monotonic clock of every network wait, replaced for the life of the object by one that
// stands still unless the test moves it. A wait under it ends by its time-out only when the test
// has moved the clock past the deadline, usually from the network wait hook, which runs between
// the wait's slices: the bound is then checked in the test's time, and the time the scheduler
// takes counts for nothing. Should the test never move it, it follows the real clock PatientMs
// behind, so a wait that never gives the test a turn fails the test rather than hanging it. One
// at a time.
class TestClock {
public:
    TestClock();
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void Advance(int64_t ms) { elapsedMs_ += ms; }
    // How far the test has moved it.
    int64_t ElapsedMs() const { return elapsedMs_; }

private:
    std::chrono::steady_clock::time_point start_;
    std::atomic<int64_t> elapsedMs_{0};
};

// Sets the network wait hook for its life and removes it again.
class ScopedWaitHook {
public:
    explicit ScopedWaitHook(TKvNetworkWaitHook hook) { KvSetNetworkWaitHook(std::move(hook)); }
    ~ScopedWaitHook() { KvSetNetworkWaitHook(nullptr); }
    ScopedWaitHook(const ScopedWaitHook&) = delete;
    ScopedWaitHook& operator=(const ScopedWaitHook&) = delete;
};

} // namespace kvtest
