// A real SMTP server for delivery tests: Debian's aiosmtpd, run by /usr/bin/python3 on
// 127.0.0.1 with a port the system picks, STARTTLS (or TLS from the first byte) and AUTH LOGIN
// required, with the test CA's server certificate. Every message it accepts is stored as a file; a second script reads
// such a file with Python's email package.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "TestTime.h"

namespace kvtest {

class AiosmtpdPeer {
public:
    // Whether /usr/bin/python3 with aiosmtpd is there; 'why' tells what is missing.
    static bool Available(std::string& why);

    enum class Mode {
        StartTLS, // plain connect, STARTTLS required before AUTH and MAIL
        Implicit, // TLS from the first byte (what port 465 speaks)
    };

    // Starts the server and waits (bounded) until it listens; raises std::runtime_error when it
    // does not come up.
    AiosmtpdPeer(const std::string& user, const std::string& password, Mode mode = Mode::StartTLS);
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
    // The envelope the server took for a stored message: "MAIL <from>", then "RCPT <to>" lines.
    static std::string Envelope(const std::string& path);

private:
    std::string dir_;
    pid_t pid_ = -1;
    int toServer_ = -1;
    int port_ = 0;
};

} // namespace kvtest
