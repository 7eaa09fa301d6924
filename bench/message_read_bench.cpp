// The message reader on received mail: many small messages, each with one 4 KB Base64 attachment
// saved to its temporary file, read one after another as a mail client reads a folder; Python's
// email package parses and decodes the same message in the same run, and the last lines print
// messages per second for both and their ratio. Hostile shapes (100,000 nested multiparts,
// 100,000 sibling parts) are read once each and their times printed: they must stay linear.
// Run it also with MALLOC_TRIM_THRESHOLD_=0, which hands the heap back to the system at every
// free: a reader that takes and frees a large block per message then pays for it at every one.
#include "MemoryClient.h"
#include "message/KvMessage.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Base64Lines(const std::string& data)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (size_t i = 0; i < data.size(); i += 3) {
        const uint32_t b0 = uint8_t(data[i]), b1 = i + 1 < data.size() ? uint8_t(data[i + 1]) : 0,
                       b2 = i + 2 < data.size() ? uint8_t(data[i + 2]) : 0;
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        line += table[v >> 18];
        line += table[(v >> 12) & 63];
        line += i + 1 < data.size() ? table[(v >> 6) & 63] : '=';
        line += i + 2 < data.size() ? table[v & 63] : '=';
        if (line.size() == 76) {
            out += line + "\r\n";
            line.clear();
        }
    }
    if (!line.empty())
        out += line + "\r\n";
    return out;
}

// One received letter with a short text and a 4 KB attachment, ended by the "." line.
const std::string& SmallAttachmentMessage()
{
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::string data(4096, '\0');
        for (char& c : data)
            c = char(rng());
        return "From: Sender <sender@example.org>\r\nTo: one@example.org\r\nSubject: scan\r\n"
               "Date: Wed, 16 Dec 2026 01:00:00 +0300\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\nPlease find the scan attached.\r\n--b1\r\n"
               "Content-Type: application/octet-stream; name=\"scan.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"scan.bin\"\r\n\r\n" +
               Base64Lines(data) + "--b1--\r\n.\r\n";
    }();
    return text;
}

struct ScratchDir {
    ScratchDir() : path(fs::temp_directory_path() / ("kv-read-bench-" + std::to_string(::getpid())))
    {
        fs::create_directories(path);
    }
    ~ScratchDir() { fs::remove_all(path); }
    fs::path path;
};

void ReadOnce(const std::string& wire, const std::string& tempDir)
{
    const auto message = kvtest::ReadWire(wire, tempDir);
    benchmark::DoNotOptimize(message->MessageParts().Count());
}

std::vector<double> gOurRates;

void MessageReadSmallAttachment(benchmark::State& state)
{
    ScratchDir dir;
    const std::string& wire = SmallAttachmentMessage();
    constexpr int kBatch = 200;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i)
            ReadOnce(wire, dir.path.string());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        gOurRates.push_back(kBatch / seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["messages/s"] = benchmark::Counter(double(kBatch), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(MessageReadSmallAttachment)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Python's email package on the same text (without the "." line): parse, decode the attachment;
// the median messages per second of several batches.
double PythonRate()
{
    ScratchDir dir;
    std::string wire = SmallAttachmentMessage();
    wire.resize(wire.size() - 3);
    const fs::path file = dir.path / "m.eml";
    std::ofstream(file, std::ios::binary) << wire;
    const std::string script = "import email,sys,time\n"
                               "data=open(sys.argv[1],'rb').read()\n"
                               "rates=[]\n"
                               "for b in range(15):\n"
                               "  t=time.perf_counter()\n"
                               "  for i in range(200):\n"
                               "    m=email.message_from_bytes(data)\n"
                               "    for p in m.walk():\n"
                               "      p.get_payload(decode=True)\n"
                               "  rates.append(200/(time.perf_counter()-t))\n"
                               "rates.sort()\n"
                               "print(rates[len(rates)//2])\n";
    const fs::path py = dir.path / "peer.py";
    std::ofstream(py) << script;
    const std::string command = "python3 '" + py.string() + "' '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    double rate = 0;
    if (std::fscanf(pipe, "%lf", &rate) != 1)
        rate = 0;
    ::pclose(pipe);
    return rate;
}

double SecondsToRead(const std::string& wire)
{
    ScratchDir dir;
    const auto start = std::chrono::steady_clock::now();
    ReadOnce(wire, dir.path.string());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string NestedMessage(int depth)
{
    std::string s = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"n0\"\r\n\r\n";
    for (int i = 1; i <= depth; ++i)
        s += "--n" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"n" + std::to_string(i) +
             "\"\r\n\r\n";
    s += "--n" + std::to_string(depth) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
    for (int i = depth; i >= 0; --i)
        s += "--n" + std::to_string(i) + "--\r\n";
    return s + ".\r\n";
}

std::string SiblingMessage(int count)
{
    std::string s = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"s\"\r\n\r\n";
    for (int i = 0; i < count; ++i)
        s += "--s\r\nContent-Type: text/plain\r\n\r\npart\r\n";
    return s + "--s--\r\n.\r\n";
}

void PrintSummary()
{
    const double ours = Median(gOurRates);
    const double python = PythonRate();
    std::printf("small attachment (4 KB): %.0f messages/s, Python's email %.0f messages/s, ratio %.1f\n", ours, python,
                python > 0 ? ours / python : 0.0);
    std::printf("100,000 nested multiparts: %.2f s; 100,000 sibling parts: %.2f s\n",
                SecondsToRead(NestedMessage(100000)), SecondsToRead(SiblingMessage(100000)));
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
