// The file behind an attachment: only a regular file is opened (a named pipe would block the
// open, a device would never end), and a file that cannot be read whole fails the letter instead
// of going out shortened.
#include "TestFiles.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"

#include "TestTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class Dir {
public:
    Dir()
    {
        std::string name = kvtest::TempRoot() + "/korvata-attachment-XXXXXX";
        path_ = ::mkdtemp(name.data());
    }
    ~Dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name, const std::string& bytes) const
    {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The fault of opening the attachment's file; the open must return at once.
TKvAttachmentFileFault FaultOfOpening(const std::string& path, std::string& message)
{
    auto msg = NewComponent<TKvMessage>();
    TKvAttachmentFile* part = TKvAttachmentFile::Create(msg->MessageParts(), path);
    try {
        part->OpenSourceStream();
    } catch (const EKvAttachmentFileError& e) {
        part->CloseSourceStream();
        message = e.what();
        EXPECT_EQ(e.Path, path);
        return e.Fault;
    }
    part->CloseSourceStream();
    ADD_FAILURE() << path << " opened";
    return affMissing;
}

} // namespace

TEST(AttachmentFile, OnlyARegularFileOpens)
{
    Dir dir;
    const std::string fifo = dir.Path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string unreadable = dir.File("secret.bin", "x");
    ::chmod(unreadable.c_str(), 0);
    struct Case {
        std::string path;
        TKvAttachmentFileFault fault;
    };
    std::vector<Case> cases = {
        {fifo, affNotRegular},
        {dir.Path(), affNotRegular},
        {"/dev/zero", affNotRegular},
        {dir.Path() + "/gone.bin", affMissing},
        {dir.Path() + "/gone/deeper.bin", affMissing},
    };
    // root reads every file whatever its mode.
    if (::geteuid() != 0)
        cases.push_back({unreadable, affUnreadable});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string message;
        const kvtest::Stopwatch watch;
        EXPECT_EQ(FaultOfOpening(c.path, message), c.fault);
        EXPECT_LT(watch.Ms(), kvtest::PatientMs) << "the open waited for a writer";
        EXPECT_NE(message.find(c.path), std::string::npos) << message;
        TKvAttachmentFileFault fault = affMissing;
        int error = 0;
        EXPECT_FALSE(KvCheckAttachmentFile(c.path, fault, error));
        EXPECT_EQ(fault, c.fault);
    }
    TKvAttachmentFileFault fault = affMissing;
    int error = -1;
    EXPECT_TRUE(KvCheckAttachmentFile(dir.File("fine.txt", "fine"), fault, error));
}

TEST(AttachmentFile, FileThatShrinksWhileReadFailsInsteadOfEndingEarly)
{
    Dir dir;
    const std::string bytes(100000, 'a');
    const std::string path = dir.File("big.bin", bytes);
    auto msg = NewComponent<TKvMessage>();
    TKvAttachmentFile* part = TKvAttachmentFile::Create(msg->MessageParts(), path);

    // Whole: every byte, then the end.
    {
        TStream* s = part->OpenSourceStream();
        EXPECT_EQ(s->ReadString(200000), bytes);
        part->CloseSourceStream();
    }
    // Cut short by another program after the open.
    TStream* s = part->OpenSourceStream();
    EXPECT_EQ(s->ReadString(10), std::string(10, 'a'));
    ASSERT_EQ(::truncate(path.c_str(), 50), 0);
    try {
        s->ReadString(200000);
        ADD_FAILURE() << "the shortened file was read as if whole";
    } catch (const EKvAttachmentFileError& e) {
        EXPECT_EQ(e.Fault, affTruncated);
        EXPECT_EQ(e.Path, path);
    }
    part->CloseSourceStream();
}
