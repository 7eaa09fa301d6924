// The e-mail message: header fields, address lists, its own body lines, its parts, the header
// lists it generates and receives, and the stack of MIME boundaries the writer and reader walk
// the parts with. Header generation (BuildHeaders and its helpers) lives here too.
#pragma once

#include "KvComponent.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "headers/KvCoderHeader.h"
#include "headers/KvEMailAddress.h"
#include "headers/KvHeaderList.h"
#include "headers/KvMIMEParameters.h"
#include "message/KvAttachment.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessageParts.h"
#include "message/KvText.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum TKvMessagePriority { mpHighest, mpHigh, mpNormal, mpLow, mpLowest };

class TKvMessage;

// Raised when the writer chooses the header encoding: transfer, encoding letter ('B', 'Q', '8')
// and charset, each of which the handler may change.
using TKvInitializeIsoEvent =
    std::function<void(TTransfer& VTransferHeader, char& VHeaderEncoding, std::string& VCharSet)>;
// Raised by the reader for every attachment it meets; the handler may set VAttachment to a part
// it made in the message's parts.
using TKvCreateAttachmentEvent =
    std::function<void(TKvMessage* ASender, const TStringList& AHeaders, TKvAttachment*& VAttachment)>;

// The stack of the boundaries of nested multipart levels, each with the index of the part that
// opened it. The top is kept at the end, so a push or a pop costs the same at any depth.
class TKvMIMEBoundary : public TObject {
public:
    KV_CLASS_NAME(TKvMIMEBoundary)

    void PushBoundary(std::string_view boundary, int partIndex);
    // Raises the list's "List index out of bounds (0)" on an empty stack.
    void PopBoundary();
    // "" on an empty stack.
    std::string TopBoundary() const;
    // -1 on an empty stack.
    int TopParentPart() const;
    int Depth() const { return int(levels_.size()); }
    void ClearStack();

    // A level counted from the top (0 the top); the index must be below Depth().
    const std::string& BoundaryAt(int level) const { return levels_[levels_.size() - 1 - size_t(level)].first; }
    int ParentPartAt(int level) const { return levels_[levels_.size() - 1 - size_t(level)].second; }

private:
    std::vector<std::pair<std::string, int>> levels_; // bottom first
};

class TKvMessage : public TKvBaseComponent, public TKvPartsOwner {
public:
    KV_CLASS_NAME(TKvMessage)
    // Construct through NewComponent<TKvMessage>() or NewOwnedComponent<TKvMessage>(owner).
    explicit TKvMessage(TComponent* owner = nullptr);
    ~TKvMessage() override;

    // ---- Published properties ------------------------------------------------------------------
    // Name of the selected part encoder; writing looks it up among the registered part encoders
    // and raises EKvException "Message encoder not found: <name>" (value unchanged) when absent.
    const std::string& AttachmentEncoding() const;
    void SetAttachmentEncoding(std::string_view name);

    TStringList& Body() { return *body_; }
    const TStringList& Body() const { return *body_; }
    void SetBody(const TStringList& lines) { body_->Assign(lines); }

    TKvEMailAddressList& BccList() { return *bccList_; }
    void SetBccList(const TKvEMailAddressList& list) { bccList_->Assign(&list); }
    TKvEMailAddressList& CCList() { return *ccList_; }
    void SetCCList(const TKvEMailAddressList& list) { ccList_->Assign(&list); }
    TKvEMailAddressList& FromList() { return *fromList_; }
    void SetFromList(const TKvEMailAddressList& list) { fromList_->Assign(&list); }
    TKvEMailAddressList& Recipients() { return *recipients_; }
    void SetRecipients(const TKvEMailAddressList& list) { recipients_->Assign(&list); }
    TKvEMailAddressList& ReplyTo() { return *replyTo_; }
    void SetReplyTo(const TKvEMailAddressList& list) { replyTo_->Assign(&list); }

    // Item 0 of FromList; reading adds one empty item first when the list is empty.
    TKvEMailAddressItem& From();
    // Copies address and name into From().
    void SetFrom(const TKvEMailAddressItem& item);

    const std::string& CharSet() const { return charSet_; }
    void SetCharSet(std::string value) { charSet_ = std::move(value); }
    const std::string& ContentType() const { return contentType_; }
    void SetContentType(std::string value) { contentType_ = std::move(value); }
    const std::string& ContentTransferEncoding() const { return contentTransferEncoding_; }
    void SetContentTransferEncoding(std::string value) { contentTransferEncoding_ = std::move(value); }
    // Kept, never written by header generation.
    const std::string& ContentDisposition() const { return contentDisposition_; }
    void SetContentDisposition(std::string value) { contentDisposition_ = std::move(value); }

