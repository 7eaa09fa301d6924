// Base64 and quoted-printable through the coder classes on 1 MiB and 16 MiB buffers; the streaming
// form fed the whole buffer at once against 4 KiB chunks; the part encoders from memory and from
// a stream that is not in memory.
#include "coders/KvCoderMIME.h"
#include "coders/KvCoderQuotedPrintable.h"
#include "message/KvMessageCoderMIME.h"
#include "message/KvMessageCoderQuotedPrintable.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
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

// A destination that only counts what it is given.
class TCountingStream : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t count) override
    {
        written += count;
        return count;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return written; }
    int64_t written = 0;
};

// A source that hands out its bytes by Read only, as a file does.
class TReadOnlyStream : public TStream {
public:
    explicit TReadOnlyStream(const std::string& data) : data_(data) {}
    int64_t Read(void* buffer, int64_t count) override
    {
        const int64_t n = std::min<int64_t>(count, int64_t(data_.size()) - pos_);
        if (n <= 0)
            return 0;
        std::memcpy(buffer, data_.data() + pos_, size_t(n));
        pos_ += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        pos_ = (origin == soBeginning ? 0 : origin == soCurrent ? pos_ : int64_t(data_.size())) + offset;
        return pos_;
    }

private:
    const std::string& data_;
    int64_t pos_ = 0;
};

// The streaming encoder fed in chunks of state.range(1) bytes (0: the whole buffer in one step);
// each chunk's text is handed on and the buffer reused, as a writer does.
template <class E, TInput Kind> void StreamEncode(benchmark::State& state)
{
    const std::string data = Input(Kind, size_t(state.range(0)));
    const size_t chunk = state.range(1) > 0 ? size_t(state.range(1)) : data.size();
    auto encoder = NewComponent<E>();
    if constexpr (std::is_same_v<E, TKvEncoderMIME>)
        encoder->SetLineLength(76);
    std::string out;
    for (auto _ : state) {
        size_t total = 0;
        for (size_t at = 0; at < data.size(); at += chunk) {
            out.clear();
            encoder->Encode(std::string_view(data).substr(at, chunk), out);
            total += out.size();
        }
        out.clear();
        encoder->Finish(out);
        benchmark::DoNotOptimize(total += out.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

template <class E, class D, TInput Kind> void StreamDecode(benchmark::State& state)
{
    const std::string data = Input(Kind, size_t(state.range(0)));
    auto encoder = NewComponent<E>();
    if constexpr (std::is_same_v<E, TKvEncoderMIME>)
        encoder->SetLineLength(76);
    std::string text;
    encoder->Encode(data, text);
    encoder->Finish(text);
    const size_t chunk = state.range(1) > 0 ? size_t(state.range(1)) : text.size();
    auto decoder = NewComponent<D>();
    if constexpr (std::is_base_of_v<TKvDecoder4to3, D>)
        decoder->IgnoreLineBreaks = true;
    TCountingStream sink;
    decoder->StartDecoding(sink);
    for (auto _ : state) {
        for (size_t at = 0; at < text.size(); at += chunk)
            decoder->Decode(std::string_view(text).substr(at, chunk));
        decoder->FinishDecoding();
    }
    benchmark::DoNotOptimize(sink.written);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// A part encoder over an attachment in memory (range(1) 0) or read from a stream (1).
template <class P, TInput Kind> void PartEncode(benchmark::State& state)
{
    const std::string data = Input(Kind, size_t(state.range(0)));
    auto encoder = NewComponent<P>();
    for (auto _ : state) {
        TCountingStream sink;
        if (state.range(1) == 0) {
            TKvBytesStream source(data);
            encoder->EncodePart(source, sink);
        } else {
            TReadOnlyStream source(data);
            encoder->EncodePart(source, sink);
        }
        benchmark::DoNotOptimize(sink.written);
    }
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
BENCHMARK(StreamEncode<TKvEncoderMIME, kBinary>)
    ->Name("StreamEncode/base64-lines")
    ->Args({16 * kMiB, 0})
    ->Args({16 * kMiB, 4096})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StreamDecode<TKvEncoderMIME, TKvDecoderMIME, kBinary>)
    ->Name("StreamDecode/base64-lines")
    ->Args({16 * kMiB, 0})
    ->Args({16 * kMiB, 4096})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StreamEncode<TKvEncoderQuotedPrintable, kLetter>)
    ->Name("StreamEncode/qp-letter")
    ->Args({16 * kMiB, 0})
    ->Args({16 * kMiB, 4096})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StreamEncode<TKvEncoderQuotedPrintable, kRussian>)
    ->Name("StreamEncode/qp-cp1251")
    ->Args({16 * kMiB, 0})
    ->Args({16 * kMiB, 4096})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StreamDecode<TKvEncoderQuotedPrintable, TKvDecoderQuotedPrintable, kLetter>)
    ->Name("StreamDecode/qp-letter")
    ->Args({16 * kMiB, 0})
    ->Args({16 * kMiB, 4096})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StreamDecode<TKvEncoderQuotedPrintable, TKvDecoderQuotedPrintable, kRussian>)
    ->Name("StreamDecode/qp-cp1251")
    ->Args({16 * kMiB, 0})
    ->Args({16 * kMiB, 4096})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PartEncode<TKvMessageEncoderMIME, kBinary>)
    ->Name("PartEncode/base64")
    ->Args({16 * kMiB, 0})
    ->Args({16 * kMiB, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PartEncode<TKvMessageEncoderQuotedPrintable, kLetter>)
    ->Name("PartEncode/qp-letter")
    ->Args({16 * kMiB, 0})
    ->Args({16 * kMiB, 1})
    ->Unit(benchmark::kMillisecond);
