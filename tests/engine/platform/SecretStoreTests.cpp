// The per-user protection of the stored password: round trip, nothing in the clear, tampering and
// foreign keys read as empty, and a key file that is not the user's alone is refused.
#include "KvSecretStore.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kv;

namespace {

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = kvtest::TempRoot() + "/kv-secret-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    std::string dir_;
};

} // namespace

TEST_F(SecretStoreTest, RoundTripWithoutTheSecretInTheClear)
{
    const std::string secrets[] = {"", "p", "pass word", std::string("\xcf\xe0\xf0\xee\xeb\xfc\0x", 8),
                                   std::string(3000, 'z')};
    std::string first;
    {
        TKvSecretStore store(dir_);
        for (const std::string& s : secrets) {
            const std::string text = store.Protect(s);
            EXPECT_TRUE(TKvSecretStore::IsProtected(text));
            EXPECT_EQ(text.find_first_of("\r\n\0", 0, 3), std::string::npos);
            if (s.size() > 2) {
                EXPECT_EQ(text.find(s), std::string::npos);
            }
            EXPECT_EQ(store.Unprotect(text), s);
        }
        first = store.Protect("secret");
        EXPECT_NE(store.Protect("secret"), first); // a fresh nonce each time
    }
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ + "/secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    TKvSecretStore again(dir_); // the key outlives the process that made it
    EXPECT_EQ(again.Unprotect(first), "secret");
}

TEST_F(SecretStoreTest, WhatCannotBeUnprotectedReadsEmpty)
{
    TKvSecretStore store(dir_);
    std::string text = store.Protect("secret");
    std::string flipped = text;
    // A character inside the text: every one of its bits is data (the last ones may be fill bits).
    char& c = flipped[TKvSecretStore::ProtectedPrefix.size() + 20];
    c = c == 'A' ? 'Q' : 'A';
    EXPECT_EQ(store.Unprotect(flipped), "");
    EXPECT_EQ(store.Unprotect(text.substr(0, text.size() - 4)), "");
    EXPECT_EQ(store.Unprotect(std::string(TKvSecretStore::ProtectedPrefix) + "!!!!"), "");
    EXPECT_EQ(store.Unprotect(TKvSecretStore::ProtectedPrefix), "");
    EXPECT_EQ(store.Unprotect("cGFzcw"), ""); // a codec value is not ours
    EXPECT_FALSE(TKvSecretStore::IsProtected("cGFzcw"));

    std::string other = kvtest::TempRoot() + "/kv-secret-other-XXXXXX";
    ASSERT_NE(::mkdtemp(other.data()), nullptr);
    {
        TKvSecretStore foreign(other);
        EXPECT_EQ(foreign.Unprotect(text), ""); // no key there, and none made by reading
        EXPECT_NE(::access((std::string(other) + "/secret.key").c_str(), F_OK), 0);
        (void)foreign.Protect("x");
        EXPECT_EQ(foreign.Unprotect(text), ""); // another user's key
    }
    ASSERT_EQ(std::system(("rm -rf '" + std::string(other) + "'").c_str()), 0);
}

TEST_F(SecretStoreTest, UnsafeKeyFilesAreRefused)
{
    const std::string key = dir_ + "/secret.key";
    {
        TKvSecretStore store(dir_);
        (void)store.Protect("x");
    }
    const std::string text = [&] {
        TKvSecretStore store(dir_);
        return store.Protect("secret");
    }();

    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    {
        TKvSecretStore store(dir_);
        EXPECT_THROW((void)store.Protect("x"), EKvSecretStoreError);
        EXPECT_EQ(store.Unprotect(text), "");
    }
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

    const std::string real = dir_ + "/real.key";
    ASSERT_EQ(::rename(key.c_str(), real.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), key.c_str()), 0);
    {
        TKvSecretStore store(dir_);
        EXPECT_THROW((void)store.Protect("x"), EKvSecretStoreError);
        EXPECT_EQ(store.Unprotect(text), "");
    }
    ASSERT_EQ(::unlink(key.c_str()), 0);

    // Longer than a key: not ours to judge, kept and refused.
    std::ofstream(key, std::ios::binary) << std::string(33, 'k');
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    TKvSecretStore store(dir_);
    EXPECT_THROW((void)store.Protect("x"), EKvSecretStoreError);
    EXPECT_EQ(std::filesystem::file_size(key), 33u);
}

namespace {

std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST_F(SecretStoreTest, AKillDuringKeyCreationLeavesNoKeyAndTheNextSaveMakesOne)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The system kills the process in the middle of writing the key.
        const rlimit core{0, 0}, size{10, 10};
        ::setrlimit(RLIMIT_CORE, &core);
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::signal(SIGXFSZ, SIG_DFL);
        try {
            TKvSecretStore store(dir_);
            (void)store.Protect("x");
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::vector<std::string> left = Names(dir_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("secret.key.tmp-", 0), 0u) << left[0]; // never a short key at its name

    TKvSecretStore store(dir_);
    const std::string text = store.Protect("secret");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"secret.key"}); // the leftover is gone
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ + "/secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(TKvSecretStore(dir_).Unprotect(text), "secret");
}

TEST_F(SecretStoreTest, AShortKeyOfAnUnfinishedWriteIsReplaced)
{
    const std::string key = dir_ + "/secret.key";
    for (const std::string& bytes : {std::string(), std::string("short"), std::string(31, 'k')}) {
        ASSERT_TRUE(std::filesystem::remove(key) || !std::filesystem::exists(key));
        std::ofstream(key, std::ios::binary) << bytes;
        ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
        TKvSecretStore reader(dir_);
        EXPECT_EQ(reader.Unprotect(std::string(TKvSecretStore::ProtectedPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
                  "");
        TKvSecretStore store(dir_);
        const std::string text = store.Protect("secret");
        EXPECT_EQ(std::filesystem::file_size(key), 32u) << bytes.size();
        EXPECT_EQ(TKvSecretStore(dir_).Unprotect(text), "secret");
    }
}
