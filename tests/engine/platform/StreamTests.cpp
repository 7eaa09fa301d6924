// The file stream's buffer: any mix of reads, writes, seeks and size changes gives what a memory
// stream gives for the same steps, the file holds the same bytes, and a write the system refuses
// is reported.
#include "KvClasses.h"
#include "KvStreams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int64_t kBlock = TFileStream::kBufferSize;

enum TStep { stWrite, stRead, stSeek, stSize, stSetSize, stFlush };

struct Step {
    TStep step;
    int64_t count = 0; // bytes to write or read, the offset to seek, the size to set
    TSeekOrigin origin = soBeginning;
};

Step W(int64_t n)
{
    return {stWrite, n};
}
Step R(int64_t n)
{
    return {stRead, n};
}
Step S(int64_t offset, TSeekOrigin origin = soBeginning)
{
    return {stSeek, offset, origin};
}
Step Z()
{
    return {stSize};
}
Step T(int64_t size)
{
    return {stSetSize, size};
}
Step F()
{
    return {stFlush};
}

// Bytes that differ from write to write, so that a byte in the wrong place shows.
std::string Pattern(int64_t n, int serial)
{
    std::string s(size_t(n), '\0');
    for (int64_t i = 0; i < n; ++i)
        s[size_t(i)] = char((i * 7 + serial * 31 + i / 251) & 0xFF);
    return s;
}

