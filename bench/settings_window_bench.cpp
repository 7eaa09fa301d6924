// The settings window's start with a recipient list of 10^6 entries, as at every start of the
// program: the window made, its settings file read and every entry put into its list (the
// window's messages let run as it does), then shown and drawn. Against the floor of that work,
// timed in the same iteration: the same file read alone, every entry read and decoded (x_file).
//
//   settings_window_bench [benchmark flags]   (offscreen, or on the display DISPLAY names)
#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <memory>
#include <string>

#include "KvBenchSettings.h"
#include "KvBenchWindows.h"
#include "KvClasses.h"
#include "KvForms.h"
#include "KvIniFile.h"
#include "SpecUtils.h"
#include "Unit2.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string g_configHome;

// What reading the settings file costs alone: loaded, every entry read and decoded.
size_t ReadEntries()
{
    kv::TIniFile ini(g_configHome + "/korvata/korvata.ini");
    TStringList keys;
    ini.ReadSection("OPTIONS", keys);
    const int count = ini.ReadInteger("OPTIONS", "TCOUNT", 0);
    size_t bytes = 0;
    for (int k = 0; k < count; ++k)
        bytes += kv::DecodeSetting(ini.ReadString("OPTIONS", std::string("T").append(std::to_string(k)), "")).size();
    return bytes;
}

void BM_SettingsWindowStart(benchmark::State& state)
{
    const int entries = int(state.range(0));
    kvbench::WriteSettings(g_configHome, entries);
    double windowSeconds = 0, fileSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto window = std::make_unique<TForm2>();
        window->DoCreate();
        window->show();
        QCoreApplication::processEvents();
        const double seconds = SecondsSince(start);
        state.SetIterationTime(seconds);
        windowSeconds += seconds;
        if (window->CheckListBox1->Count() != entries) {
            state.SkipWithError("the list lacks entries");
            return;
        }
        window.reset();
        QCoreApplication::processEvents();

        const auto read = Clock::now();
        benchmark::DoNotOptimize(ReadEntries());
        fileSeconds += SecondsSince(read);
    }
    state.counters["x_file"] = windowSeconds / fileSeconds;
    state.counters["us/entry"] = windowSeconds / double(state.iterations()) / entries * 1e6;
}
BENCHMARK(BM_SettingsWindowStart)
    ->ArgName("entries")
    ->Arg(1'000'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const kvbench::WindowBenchEnvironment environment(true);
    g_configHome = environment.ConfigHome();
    kv::ui::TKvQtApplication app(argc, argv);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
