/*
 * Helpers for golden-file tests of an encoder. Every "X.expected" in a folder pairs with an input
 * "X"; CheckGoldenCases encodes each input, writes "X.actual" when the result differs, then fails
 * the gtest expectation and runs the caller's extra checks. RandomBytes gives seeded bytes, and
 * TChunkedStream serves an in-memory string at most chunk_ bytes per Read.
 */
#include "KvCoderTestSupport.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <random>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvtest {

// The same seed always gives the same bytes; each byte is the low 8 bits of one generator output.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(rng() & 255);
    return s;
}

std::string ReadDataFile(const std::string& path)
{
    return ReadFileBytes(path);
}

// "d/a.bin.expected" becomes "d/a.bin.actual"; binary mode writes the bytes unchanged.
void WriteActual(const std::string& expectedPath, const std::string& actual)
{
    std::string path = expectedPath;
    const std::string suffix = ".expected";
    if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        path.resize(path.size() - suffix.size());
    std::ofstream(path + ".actual", std::ios::binary) << actual;
}

// The strict size test skips a file named just ".expected"; sorting fixes the order, which
// directory_iterator leaves unspecified.
std::vector<std::string> GoldenCases(const std::string& dir)
{
    std::vector<std::string> cases;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".expected";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            cases.push_back(name.substr(0, name.size() - suffix.size()));
    }
    std::sort(cases.begin(), cases.end());
    return cases;
}

int64_t TChunkedStream::Read(void* buffer, int64_t count)
{
    // The smallest of count, chunk_ and what remains, e.g. count 100, chunk 7, 3 left gives 3; at
    // the end this is 0.
    const int64_t n = std::min({count, chunk_, int64_t(data_.size()) - pos_});
    if (n <= 0)
        return 0;
    std::memcpy(buffer, data_.data() + pos_, size_t(n));
    pos_ += n;
    return n;
}

int64_t TChunkedStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : int64_t(data_.size());
    // A seek past either end lands on that end instead of failing.
    pos_ = std::clamp<int64_t>(base + offset, 0, int64_t(data_.size()));
    return pos_;
}

void CheckGoldenCases(
    const std::string& dir, const std::function<std::string(const std::string&)>& encode,
    const std::function<void(const std::string& name, const std::string& input, const std::string& expected)>& more)
{
    const auto cases = GoldenCases(dir);
    // An empty or wrong folder fails instead of passing with no cases.
    EXPECT_FALSE(cases.empty()) << dir;
    for (const auto& name : cases) {
        // Names are appended directly, so dir must end with a separator.
        const std::string input = ReadDataFile(dir + name);
        const std::string expected = ReadDataFile(dir + name + ".expected");
        const std::string actual = encode(input);
        if (actual != expected)
            WriteActual(dir + name + ".expected", actual);
        EXPECT_EQ(actual, expected) << name;
        // more gets the expected output, not the actual one, and runs even after a mismatch.
        more(name, input, expected);
    }
}

} // namespace kvtest
