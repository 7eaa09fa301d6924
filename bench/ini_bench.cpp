// The settings file with a recipient list of 10^4, 10^5 and 10^6 entries, read and written as the
// settings window does at start and at exit: load and read every entry; save every entry over the
// file it replaces (each key already there), into a new file (each key added), and a short list
// over a long one (each stale entry key deleted). The time per entry must not grow with the
// list; the last lines printed give the time per entry at 10^6 against 10^4.
#include "KvClasses.h"
#include "KvIniFile.h"
#include "KvSystem.h"

#include <benchmark/benchmark.h>

#include "KvBenchScaling.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kSection = "OPTIONS";
constexpr int kSmall = 10'000;
constexpr int kLarge = 1'000'000;

std::string EntryKey(int k)
{
    std::string key = "T";
    key.append(std::to_string(k));
    return key;
}

// An entry as the settings codec stores it: about forty table characters.
std::string EntryValue(int k)
{
    std::string v = "dXNlci";
    v.append(std::to_string(k)).append("5tYWlsLmV4YW1wbGUub3JnW0l2YW4gUGV0cm92XQ");
    return v;
}

// One folder for the run, removed at its end.
const std::string& Folder()
{
    static const std::string dir = [] {
        std::string d = kv::sys::TempPath() + "korvata-ini-bench-XXXXXX";
        if (!::mkdtemp(d.data()))
            std::abort();
        std::atexit([] { std::filesystem::remove_all(Folder()); });
        return d;
    }();
    return dir;
}

// The settings file of n entries as the program writes it.
std::string WriteList(int n, const std::string& name)
{
    const std::string path = Folder() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fprintf(f, "[OPTIONS]\r\nAuth=0\r\nSaveAsHTML=0\r\nTCOUNT=%d\r\n", n);
    for (int k = 0; k < n; ++k)
        std::fprintf(f, "T%d=%s\r\n", k, EntryValue(k).c_str());
    std::fclose(f);
    return path;
}

void SaveEntries(kv::TIniFile& ini, int n)
{
    ini.WriteInteger(kSection, "TCOUNT", n);
    for (int k = 0; k < n; ++k)
        ini.WriteString(kSection, EntryKey(k), EntryValue(k));
}

// Entry keys of a longer list than n go, as the settings window removes them.
void DeleteStale(kv::TIniFile& ini, int n)
{
    TStringList keys;
    ini.ReadSection(kSection, keys);
    for (int i = 0; i < keys.Count(); ++i)
        if (keys[i].size() > 1 && keys[i][0] == 'T' && keys[i] != "TCOUNT" && std::stoi(keys[i].substr(1)) >= n)
            ini.DeleteKey(kSection, keys[i]);
}

void Counters(benchmark::State& state, int n)
{
    state.counters["per_entry"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void IniLoad(benchmark::State& state)
{
    const int n = int(state.range(0));
    const std::string path = WriteList(n, "load.ini");
    size_t expected = 0;
    for (int k = 0; k < n; ++k)
        expected += EntryValue(k).size();
    size_t bytes = 0;
    for (auto _ : state) {
        kv::TIniFile ini(path);
        const int count = ini.ReadInteger(kSection, "TCOUNT", 0);
        TStringList keys;
        ini.ReadSection(kSection, keys);
        bytes = 0;
        for (int k = 0; k < count; ++k)
            bytes += ini.ReadString(kSection, EntryKey(k), "").size();
        benchmark::DoNotOptimize(bytes);
    }
    if (bytes != expected)
        state.SkipWithError("entries lost");
    Counters(state, n);
}

void IniSaveOverExisting(benchmark::State& state)
{
    const int n = int(state.range(0));
    const std::string path = WriteList(n, "save.ini");
    for (auto _ : state) {
        kv::TIniFile ini(path);
        ini.BeginUpdate();
        SaveEntries(ini, n);
        DeleteStale(ini, n);
        ini.EndUpdate();
    }
    Counters(state, n);
}

void IniSaveNew(benchmark::State& state)
{
    const int n = int(state.range(0));
    const std::string path = Folder() + "/new.ini";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
        kv::TIniFile ini(path);
        ini.BeginUpdate();
        SaveEntries(ini, n);
        ini.EndUpdate();
    }
    Counters(state, n);
}

void IniSaveShortOverLong(benchmark::State& state)
{
    const int n = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = WriteList(n, "shrink.ini");
        state.ResumeTiming();
        kv::TIniFile ini(path);
        ini.BeginUpdate();
        SaveEntries(ini, 0);
        DeleteStale(ini, 0);
        ini.EndUpdate();
    }
    Counters(state, n);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(kSmall)->Arg(100'000)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Repetitions(3);
}

BENCHMARK(IniLoad)->Apply(Sizes);
BENCHMARK(IniSaveOverExisting)->Apply(Sizes);
BENCHMARK(IniSaveNew)->Apply(Sizes);
BENCHMARK(IniSaveShortOverLong)->Apply(Sizes);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kvbench::ScalingReporter reporter(kSmall, kLarge, "entry", 1.5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
