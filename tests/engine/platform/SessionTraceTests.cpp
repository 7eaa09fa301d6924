// The session trace (KORVATA_TRACE): the lines of a log-in never reach it, whatever the packets
// look like; a password the server repeats is masked; what a hostile server sends is traced in
// escapes that read back byte for byte; and the file is the user's own. The trace file is opened
// once per process at its first use, so each traced run happens in a child process of its own.
#include "KvSSLIOHandler.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "smtp/KvSMTP.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>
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
        // This server repeats the response, decoded, in its reply.
        StartTLSPrelude() + "S: 250 AUTH X-PLAIN\nC: AUTH X-PLAIN\nS: 334\nC: " + kvtest::Base64(kSaslResponse) +
            "\nS= 235 2.7.0 ok \\x00sasl-user\\x00sasl-pass\\r\\n\nC: QUIT\nS: 221 bye\nwait close\n",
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
    for (const std::string& secret :
         {std::string(kUser), std::string(kPassword), kvtest::Base64(kUser), kvtest::Base64(kPassword),
          std::string("sasl-pass"), kvtest::Base64(kSaslResponse)})
        EXPECT_EQ(trace.find(secret), std::string::npos) << "\"" << secret << "\" in the trace:\n" << trace;
    // The exchange itself stays readable: the commands, the challenges and the outcome.
    for (const char* line : {"C: AUTH LOGIN\n", "S: 334 VXNlcm5hbWU6\n", "S: 334 UGFzc3dvcmQ6\n", "C: AUTH X-PLAIN\n",
                             "S: 235 2.7.0 ok\n", "S: 235 2.7.0 ok ***\n", "C: QUIT\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << " missing from:\n" << trace;
    size_t hidden = 0;
    for (size_t p = 0; (p = trace.find("C: <credentials hidden>\n", p)) != std::string::npos; ++p)
        ++hidden;
    EXPECT_EQ(hidden, 3u) << trace;

    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    ::unsetenv(dirVar);
}

namespace {

// The folder of one traced test, shared by the test and its children through the environment;
// made by the parent, which alone sees no such variable yet.
std::string TraceFolder(const char* dirVar, bool& parent)
{
    parent = std::getenv(dirVar) == nullptr;
    if (parent) {
        std::string dirName = kvtest::TempRoot() + "/korvata-trace-XXXXXX";
        if (!::mkdtemp(dirName.data()))
            return {};
        ::setenv(dirVar, dirName.c_str(), 1);
    }
    return std::getenv(dirVar);
}

// Every byte of a trace line is printable but for the line end (a TAB may stand as it came).
bool OnlyPrintable(const std::string& trace)
{
    for (const char ch : trace) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c == 0x98)
            return false;
    }
    return true;
}

std::vector<std::string> SentByServer(const kvtest::Transcript& t)
{
    std::vector<std::string> lines;
    for (const auto& step : t.steps)
        if (step.kind == kvtest::TranscriptStep::Send)
            lines.push_back(step.bytes);
    return lines;
}

// In a child of the test: a log-in over STARTTLS to the scripted server, traced into the path,
// that the server refuses with 535. Exits 0 when all went as scripted.
[[noreturn]] void LogInToARefusal(const std::string& script, const char* name, const std::string& path,
                                  const std::string& password)
{
    kvtest::ScriptedServer server(kvtest::Transcript::Parse(script, name),
                                  kvtest::ScriptCertificates::Get().ServerContext());
    ::setenv("KORVATA_TRACE", path.c_str(), 1);
    auto smtp = NewComponent<TKvSMTP>();
    kvtest::UseTrustingTLSHandler(*smtp);
    smtp->SetUseTLS(utUseExplicitTLS);
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(server.Port());
    smtp->SetReadTimeout(kvtest::PatientMs);
    smtp->HeloName = "client.example.org";
    smtp->Username = kUser;
    smtp->Password = password;
    smtp->OpenConnection();
    try {
        smtp->LogIn();
        std::exit(2);
    } catch (const EKvSMTPReplyError& e) {
        if (e.ReplyCode != 535)
            std::exit(3);
    }
    smtp->DropConnection();
    for (const auto& d : server.Finish()) {
        std::fprintf(stderr, "%s\n", d.c_str());
        std::exit(4);
    }
    std::exit(0);
}

} // namespace

