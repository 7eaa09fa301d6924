// The inputs kept from fuzzing — the finds in tests/data/regress/ and the seeds in fuzz/corpus/ —
// through every fuzz target: each target only ever raises the engine's own errors, and aborts
// when a promise (round trip, line length, no temporary file left) breaks.
#include "KvFuzzTarget.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

std::map<std::string, kv::fuzz::TargetFunction>& kv::fuzz::Targets()
{
    static std::map<std::string, TargetFunction> targets;
    return targets;
}

namespace {

// A target that finds a broken promise aborts: say which input and target before the process goes.
char g_current[1024];

void SayCurrentAndAbort(int)
{
    const char prefix[] = "FuzzReplay: aborted in ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, g_current, std::strlen(g_current));
    (void)!::write(2, "\n", 1);
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

std::vector<fs::path> KeptInputs()
{
    std::vector<fs::path> files;
    for (const char* root : {KV_TEST_DATA_DIR "/regress", KV_FUZZ_CORPUS_DIR}) {
        if (!fs::exists(root))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().extension() != ".md")
                files.push_back(entry.path());
    }
    return files;
}

} // namespace

TEST(FuzzReplay, EveryKeptInputThroughEveryTarget)
{
    const auto& targets = kv::fuzz::Targets();
    ASSERT_GE(targets.size(), 7u);
    const auto inputs = KeptInputs();
    ASSERT_FALSE(inputs.empty());
    std::signal(SIGABRT, SayCurrentAndAbort);
    for (const auto& file : inputs) {
        const std::string bytes = kvtest::ReadFileBytes(file.string());
        for (const auto& [name, run] : targets) {
            SCOPED_TRACE(name + " <- " + file.string());
            std::snprintf(g_current, sizeof g_current, "%s <- %s", name.c_str(), file.c_str());
            run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
    }
    std::signal(SIGABRT, SIG_DFL);
}
