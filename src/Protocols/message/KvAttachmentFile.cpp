#include "message/KvAttachmentFile.h"

#include "KvSystem.h"
#include "headers/KvGlobalProtocols.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void RaiseAttachmentError(TKvAttachmentFileFault fault, const std::string& path, int error)
{
    std::string what;
    switch (fault) {
    case affMissing:
        what = "Attachment file \"%s\" does not exist.";
        break;
    case affUnreadable:
        what = "Attachment file \"%s\" cannot be read.";
        break;
    case affNotRegular:
        what = "Attachment \"%s\" is not a regular file.";
        break;
    case affReadFailed:
        what = "Reading attachment file \"%s\" failed.";
        break;
    case affTruncated:
        what = "Attachment file \"%s\" became shorter while it was read.";
        break;
    }
    std::string message = kv::Format(what, path);
    if (error != 0)
        message.append(" ").append(kv::sys::SystemErrorText(error));
    throw EKvAttachmentFileError(std::move(message), fault, path, error);
}

// Opens without waiting: O_NONBLOCK keeps the open of a named pipe from blocking until a writer
// comes. Returns the descriptor of a regular file, or -1 with fault and error set.
int OpenRegularFile(const std::string& path, TKvAttachmentFileFault& fault, int& error)
{
    const int fd = kv::sys::OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        fault = error == ENOENT || error == ENOTDIR ? affMissing : affUnreadable;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = 0;
        fault = affNotRegular;
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The attachment's file as the writer reads it: a failing read raises instead of ending the part
// early, and so does an end of file before the size the file had when it was opened, so that a
// letter never goes out with a shortened attachment.
class TKvAttachmentFileStream : public TFileStream {
public:
    TKvAttachmentFileStream(int fd, const std::string& path) : TFileStream(fd, path)
    {
        struct stat st {};
        if (::fstat(fd, &st) == 0)
            expectedSize_ = int64_t(st.st_size);
    }

protected:
    // Under the stream's buffer: every block the stream reads from the file comes through here.
    int64_t ReadHandle(void* buffer, int64_t count) override
    {
        for (;;) {
            const ssize_t n = ::read(Handle(), buffer, size_t(count));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                RaiseAttachmentError(affReadFailed, FileName(), errno);
            if (n == 0 && count > 0 && (::lseek(Handle(), 0, SEEK_CUR) < expectedSize_ || SizeNow() < expectedSize_))
                RaiseAttachmentError(affTruncated, FileName(), 0);
            return int64_t(n);
        }
    }

private:
    // The stream reads ahead, so a file cut short after the bytes were read still ends at its old
    // size; its size on disk tells that it was changed under the part all the same.
    int64_t SizeNow() const
    {
        struct stat st {};
        return ::fstat(Handle(), &st) == 0 ? int64_t(st.st_size) : 0;
    }

    int64_t expectedSize_ = 0;
};

} // namespace

bool KvCheckAttachmentFile(const std::string& path, TKvAttachmentFileFault& fault, int& error)
{
    const int fd = OpenRegularFile(path, fault, error);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

TKvAttachmentFile::TKvAttachmentFile(TCollection* collection, const std::string& path)
    : TKvAttachment(collection), storedPath_(path)
{
    SetFileName(path);
}

TKvAttachmentFile::~TKvAttachmentFile()
{
    fileStream_.reset();
    if (isTempFile_)
        ::unlink(storedPath_.c_str());
}

TKvAttachmentFile* TKvAttachmentFile::Create(TKvMessageParts& parts, const std::string& path)
{
    return parts.AddPart<TKvAttachmentFile>(path);
}

bool TKvAttachmentFile::IsSameKind(const TPersistent* source) const
{
    return dynamic_cast<const TKvAttachmentFile*>(source) != nullptr;
}

TStream* TKvAttachmentFile::OpenSourceStream()
{
    TKvAttachmentFileFault fault = affMissing;
    int error = 0;
    const int fd = OpenRegularFile(storedPath_, fault, error);
    if (fd < 0)
        RaiseAttachmentError(fault, storedPath_, error);
    auto stream = std::make_unique<TKvAttachmentFileStream>(fd, storedPath_);
    // POSIX has no deny-write open; a shared advisory lock is the nearest thing, and a writer that
    // honours locks waits until the part is written.
    (void)::flock(stream->Handle(), LOCK_SH | LOCK_NB);
    fileStream_ = std::move(stream);
    return fileStream_.get();
}

void TKvAttachmentFile::CloseSourceStream()
{
    fileStream_.reset();
}

TStream* TKvAttachmentFile::CreateTempStream()
{
    const TKvPartsOwner* message = OwnerMessage();
    auto stream = NewTempFile(message ? message->AttachmentTempDirectory() : std::string());
    storedPath_ = stream->FileName();
    fileStream_ = std::move(stream);
    isTempFile_ = true;
    return fileStream_.get();
}

void TKvAttachmentFile::CommitTempStream()
{
    // A write that fails only now raises here, before the part counts as read.
    if (fileStream_)
        fileStream_->Flush();
    fileStream_.reset();
    isBlocked_ = !kv::sys::FileExists(storedPath_);
    const TKvPartsOwner* message = OwnerMessage();
    if (isBlocked_ && message && message->ExceptionOnBlockedAttachments())
        throw EKvMessageCannotLoad(kv::Format("Attachment %s is blocked.", storedPath_));
}

void TKvAttachmentFile::CopyToFile(const std::string& path)
{
    if (!CopyFileNoOverwrite(storedPath_, path))
        throw EKvException("Error saving attachment.");
}
