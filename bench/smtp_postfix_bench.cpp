// What a recipient costs against a real mail server: Debian's Postfix, started by this benchmark
// from a configuration folder of its own (a port of 127.0.0.1 the system picks, STARTTLS with a
// certificate made for the run, AUTH LOGIN through Cyrus SASL and a sasldb2 of one user, every
// letter taken and discarded). One whole session per recipient (connect, EHLO, STARTTLS, EHLO,
// AUTH LOGIN, the envelope, a short letter, QUIT), sent by this engine the way the mailing run
// sends it, and by Python's smtplib with one SSL context for the whole run, in the same run.
//
// At the end the engine's time per recipient is printed as a ratio to smtplib's (medians when
// repeated; target <= 1.5x):
//   smtp_postfix_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//
// Needs root (Postfix's master runs its services as the postfix user) and the Debian packages
// postfix, sasl2-bin and libsasl2-modules; without them it says what is missing and skips. The
// Postfix it starts is its own child: stopped by its PID at the end, its folder removed.
#include "AiosmtpdPeer.h"
#include "PythonRunner.h"
#include "TestCertificates.h"

#include "KvBenchReport.h"
#include "KvSSLIOHandler.h"
#include "message/KvMessage.h"
#include "message/KvText.h"
#include "smtp/KvSMTP.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string PeerScript = std::string(KV_BENCH_DIR) + "/smtp_tls_peer.py";
const char* const PostfixCommand = "/usr/sbin/postfix";
const char* const PostconfCommand = "/usr/sbin/postconf";
const char* const SaslPasswdCommand = "/usr/sbin/saslpasswd2";
const char* const User = "mailer@example.org";
const char* const Password = "bench pass";

// What keeps the benchmark from starting a Postfix here; empty when nothing does.
std::string MissingForPostfix()
{
    if (!kvtest::PythonAvailable())
        return "no /usr/bin/python3";
    for (const char* tool : {PostfixCommand, PostconfCommand})
        if (::access(tool, X_OK) != 0)
            return std::string("no ") + tool + " (Debian package postfix)";
    if (::access(SaslPasswdCommand, X_OK) != 0)
        return std::string("no ") + SaslPasswdCommand + " (Debian package sasl2-bin)";
    if (::geteuid() != 0)
        return "not root: Postfix's master must start as root";
    if (!::getpwnam("postfix"))
        return "no user postfix (Debian package postfix)";
    return {};
}