    // 0 means: the current time when the headers are built.
    kv::TDateTime Date() const { return date_; }
    void SetDate(kv::TDateTime value) { date_ = value; }

    TKvMessageEncoding Encoding() const override { return encoding_; }
    // Stores the value, then selects "MIME" for meMIME and "UUE" for meDefault and mePlainText.
    void SetEncoding(TKvMessageEncoding value);

    // Header lines appended after the generated ones.
    TKvHeaderList& ExtraHeaders() { return *extraHeaders_; }
    void SetExtraHeaders(const TStringList& lines) { extraHeaders_->Assign(lines); }

    TStringList& NewsGroups() { return *newsGroups_; }
    void SetNewsGroups(const TStringList& lines) { newsGroups_->Assign(lines); }

    // With NoEncode the writer sends Headers and Body as they stand, without header generation.
    bool NoEncode() const { return noEncode_; }
    void SetNoEncode(bool value) { noEncode_ = value; }
    bool NoDecode() const { return noDecode_; }
    void SetNoDecode(bool value) { noDecode_ = value; }

    const std::string& Organization() const { return organization_; }
    void SetOrganization(std::string value) { organization_ = std::move(value); }
    TKvMessagePriority Priority() const { return priority_; }
    void SetPriority(TKvMessagePriority value) { priority_ = value; }

    // Written as "Disposition-Notification-To"; setting copies address and name.
    TKvEMailAddressItem& ReceiptRecipient() { return *receiptRecipient_; }
    void SetReceiptRecipient(const TKvEMailAddressItem& item);

    const std::string& References() const { return references_; }
    void SetReferences(std::string value) { references_ = std::move(value); }
    // Both directions pass through AddAngleBrackets.
    std::string InReplyTo() const;
    void SetInReplyTo(std::string_view value);

    const std::string& Subject() const { return subject_; }
    void SetSubject(std::string value) { subject_ = std::move(value); }

    // An address item of no list; setting copies address and name.
    TKvEMailAddressItem& Sender() { return *sender_; }
    void SetSender(const TKvEMailAddressItem& item);

    // True exactly when Date is 0. Writing True sets Date to 0; writing False on a message whose
    // Date is 0 stores the current local time.
    bool UseNowForDate() const { return date_ == 0; }
    void SetUseNowForDate(bool value);

    // The header block of the last BuildHeaders.
    TKvHeaderList& LastGeneratedHeaders() { return *lastGeneratedHeaders_; }
    const TKvHeaderList& LastGeneratedHeaders() const { return *lastGeneratedHeaders_; }

    // Writer option.
    bool ConvertPreamble() const { return convertPreamble_; }
    void SetConvertPreamble(bool value) { convertPreamble_ = value; }
    // Reader options.
    bool ExceptionOnBlockedAttachments() const override { return exceptionOnBlockedAttachments_; }
    void SetExceptionOnBlockedAttachments(bool value) { exceptionOnBlockedAttachments_ = value; }
    const std::string& AttachmentTempDirectory() const override { return attachmentTempDirectory_; }
    // Stores the value without one trailing path delimiter, when it differs from the stored text.
    void SetAttachmentTempDirectory(std::string_view value);

    TKvInitializeIsoEvent OnInitializeISO;
    TKvCreateAttachmentEvent OnCreateAttachment;

    // ---- Unpublished state ---------------------------------------------------------------------
    TKvMessageParts& MessageParts() { return *messageParts_; }
    const TKvMessageParts& MessageParts() const { return *messageParts_; }
    // Received header lines; header generation starts from them, NoEncode sends them as they are.
    TKvHeaderList& Headers() { return *headers_; }
    const TKvHeaderList& Headers() const { return *headers_; }
    TKvMIMEBoundary& MIMEBoundary() { return *mimeBoundary_; }
    // The letter's id: set by the reader, by the caller, or by header generation when it writes a
    // letter that has none (kept until ResetMessage).
    const std::string& MessageId() const { return messageId_; }
    // MessageId := AddAngleBrackets(value).
    void SetMessageId(std::string_view value);
    // Set by DetectSinglePart; a single-part MIME message has no content headers of its own, the
    // writer continues the header block with those of its one part.
    bool SinglePart() const { return singlePart_; }

    // ---- Life cycle ----------------------------------------------------------------------------
    // ResetHeaderFields, then ResetBody. Keeps InReplyTo, AttachmentEncoding,
    // AttachmentTempDirectory, NoEncode, NoDecode, ExceptionOnBlockedAttachments and both events.
    virtual void ResetMessage();
    void ResetHeaderFields();
    // Frees every part, then empties Body.
    void ResetBody();

