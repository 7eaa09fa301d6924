#include "TestTime.h"

#include "KvSystem.h"

#include <algorithm>

namespace kvtest {

TestClock::TestClock() : start_(std::chrono::steady_clock::now())
{
    kv::sys::PinMonotonicClock([this] {
        // A wait that never lets the test move the clock still ends, PatientMs late, so that its
        // test fails on its ceiling instead of hanging.
        const std::chrono::steady_clock::duration moved = std::chrono::milliseconds(elapsedMs_.load());
        const std::chrono::steady_clock::duration late =
            std::chrono::steady_clock::now() - start_ - std::chrono::milliseconds(PatientMs);
        return start_ + std::max(moved, late);
    });
}

TestClock::~TestClock()
{
    kv::sys::PinMonotonicClock(nullptr);
}

} // namespace kvtest
