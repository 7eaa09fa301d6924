// Base64 and quoted-printable through the coder classes on 1 MiB and 16 MiB buffers.
#include "KvCoderMIME.h"
#include "KvCoderQuotedPrintable.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

// A Russian letter in cp1251: words of letters 0xC0 to 0xFF, so nearly every byte is escaped.
std::string RussianText(size_t n)
{
    std::mt19937 rng(3);
    std::string s;
    s.reserve(n + 128);
    size_t lineLength = 0, target = 60 + rng() % 40;
    while (s.size() < n) {
        const size_t word = 2 + rng() % 9;
        for (size_t k = 0; k < word; ++k)
            s += char(0xC0 + rng() % 64);
        lineLength += word + 1;
        if (lineLength >= target) {
            s += rng() % 8 == 0 ? ".\r\n" : "\r\n";
            lineLength = 0;
            target = 60 + rng() % 40;
        } else {
            s += rng() % 10 == 0 ? ", " : " ";
        }
    }
    s.resize(n);
    return s;
}

enum TInput { kLetter, kBinary, kRussian };

std::string Input(TInput kind, size_t n)
{
    return kind == kLetter ? LetterText(n) : kind == kBinary ? RandomBytes(n) : RussianText(n);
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

template <TInput Kind> void QuotedPrintableEncode(benchmark::State& state)
{
    const std::string data = Input(Kind, size_t(state.range(0)));
    auto encoder = NewComponent<TKvEncoderQuotedPrintable>();
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder->EncodeText(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The MIME writer's way: one new encoder per body line, each line followed by CR LF.
template <TInput Kind> void QuotedPrintableEncodeLines(benchmark::State& state)
{
    const std::string data = Input(Kind, size_t(state.range(0)));
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < data.size(); start = end + 2) {
        end = std::min(data.find("\r\n", start), data.size());
        lines.push_back(data.substr(start, end - start) + "\r\n");
    }
    for (auto _ : state)
        for (const auto& line : lines)
            benchmark::DoNotOptimize(NewComponent<TKvEncoderQuotedPrintable>()->EncodeText(line));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

template <TInput Kind> void QuotedPrintableDecode(benchmark::State& state)
{
    const std::string data = Input(Kind, size_t(state.range(0)));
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
BENCHMARK(QuotedPrintableEncode<kLetter>)
    ->Name("QuotedPrintableEncode/letter")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableEncode<kBinary>)
    ->Name("QuotedPrintableEncode/binary")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableEncode<kRussian>)
    ->Name("QuotedPrintableEncode/cp1251")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableEncodeLines<kLetter>)
    ->Name("QuotedPrintableEncode/letter-by-line")
    ->Arg(kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableEncodeLines<kRussian>)
    ->Name("QuotedPrintableEncode/cp1251-by-line")
    ->Arg(kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableDecode<kLetter>)
    ->Name("QuotedPrintableDecode/letter")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableDecode<kBinary>)
    ->Name("QuotedPrintableDecode/binary")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableDecode<kRussian>)
    ->Name("QuotedPrintableDecode/cp1251")
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