    // ---- Header generation ---------------------------------------------------------------------
    // Settles Encoding, the transfer encodings and the content type, then fills LastGeneratedHeaders.
    // Raises the registry's error for an unregistered AttachmentEncoding; the lines set so far stay.
    void BuildHeaders();
    // The header-encoding triple from the system language, then OnInitializeISO.
    void ComputeHeaderEncoding(TTransfer& transfer, char& headerEncoding, std::string& charSet);
    // Stores and returns whether this is a MIME message of exactly one part and a blank Body.
    bool DetectSinglePart();
    // True when Body (each line followed by CR LF) holds only TAB, LF, CR and blanks.
    bool BodyIsBlank() const;

    // ---- Events --------------------------------------------------------------------------------
    virtual void FireInitializeISO(TTransfer& transfer, char& headerEncoding, std::string& charSet);
    // The handler's part, or a new TKvAttachmentFile with an empty file name in MessageParts.
    virtual TKvAttachment* FireCreateAttachment(const TStringList& headers);

    // ---- Writing -------------------------------------------------------------------------------
    // Writes the message into the stream as the session sends it, through the MIME writer
    // (KvMessageWriter.h) without events: SMTP data, dot-stuffed; with headersOnly only the
    // generated header lines, else headers, body and a final "." line. Into a TKvCountingStream a
    // Base64 attachment is counted from its data's size, neither read nor encoded: the count is
    // the same. The stream keeps what was written up to a failure.
    void WriteToStream(TStream& stream, bool headersOnly = false);

    // ---- Reader --------------------------------------------------------------------------------
    // Fills the fields from the received Headers (content fields, subject, addresses, id, date,
    // priority, the boundary of a multipart message, Encoding). Errors of the address parser and
    // of the time-zone query propagate; the fields after the failing one keep their values.
    // The reader calls it when it has read the header block (TKvMessageClient::ReadHeaders).
    void ApplyReceivedHeaders();
    // "urgent" anywhere -> mpHigh, "non-priority" -> mpLow, else the leading number 1..5 (3 when
    // there is none; numbers outside 1..5 are clamped to the nearest end).
    static TKvMessagePriority PriorityFromText(std::string_view text);
    // Set by the reader when it reads the message's own body as its single part.
    void SetSinglePart(bool value) { singlePart_ = value; }

    // ---- Reader helpers ------------------------------------------------------------------------
    // The charset parameter of a content-type value, in upper case; "" when there is none.
    static std::string CharsetOfContentType(std::string_view contentType);

protected:
    void InitializeComponent() override;

private:
    std::unique_ptr<TStringList> body_;
    std::unique_ptr<TKvEMailAddressList> recipients_;
    std::unique_ptr<TKvEMailAddressList> bccList_;
    std::unique_ptr<TKvEMailAddressList> ccList_;
    std::unique_ptr<TKvMessageParts> messageParts_;
    std::unique_ptr<TStringList> newsGroups_;
    std::unique_ptr<TKvHeaderList> headers_;
    std::unique_ptr<TKvEMailAddressList> fromList_;
    std::unique_ptr<TKvEMailAddressList> replyTo_;
    std::unique_ptr<TKvEMailAddressItem> sender_;
    std::unique_ptr<TKvHeaderList> extraHeaders_;
    std::unique_ptr<TKvEMailAddressItem> receiptRecipient_;
    std::unique_ptr<TKvMIMEBoundary> mimeBoundary_;
    std::unique_ptr<TKvHeaderList> lastGeneratedHeaders_;

    std::string charSet_;
    std::string contentType_;
    std::string contentTransferEncoding_;
    std::string contentDisposition_;
    kv::TDateTime date_ = 0;
    TKvMessageEncoding encoding_ = meDefault;
    bool noEncode_ = false;
    bool noDecode_ = false;
    std::string organization_;
    TKvMessagePriority priority_ = mpNormal;
    std::string references_;
    std::string inReplyTo_;
    std::string subject_;
    bool convertPreamble_ = true;
    bool exceptionOnBlockedAttachments_ = false;
    std::string attachmentTempDirectory_;
    std::string messageId_;
    bool singlePart_ = false;
};

// A new message id "<unique@host>" (RFC 5322 section 3.6.4): the unique part from the time, a count
// of the process and the system's random source; the host is the domain of the sender's address,
// else the computer name (else "localhost"), reduced to letters, digits, "-" and ".".
std::string NewMessageId(std::string_view senderAddress);

// "" stays ""; otherwise "<" in front unless the text starts with it, ">" after unless it ends with it.
std::string AddAngleBrackets(std::string_view text);
// The text of the "Date" header: "Mon, 14 Dec 2026 10:15:30 +0300" (RFC 5322 section 3.3),
// English names whatever the locale, the zone from LocalUtcOffset.
std::string InternetDateString(kv::TDateTime value);
// "+hhmm" / "-hhmm" for an offset from UTC given as a fraction of a day, positive east of UTC.
std::string ZoneOffsetString(kv::TDateTime offset);
