/*
 * Keeps a file path as the attachment's data. Sending opens that path with OpenSourceStream and
 * closes it with CloseSourceStream. Receiving goes through CreateTempStream, which makes a
 * temporary file and points the stored path at it, and then CommitTempStream, which closes that
 * file and checks it is still there. The destructor deletes the file only when it is this part's
 * temporary file.
 */
#include "KvAttachmentFile.h"

#include "KvGlobalProtocols.h"
#include "KvMessage.h"

#include <cstdio>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool FileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

TKvAttachmentFile::TKvAttachmentFile(TCollection* collection, const std::string& path)
    : TKvAttachment(collection), storedPath_(path)
{
    SetFileName(path);
}

TKvAttachmentFile::~TKvAttachmentFile()
{
    // The stream is released before the unlink, so the file is closed before it is removed.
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
    auto stream = std::make_unique<TFileStream>(storedPath_, fmOpenRead | fmShareDenyWrite);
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
    TKvMessage* message = OwnerMessage();
    auto stream = NewTempFile(message ? message->AttachmentTempDirectory() : std::string());
    // From here on, reads, CopyToFile and the destructor all use the temporary file's path.
    storedPath_ = stream->FileName();
    fileStream_ = std::move(stream);
    isTempFile_ = true;
    return fileStream_.get();
}

void TKvAttachmentFile::CommitTempStream()
{
    fileStream_.reset();
    // A file that is gone once closed counts as blocked. Without an owning message, or when the
    // message does not ask for an exception, the state is only recorded.
    isBlocked_ = !FileExists(storedPath_);
    TKvMessage* message = OwnerMessage();
    if (isBlocked_ && message && message->ExceptionOnBlockedAttachments())
        throw EKvMessageCannotLoad(kv::Format("Attachment %s is blocked.", storedPath_));
}

void TKvAttachmentFile::CopyToFile(const std::string& path)
{
    if (!CopyFileNoOverwrite(storedPath_, path))
        throw EKvException("Error saving attachment.");
}
