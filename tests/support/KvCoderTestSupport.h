// Helpers for the coder tests: golden files and a stream that is not a memory stream.
#pragma once

#include "KvStreams.h"

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// n bytes of every value, the same for the same seed.
std::string RandomBytes(size_t n, unsigned seed);

std::string ReadDataFile(const std::string& path);
// Writes the actual output beside the expected file, so a failing golden case can be inspected.
void WriteActual(const std::string& expectedPath, const std::string& actual);
// The case names of a golden directory: every file that has a "<case>.expected" beside it.
std::vector<std::string> GoldenCases(const std::string& dir);
// Runs every golden case of a directory: encode(input) must give the expected text (a mismatch is
// written beside it), then `more` checks the pair further (decoding, streaming in pieces).
void CheckGoldenCases(
    const std::string& dir, const std::function<std::string(const std::string&)>& encode,
    const std::function<void(const std::string& name, const std::string& input, const std::string& expected)>& more);

// A read-only stream over a text that hands out at most `chunk` bytes per Read, as a socket or a
// pipe does; coders must not rely on getting a memory stream.
class TChunkedStream : public TStream {
public:
    explicit TChunkedStream(std::string data, int64_t chunk = 7) : data_(std::move(data)), chunk_(chunk) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

private:
    std::string data_;
    int64_t chunk_;
    int64_t pos_ = 0;
};

} // namespace kvtest
