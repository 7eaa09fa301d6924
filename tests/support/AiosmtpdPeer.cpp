/*
 * Starts an aiosmtpd SMTP server as a Python child process in a new temporary folder, gives it the
 * test CA's server certificate and key as PEM files, and takes its port from the first line it
 * prints. The server's files go into that folder: numbered messages, an envelope beside each, and
 * a command log. WaitForMessage polls for a message file, Envelope and Commands read the side
 * files whole, and Parse runs a second script on a message and decodes its hex-encoded key lines.
 * A failed construction removes the child and the folder; the destructor does the same unless
 * KORVATA_KEEP_PEER_FILES is set.
 */
#include "AiosmtpdPeer.h"

#include "PythonRunner.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "TestTime.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace kvtest {

namespace {

// Available checks that this path is executable before it probes for the package.
const char* const Python = "/usr/bin/python3";

// Writes one PEM file from the shared server context, the private key when key is true and the
// certificate otherwise; the file is closed before the result is checked, so a failed write throws
// without leaving a handle open.
void WritePem(const std::string& path, bool key)
{
    SSL_CTX* ctx = ScriptCertificates::Get().ServerContext();
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    // The PEM writers return 1 on success; the key goes out unencrypted (no cipher, no
    // passphrase), so the other process can load it without a prompt.
    int ok = key ? PEM_write_PrivateKey(f, SSL_CTX_get0_privatekey(ctx), nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_X509(f, SSL_CTX_get0_certificate(ctx));
    std::fclose(f);
    if (ok != 1)
        throw std::runtime_error("cannot write " + path);
}

// Two hex digits make one byte, e.g. "4869" gives "Hi"; "-" stands for an empty value, and the
// loop bound drops an odd trailing digit.
std::string FromHex(const std::string& hex)
{
    if (hex == "-")
        return {};
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A file that cannot be opened reads as an empty string instead of failing.
std::string ReadWhole(const std::string& path)
{
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

} // namespace

void WriteServerCertificate(const std::string& certPath, const std::string& keyPath)
{
    WritePem(certPath, false);
    WritePem(keyPath, true);
}

bool AiosmtpdPeer::Available(std::string& why)
{
    if (::access(Python, X_OK) != 0) {
        why = "no /usr/bin/python3";
        return false;
    }
    std::string ignored;
    // Importing the module shows whether the package is installed; only the exit code counts and
    // the output is dropped.
    if (RunPython({"-c", "import aiosmtpd.smtp"}, ignored, PatientMs) != 0) {
        why = "no aiosmtpd for /usr/bin/python3 (Debian package python3-aiosmtpd)";
        return false;
    }
    return true;
}

AiosmtpdPeer::AiosmtpdPeer(const std::string& user, const std::string& password, const Options& options)
{
    // mkdtemp fills in the XXXXXX in place, so afterwards name holds the folder it made.
    std::string name = TempRoot() + "/korvata-aiosmtpd-XXXXXX";
    if (!::mkdtemp(name.data()))
        throw std::runtime_error("cannot make the peer's directory");
    dir_ = name;
    std::string mechanisms;
    // Joins the names with commas, e.g. {"LOGIN", "PLAIN"} gives "LOGIN,PLAIN"; an empty list
    // gives an empty argument.
    for (const std::string& m : options.mechanisms)
        mechanisms += (mechanisms.empty() ? "" : ",") + m;
    try {
        WriteServerCertificate(dir_ + "/cert.pem", dir_ + "/key.pem");
        server_ = std::make_unique<PythonProcess>(
            std::vector<std::string>{SupportScriptPath("AiosmtpdPeer.py"), "--cert", dir_ + "/cert.pem", "--key",
                                     dir_ + "/key.pem", "--out", dir_, "--user", user, "--password", password, "--mode",
                                     options.mode == Mode::Implicit ? "implicit"
                                     : options.mode == Mode::Plain  ? "plain"
                                                                    : "starttls",
                                     "--mechanisms", mechanisms, "--size-limit", std::to_string(options.sizeLimit)});
        std::string line;
        // The first line must start with "PORT "; rfind at 0 is a prefix test, and atoi after the
        // five characters turns "PORT 40123" into 40123.
        if (!server_->ReadLine(line, PatientMs) || line.rfind("PORT ", 0) != 0)
            throw std::runtime_error("aiosmtpd did not come up: " + line);
        port_ = std::atoi(line.c_str() + 5);
    } catch (...) {
        // The members go with the failed construction; the server and its folder go here.
        server_.reset();
        // The error_code overload keeps cleanup from throwing, so the original exception is the
        // one rethrown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw;
    }
}

AiosmtpdPeer::~AiosmtpdPeer()
{
    // Its input closes: the server stops, and is reaped (or killed when it lingers).
    server_.reset();
    // The server is gone before its folder is removed, so nothing writes into it while it is
    // deleted.
    if (!dir_.empty() && !std::getenv("KORVATA_KEEP_PEER_FILES")) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

// Looks for message-n.eml (n = 2 gives message-2.eml) every 20 ms until the deadline; only
// existence is checked.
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

// path is a message path as WaitForMessage returns it; the envelope sits beside it with
// ".envelope" appended.
std::string AiosmtpdPeer::Envelope(const std::string& path)
{
    return ReadWhole(path + ".envelope");
}

std::string AiosmtpdPeer::Commands() const
{
    return ReadWhole(dir_ + "/commands.log");
}

// A nonzero exit fills only error, with the script's output. Otherwise each line is a key, a blank
// and a hex value; unknown keys are skipped, and defects are kept as the script wrote them.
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
            // A file line holds the hex name and the hex bytes, separated by a blank.
            size_t sp2 = rest.find(' ');
            m.files.push_back({FromHex(rest.substr(0, sp2)), FromHex(rest.substr(sp2 + 1))});
        } else if (key == "defect") {
            m.defects.push_back(rest);
        }
    }
    return m;
}

} // namespace kvtest
