// How the time per item grows with the size of the input: a console reporter that keeps the time
// per item of every run (the middle one of repetitions) and, at the end, prints for each
// benchmark the time per item at a small and at a large size and their ratio. Linear work gives a
// ratio near 1; work that grows with the square of the size gives the ratio of the sizes.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvbench {

class ScalingReporter : public benchmark::ConsoleReporter {
public:
    // item names what one unit of the size is ("address", "entry"); target is printed beside the
    // ratio as the limit the benchmark is held to.
    ScalingReporter(int small, int large, std::string item, double target)
        : small_(small), large_(large), item_(std::move(item)), target_(target)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions, their median stands for the size; without, each run does.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
                continue;
            const std::string name = run.run_name.function_name;
            const double n = std::stod(run.run_name.args);
            // Seconds per iteration, then per item, in nanoseconds.
            const double perIteration = run.GetAdjustedRealTime() * SecondsPerUnit(run.time_unit);
            auto& sizes = median ? medians_ : perItem_;
            sizes[name][int(n)].push_back(perIteration / n * 1e9);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [name, runs] : perItem_)
            medians_.try_emplace(name, runs);
        for (const auto& [name, sizes] : medians_) {
            auto small = sizes.find(small_), large = sizes.find(large_);
            if (small == sizes.end() || large == sizes.end())
                continue;
            const double a = Median(small->second), b = Median(large->second);
            std::printf("%s: %.1f ns per %s at %d, %.1f ns at %d, ratio %.2f (target <= %.2f)\n", name.c_str(), a,
                        item_.c_str(), small_, b, large_, b / a, target_);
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
    int small_, large_;
    std::string item_;
    double target_;
    PerSize perItem_;
    PerSize medians_;
};

} // namespace kvbench
