// Address lists and long folded headers: parsing a list of N addresses, and a To header of N
// addresses set with folding, read back and parsed again. The time per address must not grow with
// the size of the list; the last lines printed compare the sizes of one run.
#include "headers/KvEMailAddress.h"
#include "headers/KvHeaderList.h"

#include <benchmark/benchmark.h>

#include "KvBenchScaling.h"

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

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kvbench::ScalingReporter reporter(kSmall, kLarge, "address", 1.30);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
