// An attachment whose data is a file on disk: the application's attachments, and the reader's
// temporary files of received attachments.
#pragma once

#include "KvAttachment.h"

#include <memory>
#include <string>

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
