// What a recipient costs over TLS: one SMTP session with a login and a short letter (connect,
// EHLO, STARTTLS and EHLO again, or TLS from the first byte, AUTH LOGIN, the envelope, the letter,
// QUIT) to a lean Python sink in another process (bench/smtp_tls_peer.py), sent by this engine
// the way the mailing run sends it (one TLS handler kept for every session, the certificate
// checked against the system's trust store and the test CA), and by Python's smtplib with one
// SSL context for the whole run, a well-made client, against the same sink in the same run. A
// third case switches with STARTTLS to a sink that leaves Nagle's algorithm on, as Postfix does:
// there a client that delays its acknowledgements waits for each reply the server writes right
// after something else (the EHLO reply after the session tickets). smtplib waits there too, for
// its own reasons, so that line is read against the engine's plain STARTTLS line as well.
//
// BM_EngineLetter10MB sends a letter of about 10.4 MB (a 7.6 MB attachment) over STARTTLS to
// the same sink: what the engine's sending of a large body costs over TLS, in real time and in the
// CPU time of the client's process, to be read against an earlier build's figure.
//
// At the end the engine's time per recipient is printed as a ratio to smtplib's (medians when
// repeated; target <= 1.5x), real time and CPU time of the client's process:
//   smtp_tls_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include "AiosmtpdPeer.h"
#include "PythonRunner.h"
#include "TestCertificates.h"

#include "KvBenchReport.h"
#include "KvBenchSink.h"
#include "KvSSLIOHandler.h"
#include "message/KvMessage.h"
#include "message/KvText.h"
#include "smtp/KvSMTP.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

const std::string PeerScript = std::string(KV_BENCH_DIR) + "/smtp_tls_peer.py";

enum Mode { kStartTLS = 0, kImplicitTLS = 1, kStartTLSNagle = 2 };

