// Reading the login mechanisms a server offers in its EHLO reply: one AUTH line of N names
// (every tenth one a repeat in lower case, which the list drops). The time per name must not grow
// with the length of the list; the last lines printed compare 10^4 names with 10^5, for the
// reading and for a peer that only cuts the line into names, which shows what the machine adds.
#include "KvSysUtils.h"
#include "smtp/KvSASLCollection.h"

#include <benchmark/benchmark.h>

#include "KvBenchScaling.h"

#include <string>

namespace {

constexpr int kSmall = 10'000;
constexpr int kLarge = 100'000;

TStringList CapabilitiesWithNames(int count)
{
    std::string line = "AUTH";
    for (int i = 0; i < count; ++i) {
        const bool repeat = i % 10 == 9;
        line += repeat ? " x-mech-" + std::to_string(i - 1) : " X-MECH-" + std::to_string(i);
    }
    return {"PIPELINING", "SIZE 10240000", line, "8BITMIME"};
}

void AuthMechanismList(benchmark::State& state)
{
    const TStringList capabilities = CapabilitiesWithNames(int(state.range(0)));
    for (auto _ : state) {
        auto names = TKvSASLEntries::ParseServerMechanisms(&capabilities, "AUTH");
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(AuthMechanismList)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

// The peer: the same line cut into upper-cased names kept in a list, without looking for repeats.
// What its ratio shows is the machine's own (caches, memory), which the reading cannot go below.
void SplitOnlyPeer(benchmark::State& state)
{
    const TStringList capabilities = CapabilitiesWithNames(int(state.range(0)));
    const std::string& line = capabilities[2];
    for (auto _ : state) {
        TStringList names;
        for (size_t pos = 5; pos < line.size();) {
            size_t end = line.find(' ', pos);
            if (end == std::string::npos)
                end = line.size();
            names.Add(kv::UpperCase(std::string_view(line).substr(pos, end - pos)));
            pos = end + 1;
        }
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(SplitOnlyPeer)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Ten times the names: a reading that compares each name with all before it costs ten times
    // as much per name. A linear one costs about the same, somewhat more once the names it keeps
    // (10^5 of them, with the set that finds them) no longer fit the processor's caches.
    kvbench::ScalingReporter reporter(kSmall, kLarge, "name", 2.0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
