// What the mailing run's progress handler costs a recipient: one SMTP session to a local sink over
// loopback for a letter of a short text and one attachment (1 MiB and 10 MiB), without a work
// handler, with the handler's sizing done the earlier way (the letter rendered into a fresh
// memory stream, whole and then its header block) and with the program's way (the same two
// renders into a stream that only counts, where the writer counts a Base64 attachment from its
// size instead of reading and encoding it). The handler lives in the program, which this benchmark
// does not link: its sizing is done here with the same engine calls (TKvMessage::WriteToStream
// into a TKvCountingStream, whole and header block only, from OnWorkBegin for wmWrite); the
// window work around it (setting the bar, letting window messages run) is left out.
//
// After the runs the ratios to the run without a handler are printed (medians when repeated),
// real and CPU time, and the cost of the sizing alone (BM_SizingOnly) as a share of a recipient:
//   progress_sizing_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include "KvCountingStream.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvText.h"
#include "smtp/KvSMTP.h"

#include "KvBenchReport.h"
#include "KvBenchSink.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kvbench::SinkServer;

enum Sizing { kNoHandler = 0, kMemoryRender = 1, kCountingRender = 2 };

// The span of the bar: everything the writer produces after the header block.
template <class Stream> int64_t BodySpan(TKvMessage& message)
{
    Stream buffer;
    message.WriteToStream(buffer);
    int64_t span = buffer.Size();
    buffer.Clear();
    message.WriteToStream(buffer, true);
    return span - buffer.Size();
}

void BM_Recipient(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    const auto sizing = Sizing(state.range(1));
    SinkServer sink;
    const kvbench::RandomFile file(size);
    if (file.Path().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string& path = file.Path();

    auto message = kvbench::NewLetterMessage();
    auto smtp = kvbench::NewSinkClient(sink);
    int64_t span = 0;
    if (sizing == kMemoryRender)
        smtp->OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t) {
            if (mode == wmWrite)
                span = BodySpan<TMemoryStream>(*message);
        };
    else if (sizing == kCountingRender)
        smtp->OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t) {
            if (mode == wmWrite)
                span = BodySpan<TKvCountingStream>(*message);
        };

    const uint64_t before = sink.DataBytes();
    for (auto _ : state) {
        kvbench::DeliverLetter(*smtp, *message, path);
    }
    if (state.iterations() > 0)
        state.counters["wire_bytes"] = double(sink.DataBytes() - before) / double(state.iterations());
    if (sizing != kNoHandler)
        state.counters["bar_span"] = double(span);
}
BENCHMARK(BM_Recipient)
    ->ArgNames({"bytes", "sizing"})
    ->ArgsProduct({{1 << 20, 10 << 20}, {kNoHandler, kMemoryRender, kCountingRender}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The sizing alone (the two renders of the handler, no session) for the same letter: what the
// handler adds to a recipient, without the noise of the delivery around it.
void BM_SizingOnly(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    const auto sizing = Sizing(state.range(1));
    const kvbench::RandomFile file(size);
    if (file.Path().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    auto message = kvbench::NewLetterMessage();
    message->SetContentType("multipart/mixed");
    message->SetCharSet("windows-1251");
    message->SetSubject("report");
    TStringList lines{"The report is attached."};
    TKvText::Create(message->MessageParts(), &lines)->SetContentType("text/plain");
    message->Recipients().Add()->SetAddress("reader@example.net");
    TKvAttachmentFile::Create(message->MessageParts(), file.Path());
    message->From().SetAddress("mailer@example.org");
    int64_t span = 0;
    for (auto _ : state)
        span = sizing == kMemoryRender ? BodySpan<TMemoryStream>(*message) : BodySpan<TKvCountingStream>(*message);
    state.counters["bar_span"] = double(span);
}
BENCHMARK(BM_SizingOnly)
    ->ArgNames({"bytes", "sizing"})
    ->ArgsProduct({{1 << 20, 10 << 20}, {kMemoryRender, kCountingRender}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The CPU time is the benchmark thread's (the sink's work is not in it): on a loaded machine
    // it is the steadier of the two.
    std::printf("\nA recipient with the progress handler's sizing vs without (target <= 1.15x):\n");
    for (const long long bytes : {1LL << 20, 10LL << 20}) {
        const std::string base = "BM_Recipient/bytes:" + std::to_string(bytes) + "/sizing:";
        const auto none = reporter.Time(base + "0/real_time");
        const auto memory = reporter.Time(base + "1/real_time");
        const auto counting = reporter.Time(base + "2/real_time");
        if (none.real <= 0 || none.cpu <= 0)
            continue;
        std::printf("  %3lld MiB: memory-stream sizing %.2fx real, %.2fx CPU; counting-stream sizing %.2fx real, "
                    "%.2fx CPU\n",
                    bytes >> 20, memory.real / none.real, memory.cpu / none.cpu, counting.real / none.real,
                    counting.cpu / none.cpu);
    }
    std::printf("\nThe counting sizing alone (no session), as a share of a recipient without a handler:\n");
    for (const long long bytes : {1LL << 20, 10LL << 20}) {
        const auto none = reporter.Time("BM_Recipient/bytes:" + std::to_string(bytes) + "/sizing:0/real_time");
        const auto alone = reporter.Time("BM_SizingOnly/bytes:" + std::to_string(bytes) + "/sizing:2/real_time");
        if (none.real <= 0 || alone.real <= 0)
            continue;
        std::printf("  %3lld MiB: %.1f us, +%.2f%% real, +%.2f%% CPU\n", bytes >> 20, alone.real * 1e6,
                    100 * alone.real / none.real, 100 * alone.cpu / none.cpu);
    }
    benchmark::Shutdown();
    return 0;
}