// The sink and the smtplib client, started once for the whole run, and their certificate files.
class Peers {
public:
    static Peers& Get()
    {
        static Peers peers;
        return peers;
    }
    ~Peers()
    {
        client_.reset();
        sink_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    int Port(Mode mode) const
    {
        return mode == kImplicitTLS ? implicitPort_ : mode == kStartTLSNagle ? naglePort_ : startTLSPort_;
    }
    const std::string& CAFile() const { return kvtest::ScriptCertificates::Get().CAFile(); }

    // smtplib delivers the letter 'count' times; its real and CPU seconds for them all.
    std::pair<double, double> Smtplib(Mode mode, int count)
    {
        client_->WriteLine(std::string(mode == kImplicitTLS ? "implicit " : "starttls ") + std::to_string(Port(mode)) +
                           " " + std::to_string(count));
        std::string line;
        if (!client_->ReadLine(line, 600000))
            throw std::runtime_error("the smtplib client gave no answer");
        double real = 0, cpu = 0;
        std::istringstream(line) >> real >> cpu;
        return {real, cpu};
    }

private:
    Peers()
    {
        char name[] = "/tmp/korvata-tls-bench-XXXXXX";
        if (!::mkdtemp(name))
            throw std::runtime_error("no temporary directory");
        dir_ = name;
        kvtest::WriteServerCertificate(dir_ + "/cert.pem", dir_ + "/key.pem");
        sink_ = std::make_unique<kvtest::PythonProcess>(
            std::vector<std::string>{PeerScript, "sink", "--cert", dir_ + "/cert.pem", "--key", dir_ + "/key.pem"});
        std::string line;
        if (!sink_->ReadLine(line, 30000) || line.rfind("PORTS ", 0) != 0)
            throw std::runtime_error("the sink did not come up: " + line);
        std::istringstream(line.substr(6)) >> startTLSPort_ >> implicitPort_ >> naglePort_;
        client_ = std::make_unique<kvtest::PythonProcess>(
            std::vector<std::string>{PeerScript, "client", "--cafile", CAFile()});
    }

    std::string dir_;
    std::unique_ptr<kvtest::PythonProcess> sink_;
    std::unique_ptr<kvtest::PythonProcess> client_;
    int startTLSPort_ = 0;
    int implicitPort_ = 0;
    int naglePort_ = 0;
};

// One recipient as the mailing run sends it: the message filled, connect, send, QUIT, emptied.
void DeliverOne(TKvSMTP& smtp, TKvMessage& message)
{
    message.SetContentType("multipart/mixed");
    message.SetCharSet("windows-1251");
    message.SetSubject("report");
    TStringList lines{"The report is attached."};
    TKvText* text = TKvText::Create(message.MessageParts(), &lines);
    text->SetContentType("text/plain");
    text->SetCharSet("windows-1251");
    message.Recipients().Add()->SetAddress("reader@example.net");
    message.From().SetAddress("mailer@example.org");
    smtp.OpenConnection();
    smtp.SendMail(message);
    smtp.DropConnection();
    message.ResetMessage();
}

// The engine's SMTP component as the mailing run sets it up for the sink, over TLS.
std::unique_ptr<TKvSMTP> NewTLSClient(Mode mode)
{
    Peers& peers = Peers::Get();
    auto smtp = NewComponent<TKvSMTP>();
    auto* ssl = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(*smtp);
    ssl->ExtraCAFile = peers.CAFile();
    smtp->SetIOHandler(ssl);
    smtp->ImplicitTLSPort = peers.Port(kImplicitTLS);
    smtp->SetUseTLS(mode == kImplicitTLS ? utUseImplicitTLS : utUseExplicitTLS);
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(peers.Port(mode));
    smtp->SetConnectTimeout(30000);
    smtp->SetReadTimeout(30000);
    smtp->HeloName = "bench.example.org";
    smtp->AuthType = atDefault;
    smtp->Username = "mailer@example.org";
    smtp->Password = "bench pass";
    return smtp;
}

void BM_EngineRecipient(benchmark::State& state)
{
    const auto mode = Mode(state.range(0));
    auto message = kvbench::NewLetterMessage();
    auto smtp = NewTLSClient(mode);
    for (auto _ : state)
        DeliverOne(*smtp, *message);
}
BENCHMARK(BM_EngineRecipient)
    ->ArgName("mode")
    ->Arg(kStartTLS)
    ->Arg(kImplicitTLS)
    ->Arg(kStartTLSNagle)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_EngineLetter10MB(benchmark::State& state)
{
    const kvbench::RandomFile file(7600000);
    if (file.Path().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    auto message = kvbench::NewLetterMessage();
    auto smtp = NewTLSClient(kStartTLS);
    for (auto _ : state)
        kvbench::DeliverLetter(*smtp, *message, file.Path());
}
BENCHMARK(BM_EngineLetter10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// smtplib measures itself; its CPU time is its own process's, as a counter in milliseconds.
void BM_SmtplibRecipient(benchmark::State& state)
{
    const auto mode = Mode(state.range(0));
    Peers& peers = Peers::Get();
    double cpu = 0;
    for (auto _ : state) {
        const auto [real, used] = peers.Smtplib(mode, 1);
        state.SetIterationTime(real);
        cpu += used;
    }
    if (state.iterations() > 0)
        state.counters["client_cpu_ms"] = 1000 * cpu / double(state.iterations());
}
BENCHMARK(BM_SmtplibRecipient)
    ->ArgName("mode")
    ->Arg(kStartTLS)
    ->Arg(kImplicitTLS)
    ->Arg(kStartTLSNagle)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!kvtest::PythonAvailable()) {
        std::fprintf(stderr, "smtp_tls_bench needs /usr/bin/python3\n");
        return 1;
    }
    kvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nA recipient over TLS, this engine vs smtplib with one SSL context (target <= 1.5x):\n");
    for (const Mode mode : {kStartTLS, kImplicitTLS, kStartTLSNagle}) {
        const std::string arg = "/mode:" + std::to_string(int(mode));
        const auto engine = reporter.Time("BM_EngineRecipient" + arg + "/process_time/real_time");
        const auto smtplib = reporter.Time("BM_SmtplibRecipient" + arg + "/manual_time");
        const double smtplibCpu = smtplib.counters.count("client_cpu_ms") ? smtplib.counters.at("client_cpu_ms") : 0;
        if (engine.real <= 0 || smtplib.real <= 0 || smtplibCpu <= 0)
            continue;
        std::printf("  %-22s engine %6.2f ms (CPU %6.2f ms), smtplib %6.2f ms (CPU %6.2f ms): %.2fx real, %.2fx CPU\n",
                    mode == kImplicitTLS     ? "TLS from the first byte"
                    : mode == kStartTLSNagle ? "STARTTLS, Nagle server"
                                             : "STARTTLS",
                    engine.real * 1e3, engine.cpu * 1e3, smtplib.real * 1e3, smtplibCpu, engine.real / smtplib.real,
                    engine.cpu * 1e3 / smtplibCpu);
    }
    benchmark::Shutdown();
    return 0;
}