// A server made to be hostile: terminal escapes in its capabilities, a NUL, and a refusal that
// repeats the password in clear and in Base64.
TEST(SessionTrace, HostileRepliesReadBackExactlyAndARepeatedPasswordIsMasked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool parent = false;
    const std::string dir = TraceFolder("KVTEST_HOSTILE_TRACE_DIR", parent);
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/session.trace";
    const std::string script = "S: 220 hi\nC: EHLO client.example.org\nS= 250-hi \\x1B]0;owned\\x07\\r\\n\n"
                               "S= 250-clear \\x1B[2J\\x1B[31m\\x7F\\r\\n\nS: 250-back\\slash\nS: 250 STARTTLS\n"
                               "C: STARTTLS\nS: 220 go ahead\ntls\nC: EHLO client.example.org\nS: 250-hi\n"
                               "S: 250 AUTH LOGIN\nC: AUTH LOGIN\nS: 334 b64(Username:)\nC: b64(" +
                               std::string(kUser) + ")\nS: 334 b64(Password:)\nC: b64(" + kPassword +
                               ")\nS= 535 5.7.8 nul\\x00 password " + kPassword + " is not b64(" + kPassword +
                               ")\\r\\n\nC: QUIT\nS: 221 bye\nwait close\n";

    EXPECT_EXIT(LogInToARefusal(script, "hostile", path, kPassword), ::testing::ExitedWithCode(0), "");

    const std::string trace = kvtest::ReadFileBytes(path);
    EXPECT_TRUE(OnlyPrintable(trace)) << kvtest::Visible(trace);
    for (const std::string& secret : {std::string(kPassword), kvtest::Base64(kPassword)})
        EXPECT_EQ(trace.find(secret), std::string::npos) << "\"" << secret << "\" in the trace:\n" << trace;
    // Lines without control bytes stay as they were traced before; the others are in the raw
    // form of the transcripts, line end included.
    for (const char* line :
         {"S: 220 hi\n", "S: 250-back\\slash\n", "S: 250 AUTH LOGIN\n", "C: QUIT\n",
          "S= 250-hi \\x1B]0;owned\\x07\\r\\n\n", "S= 535 5.7.8 nul\\x00 password *** is not ***\\r\\n\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << " missing from:\n" << trace;

    // Read as a transcript, the trace gives back what the server sent, byte for byte, but for
    // the password.
    std::vector<std::string> want = SentByServer(kvtest::Transcript::Parse(script));
    for (std::string& line : want)
        for (const std::string& secret : {std::string(kPassword), kvtest::Base64(kPassword)})
            for (size_t p; (p = line.find(secret)) != std::string::npos;)
                line.replace(p, secret.size(), TKvIOHandler::TraceMaskText);
    EXPECT_EQ(SentByServer(kvtest::Transcript::Parse(trace, "trace")), want) << trace;

    std::filesystem::remove_all(dir);
    ::unsetenv("KVTEST_HOSTILE_TRACE_DIR");
}

// A password beyond ASCII has two byte forms, the program's own cp1251 and the UTF-8 it sends,
// and each has its Base64; a refusal that repeats any of them, anywhere in its lines and next to
// one another, leaves none of them in the trace.
TEST(SessionTrace, APasswordRepeatedInAnyFormIsMasked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool parent = false;
    const std::string dir = TraceFolder("KVTEST_ECHO_TRACE_DIR", parent);
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/session.trace";
    const std::string cp1251 = "\xEF\xE0\xF0\xEE\xEB\xFC-42"; // "пароль-42" as the settings hold it
    const std::string utf8 = "пароль-42";
    const std::string forms[] = {cp1251, utf8, kvtest::Base64(cp1251), kvtest::Base64(utf8)};
    const std::string script = StartTLSPrelude() + "S: 250 AUTH LOGIN\nC: AUTH LOGIN\nS: 334 b64(Username:)\nC: b64(" +
                               std::string(kUser) + ")\nS: 334 b64(Password:)\nC: " + kvtest::Base64(utf8) +
                               "\nS: 535-5.7.8 cp1251 " + forms[0] + "\nS: 535-5.7.8 utf-8 " + forms[1] +
                               ".\nS: 535-5.7.8 b64cp[" + forms[2] + "]\nS: 535 5.7.8 b64utf[" + forms[3] + "]" +
                               forms[0] + forms[2] + "\nC: QUIT\nS: 221 bye\nwait close\n";

    EXPECT_EXIT(LogInToARefusal(script, "echo", path, cp1251), ::testing::ExitedWithCode(0), "");

    const std::string trace = kvtest::ReadFileBytes(path);
    for (const std::string& form : forms)
        EXPECT_EQ(trace.find(form), std::string::npos) << "\"" << form << "\" in the trace:\n" << trace;
    for (const char* line : {"S: 535-5.7.8 cp1251 ***\n", "S: 535-5.7.8 utf-8 ***.\n", "S: 535-5.7.8 b64cp[***]\n",
                             "S: 535 5.7.8 b64utf[***]******\n", "C: QUIT\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << " missing from:\n" << trace;

    std::filesystem::remove_all(dir);
    ::unsetenv("KVTEST_ECHO_TRACE_DIR");
}

namespace {

void RunPlainSession()
{
    kvtest::ScriptedServer server(
        "S: 220 hi\nC: EHLO client.example.org\nS: 250 hi\nC: QUIT\nS: 221 bye\nwait close\n");
    auto smtp = NewComponent<TKvSMTP>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(server.Port());
    smtp->SetReadTimeout(30000);
    smtp->HeloName = "client.example.org";
    smtp->OpenConnection();
    smtp->DropConnection();
    if (!server.Finish(30000).empty())
        std::exit(3);
}

} // namespace

// Whatever stands at the trace's name, the trace is written only into a file of the user's own
// that nobody else may read, and never through a link.
TEST(SessionTrace, FileIsOpenedAsTheUsersOwnFilesAre)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool parent = false;
    const std::string dir = TraceFolder("KVTEST_TRACE_MODE_DIR", parent);
    ASSERT_FALSE(dir.empty());
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* name;
        bool traced;      // the session lands in the file
        const char* said; // the reason on the standard error stream, after the file's name
    };
    const Row rows[] = {
        {"new", true, ""},
        {"open-to-others", true, ""},
        {"link", false, "символическая ссылка"},
        {"dangling-link", false, "символическая ссылка"},
        {"fifo", false, "не обычный файл"},
        {"directory", false, "не ведётся"},
        {"other-owner", false, "принадлежит другому пользователю"},
        // A second name of the user's notes: the notes would grow by the trace.
        {"hard-link", false, "у файла есть другие имена (жёсткие ссылки)"},
    };
    const std::string target = dir + "/target";
    const std::string earlier = "S: an earlier session\n";
    const std::string notes = dir + "/notes.txt";
    const std::string notesText = "my notes, 21 bytes.\n\n";
    const auto at = [&](const Row& r) { return dir + "/" + r.name; };
    if (parent) {
        std::ofstream(target) << "not a trace\n";
        ::chmod(target.c_str(), 0644);
        std::ofstream(dir + "/open-to-others") << earlier;
        ::chmod((dir + "/open-to-others").c_str(), 0644);
        ::symlink(target.c_str(), (dir + "/link").c_str());
        ::symlink((dir + "/nowhere").c_str(), (dir + "/dangling-link").c_str());
        ::mkfifo((dir + "/fifo").c_str(), 0600);
        ::mkdir((dir + "/directory").c_str(), 0700);
        std::ofstream(dir + "/other-owner") << earlier;
        ::chmod((dir + "/other-owner").c_str(), 0600);
        if (root)
            ::chown((dir + "/other-owner").c_str(), 65534, 65534);
        std::ofstream(notes) << notesText;
        ::chmod(notes.c_str(), 0644);
        ::link(notes.c_str(), (dir + "/hard-link").c_str());
    }

    for (const Row& r : rows) {
        if (std::string(r.name) == "other-owner" && !root)
            continue; // only root can give a file away
        const std::string file = at(r);
        EXPECT_EXIT(
            {
                ::umask(0);
                if (!std::freopen((file + ".said").c_str(), "w", stderr))
                    std::exit(2);
                ::setenv("KORVATA_TRACE", file.c_str(), 1);
                RunPlainSession();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << r.name;
    }

    for (const Row& r : rows) {
        if (std::string(r.name) == "other-owner" && !root)
            continue;
        const std::string said = kvtest::ReadFileBytes(at(r) + ".said");
        if (*r.said) {
            EXPECT_NE(said.find("Korvata: KORVATA_TRACE=" + at(r) + ": "), std::string::npos) << said;
            EXPECT_NE(said.find(r.said), std::string::npos) << r.name << ": " << said;
        } else {
            EXPECT_EQ(said.find("KORVATA_TRACE"), std::string::npos) << r.name << ": " << said;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(at(r).c_str(), &st), 0) << r.name;
        if (!r.traced)
            continue;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << r.name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << r.name;
        const std::string trace = kvtest::ReadFileBytes(at(r));
        EXPECT_NE(trace.find("S: 220 hi\nC: EHLO client.example.org\n"), std::string::npos) << r.name << ":\n" << trace;
        if (std::string(r.name) == "open-to-others") {
            EXPECT_EQ(trace.rfind(earlier, 0), 0u) << "appended, not replaced:\n" << trace;
        }
    }
    // Nothing was written through a link, nor into another user's file.
    EXPECT_EQ(kvtest::ReadFileBytes(target), "not a trace\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
    if (root) {
        EXPECT_EQ(kvtest::ReadFileBytes(dir + "/other-owner"), earlier);
    }
    // Nor into a file with another name, whose rights stay as the user set them.
    EXPECT_EQ(kvtest::ReadFileBytes(notes), notesText);
    struct stat notesStat {};
    ASSERT_EQ(::stat(notes.c_str(), &notesStat), 0);
    EXPECT_EQ(notesStat.st_mode & 0777, 0644u);
    EXPECT_EQ(notesStat.st_nlink, 2u);

    std::filesystem::remove_all(dir);
    ::unsetenv("KVTEST_TRACE_MODE_DIR");
}
