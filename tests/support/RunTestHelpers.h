// Small helpers shared by the tests of the mailing run and of the window that starts it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ScriptedServer.h"

namespace kvtest {

// One line of the recipient list and its check mark.
struct Entry {
    std::string text;
    bool checked;
};

inline int ClosedPort()
{
    return ClosedLoopbackPort();
}

using Clock = std::chrono::steady_clock;
inline long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Lines for a failure message, one an indented line.
inline std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string r;
    for (const auto& l : lines)
        r += "  " + l + "\n";
    return r;
}

} // namespace kvtest
