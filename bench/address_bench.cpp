// Address lists and long folded headers: parsing a list of N addresses, and a To header of N
// addresses set with folding, read back and parsed again. The time per address must not grow with
// the size of the list; the last lines printed compare the sizes of one run.
#include "headers/KvEMailAddress.h"
#include "headers/KvHeaderList.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// A recipient list as users paste it: bare addresses, names in atoms, quoted names with a comma,
// a comment now and then.
std::string AddressListText(int n)
{
    TKvEMailAddressList list;
    for (int i = 0; i < n; ++i) {
        TKvEMailAddressItem* item = list.Add();
        const std::string number = std::to_string(i);
        item->SetAddress("user." + number + "@mail" + std::to_string(i % 97) + ".example.org");
        switch (i % 4) {
        case 0:
            break;
        case 1:
            item->SetName("Ivan Petrov " + number);
            break;
        case 2:
            item->SetName("Petrov, Ivan " + number);
            break;
        default:
            item->SetName("A. Smith");
            break;
        }
    }
    return list.JoinedText();
}

// The header block around the To header, as the message writes it.
void FillHeaders(TKvHeaderList& h, const std::string& to)
{
    h.SetHeader("From", "Sender <sender@example.org>");
    h.SetHeader("Subject", "News of the week");
    h.SetHeader("To", to);
    h.SetHeader("Date", "Wed, 16 Dec 2026 01:00:00 +0300");
    h.SetHeader("MIME-Version", "1.0");
}

void AddressListParse(benchmark::State& state)
{
    const int n = int(state.range(0));
    const std::string text = AddressListText(n);
    TKvEMailAddressList list;
    for (auto _ : state) {
        list.ParseAddressList(text);
        benchmark::DoNotOptimize(list.Count());
    }
    if (list.Count() != n)
        state.SkipWithError("wrong number of addresses");
    state.counters["per_address"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void HeaderReadBack(benchmark::State& state)
{
    const int n = int(state.range(0));
    const std::string text = AddressListText(n);
    TKvEMailAddressList list;
    for (auto _ : state) {
        TKvHeaderList h;
        FillHeaders(h, text);
        const std::string value = h.HeaderValue("To");
        list.ParseAddressList(value);
        benchmark::DoNotOptimize(list.Count());
    }
    if (list.Count() != n)
        state.SkipWithError("wrong number of addresses");
    state.counters["per_address"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Setting the same long header again replaces all of its continuation lines.
void HeaderReplace(benchmark::State& state)
{
    const int n = int(state.range(0));
    const std::string text = AddressListText(n);
    TKvHeaderList h;
    FillHeaders(h, text);
    for (auto _ : state) {
        h.SetHeader("To", text);
        benchmark::DoNotOptimize(h.Count());
    }
    state.counters["per_address"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr int kSmall = 2500;
constexpr int kLarge = 20000;

BENCHMARK(AddressListParse)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(HeaderReadBack)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(HeaderReplace)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

// Keeps the time per address of every run, to compare the two sizes at the end.
class ScalingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions, their median stands for the size; without, each run does.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
                continue;
            const std::string name = run.run_name.function_name;
            const std::string arg = run.run_name.args;
            const double n = std::stod(arg);
            // Seconds per iteration, then per address, in nanoseconds.
            const double perIteration = run.GetAdjustedRealTime() * SecondsPerUnit(run.time_unit);
            auto& sizes = median ? medians_ : perAddress_;
            sizes[name][int(n)].push_back(perIteration / n * 1e9);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [name, runs] : perAddress_)
            medians_.try_emplace(name, runs);
        for (const auto& [name, sizes] : medians_) {
            auto small = sizes.find(kSmall), large = sizes.find(kLarge);
            if (small == sizes.end() || large == sizes.end())
                continue;
            const double a = Median(small->second), b = Median(large->second);
            std::printf("%s: %.1f ns per address at %d, %.1f ns at %d, ratio %.2f (target <= 1.30)\n", name.c_str(), a,
                        kSmall, b, kLarge, b / a);
        }
    }

private:
    // Of several repetitions, the middle one.
    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    static double SecondsPerUnit(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kNanosecond:
            return 1e-9;
        case benchmark::kMicrosecond:
            return 1e-6;
        case benchmark::kMillisecond:
            return 1e-3;
        default:
            return 1.0;
        }
    }
    using PerSize = std::map<std::string, std::map<int, std::vector<double>>>;
    PerSize perAddress_;
    PerSize medians_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ScalingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
