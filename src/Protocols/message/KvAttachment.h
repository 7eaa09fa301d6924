// The abstract attachment: a file name, a disposition and data reached through a stream.
#pragma once

#include "KvStreams.h"
#include "message/KvMessageParts.h"

#include <string>
#include <string_view>

// The file-name component of a path: the text after the last "/", "\" or ":" (the whole text when
// it holds none), with CR and LF turned into blanks so that it can never split a header line.
std::string AttachmentFileNameOf(std::string_view path);

class TKvAttachment : public TKvMessagePart {
public:
    KV_CLASS_NAME(TKvAttachment)

    // Copies Headers, ExtraHeaders and FileName from an attachment of this class or one derived
    // from it; anything else raises the platform's assignment error.
    void Assign(const TPersistent* source) override;

    // The name written in the "name" and "filename" parameters: never a directory path and never a
    // line break (setting applies AttachmentFileNameOf).
    const std::string& FileName() const { return fileName_; }
    void SetFileName(std::string_view name);

    // The media type alone (the text before the first ";").
    std::string HeaderContentType() const override;
    TKvPartKind PartKind() const override { return pkAttachment; }

    // "Content-Disposition" of Headers: the text before the first ";"; setting stores the value.
    virtual std::string Disposition() const;
    // The "NAME=" parameter of the whole "Content-Type" value.
    virtual std::string HeaderFileName() const;
    virtual void SetDisposition(std::string_view value);

    // The data for reading from position 0; the part keeps the stream until CloseSourceStream.
    // Raises the platform's file-open error when the data cannot be opened.
    virtual TStream* OpenSourceStream() = 0;
    // Frees the stream OpenSourceStream opened; harmless when nothing is open.
    virtual void CloseSourceStream() = 0;
    // Reader side: a new stream that receives the part's data, and its commit.
    virtual TStream* CreateTempStream() = 0;
    virtual void CommitTempStream() = 0;

    // Creates (replaces) the file and copies the data into it; the file is closed also on failure.
    virtual void CopyToFile(const std::string& path);
    // Copies the whole data to the destination at its position; the source is closed also on failure.
    virtual void CopyToStream(TStream& destination);

protected:
    using TKvMessagePart::TKvMessagePart;
    // Whether the source is of this part's class or of a class derived from it.
    virtual bool IsSameKind(const TPersistent* source) const;

private:
    std::string fileName_;
};
