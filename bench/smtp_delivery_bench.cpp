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
    char dirName[] = "/tmp/korvata-bench-XXXXXX";
    if (!::mkdtemp(dirName)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = std::string(dirName) + "/attachment.bin";
    {
        std::mt19937 rng(7);
        std::string bytes(size_t(100) * 1024, '\0');
        for (auto& c : bytes)
            c = char(rng() & 255);
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }

    auto message = NewComponent<TKvMessage>();
    auto smtp = NewComponent<TKvSMTP>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(sink.Port());
    smtp->SetReadTimeout(10000);
    smtp->HeloName = "bench.example.org";
    smtp->AuthType = atNone;
    message->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };

    const uint64_t before = sink.DataBytes();
    for (auto _ : state) {
        kvbench::DeliverLetter(*smtp, *message, path);
    }
    state.counters["deliveries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    if (state.iterations() > 0)
        state.counters["wire_bytes"] = double(sink.DataBytes() - before) / double(state.iterations());
    std::remove(path.c_str());
    ::rmdir(dirName);
}
BENCHMARK(BM_DeliverLetter100KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
