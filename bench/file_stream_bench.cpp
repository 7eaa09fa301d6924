// File streams under the two heavy jobs that go through them:
// - a 64 MiB attachment encoded as Base64 lines straight into a file stream by the writer's part
//   encoder, side by side with coreutils `base64 -w 76` on the same file in the same iteration;
//   the counter x_coreutils is the speed relative to coreutils (their time / our time, above 1 is
//   faster than coreutils);
// - a 21.5 MB message (a short text part and a 15 MiB Base64 attachment) read by the message
//   reader from a file and from memory, side by side with the in-memory Base64 decoder on the
//   attachment's text; x_decoder is the reader's rate over the decoder's rate, both counted in
//   input bytes per second.
// Timing is interleaved per iteration, so load on the machine hits both sides of each ratio.
#include "KvIOHandler.h"
#include "KvStreams.h"
#include "client/KvMessageClient.h"
#include "coders/KvCoderMIME.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvMessageCoderMIME.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

// A directory of this process's own for the inputs and outputs, removed at exit.
const fs::path& WorkDirectory()
{
    static const fs::path dir = [] {
        fs::path p = fs::temp_directory_path() / ("kv-file-bench-" + std::to_string(::getpid()));
        fs::create_directories(p);
        std::atexit(
            [] { fs::remove_all(fs::temp_directory_path() / ("kv-file-bench-" + std::to_string(::getpid()))); });
        return p;
    }();
    return dir;
}

void WriteFile(const fs::path& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// Runs coreutils base64 on the input into the output file; false when the tool is not there.
bool RunCoreutilsBase64(const fs::path& input, const fs::path& output)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        std::FILE* out = std::freopen(output.c_str(), "wb", stdout);
        if (!out)
            ::_exit(127);
        ::execlp("base64", "base64", "-w", "76", input.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Base64IntoFileStream(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    const fs::path input = WorkDirectory() / "attachment.bin";
    const fs::path ours = WorkDirectory() / "attachment.ours.b64";
    const fs::path theirs = WorkDirectory() / "attachment.coreutils.b64";
    WriteFile(input, RandomBytes(size, 11));
    const auto encoder = NewComponent<TKvMessageEncoderMIME>();

    double ourSeconds = 0, theirSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        {
            TFileStream source(input.string(), fmOpenRead);
            TFileStream destination(ours.string(), fmCreate);
            encoder->EncodePart(source, destination);
        }
        const double ourTime = Seconds(start);
        state.SetIterationTime(ourTime);
        ourSeconds += ourTime;

        const auto toolStart = Clock::now();
        if (!RunCoreutilsBase64(input, theirs)) {
            state.SkipWithError("coreutils base64 did not run");
            break;
        }
        theirSeconds += Seconds(toolStart);
    }
    const double bytes = double(size) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    if (ourSeconds > 0 && theirSeconds > 0) {
        state.counters["MB/s"] = bytes / ourSeconds / 1e6;
        state.counters["coreutils_MB/s"] = bytes / theirSeconds / 1e6;
        state.counters["x_coreutils"] = theirSeconds / ourSeconds;
    }
}

// The message as a server hands it to the reader: headers, a text part, the attachment in Base64
// lines of 76 characters, the closing boundary and the final "." line.
struct ReaderInput {
    std::string message;
    std::string base64; // the attachment's lines, CR LF included
};

const ReaderInput& MessageText()
{
    static const ReaderInput input = [] {
        ReaderInput r;
        const std::string data = RandomBytes(15u << 20, 12);
        const std::string text = NewComponent<TKvEncoderMIME>()->EncodeText(data);
        r.base64.reserve(text.size() + text.size() / 38 + 2);
        for (size_t at = 0; at < text.size(); at += 76) {
            r.base64.append(text, at, 76);
            r.base64 += "\r\n";
        }
        r.message = "From: sender@example.com\r\n"
                    "To: rcpt@example.com\r\n"
                    "Subject: Report\r\n"
                    "MIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"=_bench_boundary\"\r\n"
                    "\r\n"
                    "This is a multi-part message in MIME format.\r\n"
                    "\r\n"
                    "--=_bench_boundary\r\n"
                    "Content-Type: text/plain; charset=\"windows-1251\"\r\n"
                    "Content-Transfer-Encoding: 7bit\r\n"
                    "\r\n"
                    "The monthly report is attached.\r\n"
                    "\r\n"
                    "--=_bench_boundary\r\n"
                    "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n"
                    "Content-Disposition: attachment; filename=\"report.bin\"\r\n"
                    "\r\n";
        r.message += r.base64;
        r.message += "\r\n--=_bench_boundary--\r\n.\r\n";
        return r;
    }();
    return input;
}

// One whole read of the message; false when the attachment did not come out whole.
bool ReadMessage(TStream* source, uintmax_t expectedAttachment)
{
    auto message = NewComponent<TKvMessage>();
    message->SetAttachmentTempDirectory(WorkDirectory().string());
    auto client = NewComponent<TKvMessageClient>();
    auto handler = NewComponent<TKvIOHandlerStream>(source);
    client->SetIOHandler(handler.get());
    client->ReadHeaders(*message, "");
    client->ReadBody(*message, ".");
    handler.reset();
    if (message->MessageParts().Count() != 2)
        return false;
    const auto* attachment = dynamic_cast<const TKvAttachmentFile*>(message->MessageParts()[1]);
    std::error_code error;
    return attachment && fs::file_size(attachment->StoredPath(), error) == expectedAttachment;
}

void DecoderSide(double& decoderSeconds)
{
    const auto start = Clock::now();
    const auto decoder = NewComponent<TKvDecoderMIME>();
    benchmark::DoNotOptimize(decoder->DecodeText(MessageText().base64));
    decoderSeconds += Seconds(start);
}

template <bool FromFile> void ReaderMessage(benchmark::State& state)
{
    const ReaderInput& input = MessageText();
    const fs::path file = WorkDirectory() / "message.eml";
    if (FromFile)
        WriteFile(file, input.message);

    double readerSeconds = 0, decoderSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        TStream* source = FromFile ? static_cast<TStream*>(new TFileStream(file.string(), fmOpenRead))
                                   : static_cast<TStream*>(new TStringStream(input.message));
        const auto readStart = Clock::now();
        if (!ReadMessage(source, 15u << 20)) {
            state.SkipWithError("the message did not come out whole");
            break;
        }
        const double t = Seconds(FromFile ? start : readStart);
        state.SetIterationTime(t);
        readerSeconds += t;
        DecoderSide(decoderSeconds);
    }
    const double bytes = double(input.message.size()) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    if (readerSeconds > 0 && decoderSeconds > 0) {
        const double decoderRate = double(input.base64.size()) * double(state.iterations()) / decoderSeconds;
        state.counters["MB/s"] = bytes / readerSeconds / 1e6;
        state.counters["decoder_MB/s"] = decoderRate / 1e6;
        state.counters["x_decoder"] = bytes / readerSeconds / decoderRate;
    }
}

} // namespace

BENCHMARK(Base64IntoFileStream)->Arg(64 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(ReaderMessage<true>)->Name("ReaderMessage/file")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(ReaderMessage<false>)
    ->Name("ReaderMessage/memory")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
