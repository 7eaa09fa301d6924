// The parts of a message: the abstract part with its header lists, and the owning, ordered
// collection of a message's parts with its part counters and its choice of part encoder.
// Text parts live in KvText.h, attachments in KvAttachment.h and KvAttachmentFile.h.
#pragma once

#include "KvClasses.h"
#include "KvExceptions.h"
#include "headers/KvHeaderList.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

class TKvMessageEncoderInfo;
class TKvMessageParts;

enum TKvMessageEncoding { meDefault, meMIME, mePlainText };

// What the parts ask of the message that holds them. The message answers it; the parts know the
// message only through it (and as a pointer to hand out), so they stand below the message.
class TKvPartsOwner {
public:
    virtual TKvMessageEncoding Encoding() const = 0;
    virtual const std::string& AttachmentTempDirectory() const = 0;
    virtual bool ExceptionOnBlockedAttachments() const = 0;

protected:
    ~TKvPartsOwner() = default;
};

KV_DECLARE_EXCEPTION(EKvCanNotCreateMessagePart, EKvException,
                     "TKvMessagePart can not be created.  Use descendant classes. ");
// Raised by the reader's side of the parts ("Attachment %s is blocked.").
KV_DECLARE_EXCEPTION(EKvMessageCannotLoad, EKvException, "");

// The value of one parameter of a header value: the text after the first match of paramName
// (which includes its "=", e.g. "CHARSET="), compared without case and searched as plain text, up
// to the closing double quote when the value is quoted, else up to the next ";". "" when the name
// does not occur.
std::string HeaderParameterValue(std::string_view value, std::string_view paramName);

// Kind of a part as the counters see it.
enum TKvPartKind { pkText = 0, pkAttachment = 1 };

// Abstract part. Only the descendant classes can be made; the collection's own item-adding
// operation raises EKvCanNotCreateMessagePart.
class TKvMessagePart : public TCollectionItem {
public:
    KV_CLASS_NAME(TKvMessagePart)
    ~TKvMessagePart() override;

    // Copies Headers and ExtraHeaders from a part of exactly the same class; anything else raises
    // the platform's assignment error and leaves the part as it was.
    void Assign(const TPersistent* source) override;

    // Plain fields: the writer reads these, never the header forms below.
    const std::string& ContentTransfer() const { return contentTransfer_; }
    void SetContentTransfer(std::string value) { contentTransfer_ = std::move(value); }
    const std::string& ContentType() const { return contentType_; }
    void SetContentType(std::string value) { contentType_ = std::move(value); }
    const std::string& CharSet() const { return charSet_; }
    void SetCharSet(std::string value) { charSet_ = std::move(value); }
    // Index of the multipart part this part belongs to in the same collection; -1 = top level.
    int ParentPart() const { return parentPart_; }
    void SetParentPart(int index) { parentPart_ = index; }
    // The boundary of the multipart a received part came in; set by the reader only.
    const std::string& Boundary() const { return boundary_; }
    void SetBoundary(std::string value) { boundary_ = std::move(value); }

    // Further header lines, written after the part's generated ones; setting copies the lines.
    TKvHeaderList& ExtraHeaders() { return *extraHeaders_; }
    const TKvHeaderList& ExtraHeaders() const { return *extraHeaders_; }
    void SetExtraHeaders(const TStringList& lines) { extraHeaders_->Assign(lines); }
    // Header lines by name: content id, location, description, disposition and the header forms
    // of type and transfer encoding (these serve the reader).
    TKvHeaderList& Headers() { return *headers_; }
    const TKvHeaderList& Headers() const { return *headers_; }

    // Header-backed values; setting "" removes the line.
    virtual std::string ContentID() const;
    virtual void SetContentID(std::string_view value);
    virtual std::string ContentLocation() const;
    virtual void SetContentLocation(std::string_view value);
    std::string ContentDescription() const;
    void SetContentDescription(std::string_view value);

    // "Content-Type" of Headers: the whole value here, the media type alone in the descendants.
    virtual std::string HeaderContentType() const;
    virtual std::string HeaderTransferEncoding() const;
    virtual void SetHeaderContentType(std::string_view value);
    virtual void SetHeaderTransferEncoding(std::string_view value);

    virtual TKvPartKind PartKind() const { return pkAttachment; }

    // HeaderParameterValue(value, "CHARSET=").
    static std::string CharsetParameter(std::string_view value);
    // The content type the reader gives a received part whose "Content-Type" value is given.
    std::string ResolveContentType(std::string_view value) const;

    // The collection this part lives in, when it is a message's parts collection; else nullptr.
    TKvMessageParts* OwnerParts() const;
    // The message that owns that collection, as what the part asks of it; nullptr when there is
    // none.
    const TKvPartsOwner* OwnerMessage() const;

protected:
    explicit TKvMessagePart(TCollection* collection);
    // Copies the two header lists.
    void AssignHeaders(const TKvMessagePart& source);

private:
    std::string contentTransfer_;
    std::string contentType_;
    std::string charSet_;
    std::unique_ptr<TKvHeaderList> extraHeaders_;
    std::unique_ptr<TKvHeaderList> headers_;
    int parentPart_ = -1;
    std::string boundary_;
};

// The parts of a message, in order; owned by the message, owning its parts.
class TKvMessageParts : public TCollection {
public:
    KV_CLASS_NAME(TKvMessageParts)
    // Selects the "MIME" part encoder; makes sure the engine has started, since that needs the
    // registry. The message passes itself twice: as the collection's owner and as what its parts
    // ask.
    TKvMessageParts(TPersistent* collectionOwner, const TKvPartsOwner* message);

    TKvMessagePart* GetItem(int index) const { return static_cast<TKvMessagePart*>(TCollection::GetItem(index)); }
    TKvMessagePart* operator[](int index) const { return GetItem(index); }
    const TKvPartsOwner* OwnerMessage() const { return message_; }

    // Appends a new part of class T (TKvText, TKvAttachmentFile) made with the arguments that follow
    // the collection; returns it, not owning.
    template <class T, class... A> T* AddPart(A&&... args)
    {
        auto part = std::unique_ptr<T>(new T(this, std::forward<A>(args)...));
        T* raw = part.get();
        AddItem(std::move(part));
        return raw;
    }

    // Recounts the three counters below (a text part with a content id counts as text and related).
    void TallyParts();
    int AttachmentCount() const { return attachmentCount_; }
    int RelatedPartCount() const { return relatedPartCount_; }
    int TextPartCount() const { return textPartCount_; }

    // The name of the selected part encoder and its registry entry (not owned).
    const std::string& AttachmentEncoding() const { return attachmentEncoding_; }
    TKvMessageEncoderInfo* EncoderInfo() const { return encoderInfo_; }
    // Looks the name up in the registry; keeps the old name and entry when that raises
    // (EKvException "Message encoder not found: <name>").
    void SelectEncoder(std::string_view name);

private:
    const TKvPartsOwner* message_;
    std::string attachmentEncoding_;
    int attachmentCount_ = 0;
    TKvMessageEncoderInfo* encoderInfo_ = nullptr;
    int relatedPartCount_ = 0;
    int textPartCount_ = 0;
};
