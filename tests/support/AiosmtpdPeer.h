// A real SMTP server for delivery tests: Debian's aiosmtpd, run by /usr/bin/python3 on
// 127.0.0.1 with a port the system picks, STARTTLS (or TLS from the first byte) and a login
// required, with the test CA's server certificate, or plain without a login. Every message it accepts is stored as a
// file; a second script reads such a file with Python's email package.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TestTime.h"

namespace kvtest {

class PythonProcess;

// The test CA's server certificate and its key (ScriptCertificates::Get()) as PEM files, for a
// server in another process.
void WriteServerCertificate(const std::string& certPath, const std::string& keyPath);

class AiosmtpdPeer {
public:
    // Whether /usr/bin/python3 with aiosmtpd is there; 'why' tells what is missing.
    static bool Available(std::string& why);

    enum class Mode {
        StartTLS, // plain connect, STARTTLS required before AUTH and MAIL
        Implicit, // TLS from the first byte (what port 465 speaks)
        Plain,    // no TLS and no login, as a local relay takes mail
    };

    struct Options {
        Mode mode = Mode::StartTLS;
        // The login mechanisms offered once the channel is encrypted (aiosmtpd has LOGIN and
        // PLAIN); none: no AUTH line at all. Only LOGIN logs in.
        std::vector<std::string> mechanisms = {"LOGIN"};
        // The limit announced with SIZE (and enforced); 0: no SIZE.
        long long sizeLimit = 33554432;
    };

    // Starts the server and waits (bounded) until it listens; raises std::runtime_error when it
    // does not come up.
    AiosmtpdPeer(const std::string& user, const std::string& password, const Options& options);
    AiosmtpdPeer(const std::string& user, const std::string& password, Mode mode = Mode::StartTLS)
        : AiosmtpdPeer(user, password, Options{.mode = mode})
    {
    }
    // Closes the server's input (it stops then) and reaps it; kills it when it lingers.
    ~AiosmtpdPeer();
    AiosmtpdPeer(const AiosmtpdPeer&) = delete;
    AiosmtpdPeer& operator=(const AiosmtpdPeer&) = delete;

    int Port() const { return port_; }
    // The path of the n-th stored message (from 1), waiting at most timeoutMs; "" when none came.
    std::string WaitForMessage(int n, int timeoutMs = PatientMs) const;

    // What the email package reads from a stored message.
    struct ParsedMessage {
        std::string subject; // UTF-8
        std::string from;    // UTF-8, display name and address
        std::string mailer;  // the X-Mailer header
        std::string text;    // UTF-8, the first text part
        struct File {
            std::string name; // UTF-8
            std::string bytes;
        };
        std::vector<File> files;
        std::vector<std::string> defects;
        std::string error; // the check script's failure, when it failed
    };
    static ParsedMessage Parse(const std::string& path);
    // The envelope the server took for a stored message: "MAIL <from>" with the MAIL parameters
    // after blanks ("MAIL a@b.c SIZE=1234"), then "RCPT <to>" lines.
    static std::string Envelope(const std::string& path);
    // Every command line the server received so far, each followed by LF (the answers of a login
    // to its questions are not commands and are not there).
    std::string Commands() const;

private:
    std::string dir_;
    std::unique_ptr<PythonProcess> server_;
    int port_ = 0;
};

} // namespace kvtest
