// Deliveries per second of a 100 KiB letter (a short text and a 100 KiB attachment) to a local
// sink over loopback, one SMTP session each: connect, greeting, EHLO, pipelined envelope, the
// MIME text, ".", QUIT. The sink is a small in-process server that answers like a real one and
// throws the data away.
#include "message/KvMessage.h"
#include "smtp/KvSMTP.h"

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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kvbench::SinkServer;

void BM_DeliverLetter100KiB(benchmark::State& state)
{
    SinkServer sink;
    const kvbench::RandomFile file(size_t(100) * 1024);
    if (file.Path().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string& path = file.Path();
    auto message = kvbench::NewLetterMessage();
    auto smtp = kvbench::NewSinkClient(sink);

    const uint64_t before = sink.DataBytes();
    for (auto _ : state) {
        kvbench::DeliverLetter(*smtp, *message, path);
    }
    state.counters["deliveries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    if (state.iterations() > 0)
        state.counters["wire_bytes"] = double(sink.DataBytes() - before) / double(state.iterations());
}
BENCHMARK(BM_DeliverLetter100KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
