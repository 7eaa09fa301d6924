// Base64 and quoted-printable through the coder classes on 1 MiB and 16 MiB buffers.
#include "KvCoderMIME.h"
#include "KvCoderQuotedPrintable.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

std::string RandomBytes(size_t n)
{
    std::mt19937 rng(1);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(rng() & 255);
    return s;
}

// A letter as the program sends it: mostly ASCII text in lines of 60 to 100 characters, some
// cp1251 letters, a few "=" and "." at line starts.
std::string LetterText(size_t n)
{
    std::mt19937 rng(2);
    static const std::string words[] = {"the", "mail", "engine", "sends", "one", "letter",
                                        "to",  "many", "price",  "=",     "50%", "\xEF\xF0\xE8\xE2\xE5\xF2",
                                        ".",   "list"};
    std::string s;
    s.reserve(n + 128);
    size_t lineLength = 0, target = 60 + rng() % 40;
    while (s.size() < n) {
        s += words[rng() % std::size(words)];
        lineLength += 4;
        if (lineLength >= target) {
            s += "\r\n";
            lineLength = 0;
            target = 60 + rng() % 40;
        } else {
            s += ' ';
        }
    }
    s.resize(n);
    return s;
}

void Base64Encode(benchmark::State& state)
{
    const std::string data = RandomBytes(size_t(state.range(0)));
    auto encoder = NewComponent<TKvEncoderMIME>();
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder->EncodeText(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void Base64Decode(benchmark::State& state)
{
    const std::string data = RandomBytes(size_t(state.range(0)));
    const std::string text = NewComponent<TKvEncoderMIME>()->EncodeText(data);
    auto decoder = NewComponent<TKvDecoderMIME>();
    for (auto _ : state)
        benchmark::DoNotOptimize(decoder->DecodeText(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

template <bool Letter> void QuotedPrintableEncode(benchmark::State& state)
{
    const std::string data = Letter ? LetterText(size_t(state.range(0))) : RandomBytes(size_t(state.range(0)));
    auto encoder = NewComponent<TKvEncoderQuotedPrintable>();
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder->EncodeText(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

template <bool Letter> void QuotedPrintableDecode(benchmark::State& state)
{
    const std::string data = Letter ? LetterText(size_t(state.range(0))) : RandomBytes(size_t(state.range(0)));
    const std::string text = NewComponent<TKvEncoderQuotedPrintable>()->EncodeText(data);
    auto decoder = NewComponent<TKvDecoderQuotedPrintable>();
    for (auto _ : state)
        benchmark::DoNotOptimize(decoder->DecodeText(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

constexpr int64_t kMiB = 1 << 20;

} // namespace

BENCHMARK(Base64Encode)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Decode)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableEncode<true>)
    ->Name("QuotedPrintableEncode/letter")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableEncode<false>)
    ->Name("QuotedPrintableEncode/binary")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableDecode<true>)
    ->Name("QuotedPrintableDecode/letter")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableDecode<false>)
    ->Name("QuotedPrintableDecode/binary")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