std::string FileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class FileStreamBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("kv-streams-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// What one step returned, as text, so that the two streams' answers compare in one assertion.
std::string Apply(TStream& s, const Step& step, int serial)
{
    switch (step.step) {
    case stWrite:
        return "w" + std::to_string(s.Write(Pattern(step.count, serial).data(), step.count));
    case stRead:
        return "r" + s.ReadString(step.count);
    case stSeek:
        return "s" + std::to_string(s.Seek(step.count, step.origin));
    case stSize:
        return "z" + std::to_string(s.Size()) + "@" + std::to_string(s.Position());
    case stSetSize:
        s.SetSize(step.count);
        return "t@" + std::to_string(s.Position());
    case stFlush:
        s.Flush();
        return "f@" + std::to_string(s.Position());
    }
    return {};
}

TEST_F(FileStreamBuffer, MixedStepsMatchAMemoryStream)
{
    struct Case {
        const char* name;
        int64_t initial; // bytes in the file before the stream opens it
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"small writes across several blocks",
         0,
         {W(1000), W(kBlock), W(77), W(kBlock - 1077), W(3), S(0), R(3 * kBlock)}},
        {"lines of 78 bytes, then a read back", 0, std::vector<Step>(4000, W(78))},
        {"write after a read overwrites at the read position", 3 * kBlock, {R(10), W(20), R(30), S(0), R(100)}},
        {"read after a write sees the written bytes", 1000, {W(10), R(50), S(-60, soCurrent), R(100)}},
        {"seeks inside the read-ahead, back and forth",
         2 * kBlock,
         {R(100), S(50), R(10), S(1000, soCurrent), R(10), S(-5, soCurrent), R(20), S(kBlock - 1), R(5), S(0, soEnd),
          R(5)}},
        {"seeks to the edges of the read-ahead",
         3 * kBlock,
         {R(kBlock + 10), R(10), S(kBlock + 9), R(5), S(kBlock + 10), R(3), S(2 * kBlock + 10), R(2), S(-1, soCurrent),
          R(1), R(100), S(-2 * kBlock, soCurrent), R(3), S(2 * kBlock + 11), R(2)}},
        {"seek beyond the read-ahead", 4 * kBlock, {R(1), S(3 * kBlock + 7), R(9), S(5, soCurrent), R(kBlock)}},
        {"seek from the end while writing", 500, {W(100), S(-10, soEnd), W(20), Z(), S(0), R(1000)}},
        {"position while writing", 0, {W(10), S(0, soCurrent), W(kBlock), S(0, soCurrent), W(5), Z()}},
        {"a hole after a seek beyond the end", 10, {S(kBlock + 100), W(5), S(0), R(2 * kBlock), Z()}},
        {"size while writing and reading", 200, {W(300), Z(), R(5), S(100), Z(), R(10), W(7), Z()}},
        {"set size shorter and longer", 1000, {W(2000), T(500), W(10), T(3 * kBlock), S(0), R(4 * kBlock)}},
        {"set size under the position while reading", 3000, {R(2500), T(1000), R(10), W(3), S(0), R(2000)}},
        {"large reads and writes go straight through",
         0,
         {W(5), W(3 * kBlock), S(7), R(2 * kBlock + 1), W(kBlock + 3), S(0, soEnd), W(1), S(0), R(5 * kBlock)}},
        {"a read at the end returns what is left", 100, {R(60), R(60), R(60), W(4), S(98), R(10)}},
        {"flush in the middle of reading and writing", 5000, {R(10), F(), W(10), F(), R(10), F(), Z()}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / ("case" + std::to_string(n++));
        const std::string initial = Pattern(c.initial, 1000);
        {
            std::ofstream(path, std::ios::binary).write(initial.data(), std::streamsize(initial.size()));
        }
        TMemoryStream memory;
        memory.WriteString(initial);
        memory.SetPosition(0);
        {
            TFileStream file(path.string(), fmOpenReadWrite);
            int serial = 0;
            std::vector<Step> steps = c.steps;
            steps.push_back(S(0));
            steps.push_back(R(c.initial + 8 * kBlock)); // the whole content through the stream
            for (const Step& step : steps) {
                ++serial;
                ASSERT_EQ(Apply(file, step, serial), Apply(memory, step, serial)) << "step " << serial;
            }
            file.Flush();
            // After a flush another reader of the file sees every byte.
            EXPECT_EQ(FileBytes(path), memory.Data());
            EXPECT_EQ(::lseek(file.Handle(), 0, SEEK_CUR), file.Position()) << "the descriptor at the stream's place";
        }
        EXPECT_EQ(FileBytes(path), memory.Data());
    }
}

TEST_F(FileStreamBuffer, BytesWaitingAtDestructionReachTheFile)
{
    const fs::path path = dir_ / "letter.txt";
    {
        TFileStream f(path.string(), fmCreate);
        f.WriteString("Subject: test\r\n");
        EXPECT_EQ(f.Position(), 15);
    }
    EXPECT_EQ(FileBytes(path), "Subject: test\r\n");
    TFileStream f(path.string(), fmOpenRead);
    EXPECT_EQ(f.ReadString(9), "Subject: ");
    EXPECT_EQ(f.Size(), 15);
    EXPECT_EQ(f.ReadString(100), "test\r\n");
}

TEST_F(FileStreamBuffer, AFullDiskRaisesTheWriteError)
{
    struct Case {
        const char* name;
        int64_t count;
        void (*after)(TFileStream&); // the step that hands the waiting bytes to the system
    };
    const Case cases[] = {
        {"a block or more, at once", kBlock, nullptr},
        {"more than the room left", kBlock - 1, nullptr},
        {"a short write, at Flush", 10, [](TFileStream& f) { f.Flush(); }},
        {"a short write, at Seek", 10, [](TFileStream& f) { f.Seek(0, soBeginning); }},
        {"a short write, at Size", 10, [](TFileStream& f) { (void)f.Size(); }},
        {"a short write, at a read", 10,
         [](TFileStream& f) {
             char c;
             (void)f.Read(&c, 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFileStream f("/dev/full", fmOpenWrite);
        const std::string bytes(size_t(c.count), 'x');
        try {
            f.WriteBuffer(bytes.data(), c.count);
            if (c.count == kBlock - 1)
                f.WriteBuffer(bytes.data(), c.count);
            if (c.after)
                c.after(f);
            ADD_FAILURE() << "the refused write was not reported";
        } catch (const EKvStreamError& e) {
            EXPECT_EQ(e.Message(), "Stream write error");
        }
        // Reported once: what was refused is not held back for the destructor to try again.
        EXPECT_NO_THROW(f.Flush());
    }
}

TEST_F(FileStreamBuffer, FileWritersReportAFullDisk)
{
    TStringList lines{"one", "two"};
    EXPECT_THROW(lines.SaveToFile("/dev/full"), EKvStreamError);
    EXPECT_THROW(lines.SaveToTextFile("/dev/full"), EKvStreamError);
    TMemoryStream memory;
    memory.WriteString("bytes");
    EXPECT_THROW(memory.SaveToFile("/dev/full"), EKvStreamError);
}

// A stream that reads through its own read hook: every byte the buffered stream takes from the
// file comes through it.
class CountingFileStream : public TFileStream {
public:
    using TFileStream::TFileStream;
    int64_t calls = 0;

protected:
    int64_t ReadHandle(void* buffer, int64_t count) override
    {
        ++calls;
        return TFileStream::ReadHandle(buffer, count);
    }
};

TEST_F(FileStreamBuffer, ReadsGoThroughTheHookInBlocks)
{
    const fs::path path = dir_ / "data.bin";
    const std::string data = Pattern(3 * kBlock + 10, 5);
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    CountingFileStream f(fd, path.string());
    std::string back;
    char line[57];
    for (int64_t n; (n = f.Read(line, sizeof line)) > 0;)
        back.append(line, size_t(n));
    EXPECT_EQ(back, data);
    EXPECT_LE(f.calls, int64_t(data.size()) / kBlock + 3) << "a system read per block, not per line";
}

} // namespace
