// The program ended by the desktop or by kill: SIGTERM, SIGHUP and SIGINT end it the normal way,
// and the settings are written as at a normal exit. The program itself runs in a child process,
// offscreen, with a configuration directory of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KvIniFile.h"
#include "SpecUtils.h"
#include "TestFiles.h"

#ifdef KV_PROGRAM_PATH

namespace {

using Clock = std::chrono::steady_clock;

// The signals a process has handlers for, from /proc.
unsigned long long CaughtSignals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

bool Catches(pid_t pid, int signal)
{
    return (CaughtSignals(pid) >> (signal - 1)) & 1u;
}

class ProgramShutdown : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        std::string tmpl = kvtest::TempRoot() + "/korvata-shutdown-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/korvata";
        ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0); // opened to others: the program closes it
        ini_ = dir_ + "/korvata.ini";
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(root_);
    }

    // posix_spawn: the test process has threads (WebEngine), so nothing but exec may run between
    // fork and exec.
    void Start()
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("XDG_CONFIG_HOME=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0)
                env.push_back(v);
        }
        env.push_back("XDG_CONFIG_HOME=" + root_);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        std::vector<char*> envp;
        for (std::string& v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);

        const std::string log = root_ + "/program.log";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        // The test runner's own signal mask and handlers must not reach the program.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGHUP, SIGINT})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char* argv[] = {const_cast<char*>(KV_PROGRAM_PATH), nullptr};
        const int rc = ::posix_spawn(&pid_, KV_PROGRAM_PATH, &files, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&files);
        ASSERT_EQ(rc, 0) << KV_PROGRAM_PATH;
    }

    // The program is in its message loop once it has taken over the signal.
    bool WaitUntilRunning(int signal)
    {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (Catches(pid_, signal))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The exit status, or -1 when the program did not end in time.
    int WaitForExit()
    {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::string Log() const { return kvtest::ReadFileBytes(root_ + "/program.log"); }

    std::string root_, dir_, ini_;
    pid_t pid_ = -1;
};

TEST_P(ProgramShutdown, SignalDuringIdleSavesTheSettings)
{
    const int signal = GetParam();
    {
        kv::TIniFile ini(ini_);
        ini.BeginUpdate();
        ini.WriteString("OPTIONS", "4", kv::EncodeSetting("keep@x.ru"));
        ini.WriteString("OPTIONS", "TCOUNT", "1");
        ini.WriteString("OPTIONS", "T0", kv::EncodeSetting("a@x.ru"));
        ini.WriteString("OPTIONS", "T3", kv::EncodeSetting("gone@x.ru")); // only a save removes it
        ini.EndUpdate();
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

    Start();
    ASSERT_TRUE(WaitUntilRunning(signal)) << Log();
    ASSERT_EQ(::kill(pid_, signal), 0);
    const int status = WaitForExit();
    ASSERT_NE(status, -1) << "the program did not end\n" << Log();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself\n" << Log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Log();

    kv::TIniFile ini(ini_);
    EXPECT_EQ(ini.ReadString("OPTIONS", "T3", "<absent>"), "<absent>") << "the settings were not saved";
    EXPECT_EQ(kv::DecodeSetting(ini.ReadString("OPTIONS", "4", "")), "keep@x.ru");
    EXPECT_EQ(ini.ReadString("OPTIONS", "TCOUNT", ""), "1");
    EXPECT_EQ(kv::DecodeSetting(ini.ReadString("OPTIONS", "T0", "")), "a@x.ru");
    EXPECT_EQ(ini.ReadString("OPTIONS", "Auth", ""), "0"); // every key written
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramShutdown, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGHUP ? "SIGHUP"
                                                                       : "SIGINT");
                         });

} // namespace

#endif
