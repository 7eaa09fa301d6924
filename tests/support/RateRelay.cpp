#include "RateRelay.h"

#include "PythonRunner.h"
#include "TestTime.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtest {

RateRelay::RateRelay(int targetPort, const Options& options)
{
    relay_ = std::make_unique<PythonProcess>(std::vector<std::string>{
        SupportScriptPath("RateRelay.py"), "--target-port", std::to_string(targetPort), "--rate",
        std::to_string(options.bytesPerSecond), "--stop-after", std::to_string(options.stopAfter)});
    std::string line;
    if (!relay_->ReadLine(line, PatientMs) || line.rfind("PORT ", 0) != 0)
        throw std::runtime_error("the relay did not come up: " + line);
    port_ = std::atoi(line.c_str() + 5);
}

RateRelay::~RateRelay() = default;

RateRelay::Passed RateRelay::Ask()
{
    relay_->WriteLine("PASSED");
    std::string line;
    if (!relay_->ReadLine(line, PatientMs) || line.rfind("PASSED ", 0) != 0)
        throw std::runtime_error("the relay did not answer: " + line);
    Passed passed;
    long long stopped = -1;
    std::istringstream(line.substr(7)) >> passed.bytes >> stopped;
    // The relay's clock is CLOCK_MONOTONIC, the steady clock's on Linux.
    if (stopped >= 0)
        passed.stoppedAt = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stopped));
    return passed;
}

} // namespace kvtest
