// The session trace (KORVATA_TRACE): the lines of a log-in never reach it, whatever the packets
// look like, and the file is readable by its owner alone. The trace file is opened once per
// process at its first use, so each traced run happens in a child process of its own.
#include "KvSSLIOHandler.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "smtp/KvSMTP.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kUser = "user@b.c";
const char* const kPassword = "s3cret pass";
const std::string kSaslResponse = std::string("\0sasl-user\0sasl-pass", 20);

// A mechanism with a response that holds its credentials, as PLAIN's does.
class PlainLike : public TKvSASL {
public:
    KV_CLASS_NAME(PlainLike)
    using TKvSASL::TKvSASL;
    std::string MechanismName() const override { return "X-PLAIN"; }
    std::string StartExchange(const std::string&) override { return kSaslResponse; }
};

std::string StartTLSPrelude()
{
    return "S: 220 hi\nC: EHLO client.example.org\nS: 250-hi\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go ahead\ntls\n"
           "C: EHLO client.example.org\nS: 250-hi\n";
}

// Two log-ins over STARTTLS: AUTH LOGIN whose two challenges come in one packet (the password
// then answers a challenge that was read before the user name went out), and a SASL exchange.
void RunTracedLogIns()
{
    std::vector<std::string> scripts = {
        StartTLSPrelude() +
            "S: 250 AUTH LOGIN\nC: AUTH LOGIN\nS: 334 b64(Username:)\nS: 334 b64(Password:)\n"
            "C: b64(" +
            kUser + ")\nC: b64(" + kPassword + ")\nS: 235 2.7.0 ok\nC: QUIT\nS: 221 bye\nwait close\n",
        StartTLSPrelude() + "S: 250 AUTH X-PLAIN\nC: AUTH X-PLAIN\nS: 334\nC: " + kvtest::Base64(kSaslResponse) +
            "\nS: 235 2.7.0 ok\nC: QUIT\nS: 221 bye\nwait close\n",
    };
    auto mechanism = NewComponent<PlainLike>();
    for (size_t i = 0; i < scripts.size(); ++i) {
        kvtest::ScriptedServer server(kvtest::Transcript::Parse(scripts[i], "traced"),
                                      kvtest::ScriptCertificates::Get().ServerContext());
        auto smtp = NewComponent<TKvSMTP>();
        kvtest::UseTrustingTLSHandler(*smtp);
        smtp->SetUseTLS(utUseExplicitTLS);
        smtp->SetHost("127.0.0.1");
        smtp->SetPort(server.Port());
        smtp->SetReadTimeout(kvtest::PatientMs);
        smtp->HeloName = "client.example.org";
        smtp->Username = kUser;
        smtp->Password = kPassword;
        if (i == 1) {
            smtp->AuthType = atSASL;
            smtp->SASLMechanisms().Add()->SetSASL(mechanism.get());
        }
        smtp->OpenConnection();
        if (!smtp->LogIn()) {
            std::fprintf(stderr, "log-in %zu failed\n", i);
            std::exit(2);
        }
        smtp->DropConnection();
        for (const auto& d : server.Finish()) {
            std::fprintf(stderr, "%s\n", d.c_str());
            std::exit(3);
        }
    }
}

} // namespace

TEST(SessionTrace, LogInLinesNeverReachTheTraceAndTheFileIsTheOwners)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again from the start: the file's name comes through the
    // environment so that both sides agree on it.
    const char* dirVar = "KVTEST_TRACE_DIR";
    if (!std::getenv(dirVar)) {
        std::string dirName = kvtest::TempRoot() + "/korvata-trace-XXXXXX";
        ASSERT_NE(::mkdtemp(dirName.data()), nullptr);
        ::setenv(dirVar, dirName.c_str(), 1);
    }
    const std::string dir = std::getenv(dirVar);
    const std::string path = dir + "/session.trace";

    EXPECT_EXIT(
        {
            // Whatever the umask, the trace is the user's alone.
            ::umask(0);
            ::setenv("KORVATA_TRACE", path.c_str(), 1);
            RunTracedLogIns();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << "no trace written";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string trace = kvtest::ReadFileBytes(path);
    for (const std::string& secret : {std::string(kUser), std::string(kPassword), kvtest::Base64(kUser),
                                      kvtest::Base64(kPassword), kvtest::Base64(kSaslResponse)})
        EXPECT_EQ(trace.find(secret), std::string::npos) << "\"" << secret << "\" in the trace:\n" << trace;
    // The exchange itself stays readable: the commands, the challenges and the outcome.
    for (const char* line : {"C: AUTH LOGIN\n", "S: 334 VXNlcm5hbWU6\n", "S: 334 UGFzc3dvcmQ6\n", "C: AUTH X-PLAIN\n",
                             "S: 235 2.7.0 ok\n", "C: QUIT\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << " missing from:\n" << trace;
    size_t hidden = 0;
    for (size_t p = 0; (p = trace.find("C: <credentials hidden>\n", p)) != std::string::npos; ++p)
        ++hidden;
    EXPECT_EQ(hidden, 3u) << trace;

    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    ::unsetenv(dirVar);
}
