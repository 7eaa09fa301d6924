// An attachment whose data is a file on disk: the application's attachments, and the reader's
// temporary files of received attachments.
#pragma once

#include "message/KvAttachment.h"

#include <memory>
#include <string>

// Why an attachment's file cannot be sent.
enum TKvAttachmentFileFault {
    affMissing,    // no file at the path (or a path component is missing)
    affUnreadable, // the file exists but cannot be opened for reading
    affNotRegular, // a directory, a named pipe, a device or a socket
    affReadFailed, // reading the file failed part-way
    affTruncated,  // the file became shorter while it was being read
};

// An attachment's file cannot be sent; Path is the file, Error the system's error number (0 when
// there is none). The message is English, for traces; a program words its own from Fault.
class EKvAttachmentFileError : public EKvFileError {
public:
    EKvAttachmentFileError(std::string message, TKvAttachmentFileFault fault, std::string path, int error)
        : EKvFileError(std::move(message)), Fault(fault), Path(std::move(path)), Error(error)
    {
    }
    TKvAttachmentFileFault Fault;
    std::string Path;
    int Error;
};

// Whether the file at the path can be sent as an attachment: a regular file that opens for
// reading. Never blocks (a named pipe is not opened for waiting); on false, fault and error say why.
bool KvCheckAttachmentFile(const std::string& path, TKvAttachmentFileFault& fault, int& error);

class TKvAttachmentFile : public TKvAttachment {
public:
    KV_CLASS_NAME(TKvAttachmentFile)
    // FileName := the path's file-name component, StoredPath := the path.
    TKvAttachmentFile(TCollection* collection, const std::string& path);
    // Deletes the file when it is a temporary file of this part (a failure is ignored).
    ~TKvAttachmentFile() override;

    // Appends a new file attachment to the collection; returns it, not owning.
    static TKvAttachmentFile* Create(TKvMessageParts& parts, const std::string& path);

    // Opens the file at StoredPath for reading, with writing by others denied where the system can.
    // Only a regular file is opened: a named pipe would block the open and the send, a device
    // such as /dev/zero would never end. Raises EKvAttachmentFileError; the stream it returns
    // raises it too when a read fails or the file ends before the size it had when opened.
    TStream* OpenSourceStream() override;
    void CloseSourceStream() override;
    // A new temporary file in the owning message's AttachmentTempDirectory; IsTempFile := true.
    TStream* CreateTempStream() override;
    // Closes the temporary file; IsBlocked := it no longer exists; raises EKvMessageCannotLoad
    // "Attachment %s is blocked." when it is blocked and the message asks for that.
    void CommitTempStream() override;
    // Copies the file at StoredPath to the path; raises EKvException "Error saving attachment." when
    // the copy fails or the destination exists (which is never replaced).
    void CopyToFile(const std::string& path) override;

    // The stream that is open, else nullptr.
    TStream* FileStream() const { return fileStream_.get(); }
    const std::string& StoredPath() const { return storedPath_; }
    void SetStoredPath(std::string path) { storedPath_ = std::move(path); }
    bool IsTempFile() const { return isTempFile_; }
    void SetIsTempFile(bool value) { isTempFile_ = value; }
    bool IsBlocked() const { return isBlocked_; }

protected:
    bool IsSameKind(const TPersistent* source) const override;

private:
    std::unique_ptr<TStream> fileStream_;
    std::string storedPath_;
    bool isTempFile_ = false;
    bool isBlocked_ = false;
};