// Runs a program to its end with 'input' on its standard input; its exit status, -1 when it could
// not run.
int Run(const std::vector<std::string>& args, const std::string& input = {})
{
    int in[2];
    if (::pipe(in) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
        // the program ends on its own; its status tells
    }
    ::close(in[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program's first line of output ("postconf -h name").
std::string FirstLine(const std::string& command)
{
    std::string line;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[1024];
        if (std::fgets(buf, sizeof buf, p))
            line = buf;
        ::pclose(p);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

// A port of 127.0.0.1 that was free a moment ago.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether something answers with an SMTP greeting on the port.
bool Greets(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool greeted = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        greeted = n >= 4 && std::string(buf, 4) == "220 ";
        const char quit[] = "QUIT\r\n";
        if (::send(fd, quit, sizeof quit - 1, MSG_NOSIGNAL) < 0) {
            // closed anyway below
        }
    }
    ::close(fd);
    return greeted;
}

// The running master, for a benchmark that is interrupted: the master lives in a session of its
// own, so the terminal's Ctrl-C does not reach it, and it would go on serving after us (its
// folder stays behind then).
volatile std::sig_atomic_t RunningMaster = 0;

extern "C" void StopMasterAndEnd(int sig)
{
    if (RunningMaster > 0)
        ::kill(pid_t(RunningMaster), SIGTERM);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A Postfix of the benchmark's own: its configuration, queue and SASL database in one temporary
// folder, its master process a child of this one.
class PostfixServer {
public:
    PostfixServer()
    {
        char name[] = "/tmp/korvata-postfix-bench-XXXXXX";
        if (!::mkdtemp(name))
            throw std::runtime_error("no temporary directory");
        dir_ = name;
        try {
            Start();
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~PostfixServer() { Stop(); }
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;

    int Port() const { return port_; }
    const std::string& Dir() const { return dir_; }

private:
    void Start()
    {
        const passwd* pw = ::getpwnam("postfix");
        const uid_t uid = pw->pw_uid;
        const gid_t gid = pw->pw_gid;
        // The services run as the postfix user and must reach the folder.
        ::chmod(dir_.c_str(), 0755);
        const std::string conf = dir_ + "/conf";
        for (const std::string& d : {conf, dir_ + "/queue", dir_ + "/data", conf + "/sasl"})
            std::filesystem::create_directories(d);
        kvtest::WriteServerCertificate(conf + "/cert.pem", conf + "/key.pem");
        port_ = FreePort();

        std::ostringstream main;
        main << "compatibility_level = 3.6\n"
             << "config_directory = " << conf << "\n"
             << "queue_directory = " << dir_ << "/queue\n"
             << "data_directory = " << dir_ << "/data\n"
             << "mail_owner = postfix\n"
             << "myhostname = postfix.example.org\n"
             << "mydomain = example.org\n"
             << "mydestination =\n"
             << "inet_interfaces = 127.0.0.1\n"
             << "inet_protocols = ipv4\n"
             << "mynetworks = 127.0.0.0/8\n"
             // Every letter is taken and thrown away: nothing leaves the machine.
             << "default_transport = discard\n"
             << "local_transport = discard\n"
             << "relay_transport = discard\n"
             << "alias_maps =\n"
             << "alias_database =\n"
             << "biff = no\n"
             << "smtpd_peername_lookup = no\n"
             << "maillog_file = " << dir_ << "/maillog\n"
             << "maillog_file_prefixes = " << dir_ << "\n"
             << "smtpd_tls_cert_file = " << conf << "/cert.pem\n"
             << "smtpd_tls_key_file = " << conf << "/key.pem\n"
             << "smtpd_tls_security_level = may\n"
             << "smtpd_tls_auth_only = yes\n"
             << "smtpd_sasl_auth_enable = yes\n"
             << "smtpd_sasl_type = cyrus\n"
             << "smtpd_sasl_path = smtpd\n"
             << "cyrus_sasl_config_path = " << conf << "/sasl\n"
             << "smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination\n";
        WriteFile(conf + "/main.cf", main.str());
        // Debian's list of services, without the chroot (the folder is not set up for one).
        std::ostringstream master;
        master << "127.0.0.1:" << port_ << " inet n - n - - smtpd\n"
               << "pickup unix n - n 60 1 pickup\n"
               << "cleanup unix n - n - 0 cleanup\n"
               << "qmgr unix n - n 300 1 qmgr\n"
               << "tlsmgr unix - - n 1000? 1 tlsmgr\n"
               << "rewrite unix - - n - - trivial-rewrite\n"
               << "bounce unix - - n - 0 bounce\n"
               << "defer unix - - n - 0 bounce\n"
               << "trace unix - - n - 0 bounce\n"
               << "verify unix - - n - 1 verify\n"
               << "flush unix n - n 1000? 0 flush\n"
               << "proxymap unix - - n - - proxymap\n"
               << "showq unix n - n - - showq\n"
               << "error unix - - n - - error\n"
               << "retry unix - - n - - error\n"
               << "discard unix - - n - - discard\n"
               << "anvil unix - - n - 1 anvil\n"
               << "scache unix - - n - 1 scache\n"
               << "postlog unix-dgram n - n - 1 postlogd\n";
        WriteFile(conf + "/master.cf", master.str());
        WriteFile(conf + "/sasl/smtpd.conf", "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: PLAIN LOGIN\n"
                                             "sasldb_path: " +
                                                 conf + "/sasl/sasldb2\n");
        // The user name carries its realm, as the mailing run's logins do.
        if (Run({SaslPasswdCommand, "-f", conf + "/sasl/sasldb2", "-p", "-c", "-u", "example.org", "mailer"},
                Password) != 0)
            throw std::runtime_error("saslpasswd2 could not make the user");
        for (const std::string& f : {conf + "/sasl/sasldb2", conf + "/key.pem", dir_ + "/data"})
            if (::chown(f.c_str(), uid, gid) != 0)
                throw std::runtime_error("cannot hand " + f + " to the postfix user");
        // "check" makes the queue's folders with their owners and rights.
        if (Run({PostfixCommand, "-c", conf, "check"}) != 0)
            throw std::runtime_error("postfix check failed; see " + dir_ + "/maillog");

        const std::string daemons = FirstLine(std::string(PostconfCommand) + " -d -h daemon_directory");
        const std::string masterPath = (daemons.empty() ? std::string("/usr/lib/postfix/sbin") : daemons) + "/master";
        masterPid_ = ::fork();
        if (masterPid_ < 0)
            throw std::runtime_error("cannot start Postfix's master");
        if (masterPid_ == 0) {
            // A session of its own: the master's stop takes its services with it, never us.
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execl(masterPath.c_str(), masterPath.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        RunningMaster = masterPid_;
        for (const int sig : {SIGINT, SIGTERM, SIGHUP})
            std::signal(sig, StopMasterAndEnd);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Greets(port_)) {
            int status = 0;
            if (::waitpid(masterPid_, &status, WNOHANG) == masterPid_) {
                masterPid_ = -1;
                RunningMaster = 0;
                throw std::runtime_error("Postfix's master ended at its start; see " + dir_ + "/maillog");
            }
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("Postfix did not answer on its port; see " + dir_ + "/maillog");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void Stop()
    {
        if (masterPid_ > 0) {
            // The master stops its services on SIGTERM; a master that lingers is killed with
            // its whole session.
            ::kill(masterPid_, SIGTERM);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int status = 0;
            bool ended = false;
            while (!ended && std::chrono::steady_clock::now() < until) {
                const pid_t r = ::waitpid(masterPid_, &status, WNOHANG);
                ended = r == masterPid_ || (r < 0 && errno != EINTR);
                if (!ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!ended) {
                ::kill(-masterPid_, SIGKILL);
                ::waitpid(masterPid_, &status, 0);
            }
            masterPid_ = -1;
            RunningMaster = 0;
        }
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
    int port_ = 0;
    pid_t masterPid_ = -1;
};

// The server and the smtplib client, started once for the whole run.
class Peers {
public:
    static Peers& Get()
    {
        static Peers peers;
        return peers;
    }
    ~Peers() { client_.reset(); }

    int Port() const { return server_.Port(); }
    const std::string& CAFile() const { return kvtest::ScriptCertificates::Get().CAFile(); }

    // smtplib delivers the letter once; its real and CPU seconds.
    std::pair<double, double> Smtplib()
    {
        client_->WriteLine("starttls " + std::to_string(Port()) + " 1");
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
        client_ = std::make_unique<kvtest::PythonProcess>(
            std::vector<std::string>{PeerScript, "client", "--cafile", CAFile()});
    }

    PostfixServer server_;
    std::unique_ptr<kvtest::PythonProcess> client_;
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
    message.From().SetAddress(User);
    smtp.OpenConnection();
    smtp.SendMail(message);
    smtp.DropConnection();
    message.ResetMessage();
}

void BM_EnginePostfixRecipient(benchmark::State& state)
{
    Peers& peers = Peers::Get();
    auto message = NewComponent<TKvMessage>();
    message->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
    auto smtp = NewComponent<TKvSMTP>();
    auto* ssl = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(*smtp);
    ssl->ExtraCAFile = peers.CAFile();
    smtp->SetIOHandler(ssl);
    smtp->SetUseTLS(utUseRequireTLS);
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(peers.Port());
    smtp->SetConnectTimeout(30000);
    smtp->SetReadTimeout(30000);
    smtp->HeloName = "bench.example.org";
    smtp->AuthType = atDefault;
    smtp->Username = User;
    smtp->Password = Password;
    for (auto _ : state)
        DeliverOne(*smtp, *message);
}
BENCHMARK(BM_EnginePostfixRecipient)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// smtplib measures itself; its CPU time is its own process's, as a counter in milliseconds.
void BM_SmtplibPostfixRecipient(benchmark::State& state)
{
    Peers& peers = Peers::Get();
    double cpu = 0;
    for (auto _ : state) {
        const auto [real, used] = peers.Smtplib();
        state.SetIterationTime(real);
        cpu += used;
    }
    if (state.iterations() > 0)
        state.counters["client_cpu_ms"] = 1000 * cpu / double(state.iterations());
}
BENCHMARK(BM_SmtplibPostfixRecipient)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (const std::string missing = MissingForPostfix(); !missing.empty()) {
        std::printf("smtp_postfix_bench skipped: %s\n", missing.c_str());
        return 0;
    }
    kvbench::RatioReporter reporter;
    try {
        Peers::Get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "smtp_postfix_bench: %s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto engine = reporter.Time("BM_EnginePostfixRecipient/process_time/real_time");
    const auto smtplib = reporter.Time("BM_SmtplibPostfixRecipient/manual_time");
    const double smtplibCpu = smtplib.counters.count("client_cpu_ms") ? smtplib.counters.at("client_cpu_ms") : 0;
    if (engine.real > 0 && smtplib.real > 0 && smtplibCpu > 0)
        std::printf("\nA recipient against Postfix (STARTTLS, AUTH LOGIN, one letter), this engine vs smtplib with one "
                    "SSL context (target <= 1.5x):\n  engine %6.2f ms (CPU %6.2f ms), smtplib %6.2f ms (CPU %6.2f ms): "
                    "%.2fx real, %.2fx CPU\n",
                    engine.real * 1e3, engine.cpu * 1e3, smtplib.real * 1e3, smtplibCpu, engine.real / smtplib.real,
                    engine.cpu * 1e3 / smtplibCpu);
    benchmark::Shutdown();
    return 0;
}
