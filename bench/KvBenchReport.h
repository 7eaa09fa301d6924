// The console report of a benchmark run that also keeps what each run measured, so that the
// benchmark's main can print ratios between runs of the same process (medians when repeated).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kvbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double real = 0; // seconds per iteration
        double cpu = 0;
        std::map<std::string, double> counters;
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            // In seconds, whatever the benchmark's display unit.
            const double perSecond = benchmark::GetTimeUnitMultiplier(r.time_unit);
            Times t{r.GetAdjustedRealTime() / perSecond, r.GetAdjustedCPUTime() / perSecond, {}};
            for (const auto& [name, counter] : r.counters)
                t.counters[name] = counter.value;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median")
                    median_[r.run_name.str()] = t;
            } else {
                single_[r.benchmark_name()] = t;
            }
        }
    }
    // The median of the repetitions of the named run, else its one run; zeros when it did not run.
    Times Time(const std::string& name) const
    {
        if (auto m = median_.find(name); m != median_.end())
            return m->second;
        if (auto s = single_.find(name); s != single_.end())
            return s->second;
        return {};
    }

private:
    std::map<std::string, Times> median_;
    std::map<std::string, Times> single_;
};

} // namespace kvbench
