#include "AiosmtpdPeer.h"
#include "TestFiles.h"
#include "TestTime.h"

#include "PythonRunner.h"
#include "TestCertificates.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kvtest {

namespace {

const char* const Python = "/usr/bin/python3";

void WritePem(const std::string& path, bool key)
{
    SSL_CTX* ctx = ScriptCertificates::Get().ServerContext();
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    int ok = key ? PEM_write_PrivateKey(f, SSL_CTX_get0_privatekey(ctx), nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_X509(f, SSL_CTX_get0_certificate(ctx));
    std::fclose(f);
    if (ok != 1)
        throw std::runtime_error("cannot write " + path);
}

std::string FromHex(const std::string& hex)
{
    if (hex == "-")
        return {};
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

bool AiosmtpdPeer::Available(std::string& why)
{
    if (::access(Python, X_OK) != 0) {
        why = "no /usr/bin/python3";
        return false;
    }
    std::string ignored;
    if (RunPython({"-c", "import aiosmtpd.smtp"}, ignored, 30000) != 0) {
        why = "no aiosmtpd for /usr/bin/python3 (Debian package python3-aiosmtpd)";
        return false;
    }
    return true;
}

AiosmtpdPeer::AiosmtpdPeer(const std::string& user, const std::string& password, Mode mode)
{
    std::string name = kvtest::TempRoot() + "/korvata-aiosmtpd-XXXXXX";
    if (!::mkdtemp(name.data()))
        throw std::runtime_error("cannot make the peer's directory");
    dir_ = name;
    WritePem(dir_ + "/cert.pem", false);
    WritePem(dir_ + "/key.pem", true);

    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        throw std::runtime_error("cannot make pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv = {Python,       SupportScriptPath("AiosmtpdPeer.py"),
                                     "--cert",     dir_ + "/cert.pem",
                                     "--key",      dir_ + "/key.pem",
                                     "--out",      dir_,
                                     "--user",     user,
                                     "--password", password,
                                     "--mode",     mode == Mode::Implicit ? "implicit" : "starttls"};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, Python, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    ::fcntl(toServer_, F_SETFD, FD_CLOEXEC);
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start aiosmtpd");
    }

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PatientMs);
    while (line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        char c[256];
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            break;
        ssize_t n = ::read(out[0], c, sizeof c);
        if (n <= 0)
            break;
        line.append(c, size_t(n));
    }
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
        this->~AiosmtpdPeer();
        throw std::runtime_error("aiosmtpd did not come up: " + line);
    }
    port_ = std::atoi(line.c_str() + 5);
}

AiosmtpdPeer::~AiosmtpdPeer()
{
    if (toServer_ >= 0) {
        ::close(toServer_);
        toServer_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        bool reaped = false;
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!reaped)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!dir_.empty() && !std::getenv("KORVATA_KEEP_PEER_FILES")) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

std::string AiosmtpdPeer::WaitForMessage(int n, int timeoutMs) const
{
    const std::string path = dir_ + "/message-" + std::to_string(n) + ".eml";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            return path;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

std::string AiosmtpdPeer::Envelope(const std::string& path)
{
    std::string text;
    if (std::FILE* f = std::fopen((path + ".envelope").c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

AiosmtpdPeer::ParsedMessage AiosmtpdPeer::Parse(const std::string& path)
{
    ParsedMessage m;
    std::string out;
    int rc = RunPython({SupportScriptPath("AiosmtpdPeerCheck.py"), path}, out, 30000);
    if (rc != 0) {
        m.error = "the check script failed (" + std::to_string(rc) + "): " + out;
        return m;
    }
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
        if (key == "subject") {
            m.subject = FromHex(rest);
        } else if (key == "from") {
            m.from = FromHex(rest);
        } else if (key == "mailer") {
            m.mailer = FromHex(rest);
        } else if (key == "text") {
            m.text = FromHex(rest);
        } else if (key == "file") {
            size_t sp2 = rest.find(' ');
            m.files.push_back({FromHex(rest.substr(0, sp2)), FromHex(rest.substr(sp2 + 1))});
        } else if (key == "defect") {
            m.defects.push_back(rest);
        }
    }
    return m;
}

} // namespace kvtest
