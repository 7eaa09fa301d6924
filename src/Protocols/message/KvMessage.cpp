#include "message/KvMessage.h"

#include "KvCountingStream.h"
#include "KvSystem.h"
#include "headers/KvCharsets.h"
#include "headers/KvCoderHeader.h"
#include "headers/KvGlobalProtocols.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "message/KvDotStuffingFilter.h"
#include "message/KvMessageCoder.h"
#include "message/KvMessageWriter.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <vector>

// ---- TKvMIMEBoundary ---------------------------------------------------------------------------

void TKvMIMEBoundary::PushBoundary(std::string_view boundary, int partIndex)
{
    levels_.emplace_back(std::string(boundary), partIndex);
}

void TKvMIMEBoundary::PopBoundary()
{
    if (levels_.empty())
        kv::RaiseListIndexError(0);
    levels_.pop_back();
}

std::string TKvMIMEBoundary::TopBoundary() const
{
    return levels_.empty() ? std::string() : levels_.back().first;
}

int TKvMIMEBoundary::TopParentPart() const
{
    return levels_.empty() ? -1 : levels_.back().second;
}

void TKvMIMEBoundary::ClearStack()
{
    levels_.clear();
}

// ---- TKvMessage: life cycle --------------------------------------------------------------------

TKvMessage::TKvMessage(TComponent* owner) : TKvBaseComponent(owner) {}

TKvMessage::~TKvMessage()
{
    // The parts may look back at the message while they go (a temporary file's part), so they go
    // first, while everything else still stands.
    messageParts_.reset();
}

void TKvMessage::InitializeComponent()
{
    TKvBaseComponent::InitializeComponent();
    body_ = std::make_unique<TStringList>();
    recipients_ = std::make_unique<TKvEMailAddressList>(this);
    bccList_ = std::make_unique<TKvEMailAddressList>(this);
    ccList_ = std::make_unique<TKvEMailAddressList>(this);
    messageParts_ = std::make_unique<TKvMessageParts>(this, this);
    newsGroups_ = std::make_unique<TStringList>();
    headers_ = std::make_unique<TKvHeaderList>();
    fromList_ = std::make_unique<TKvEMailAddressList>(this);
    replyTo_ = std::make_unique<TKvEMailAddressList>(this);
    sender_ = std::make_unique<TKvEMailAddressItem>();
    extraHeaders_ = std::make_unique<TKvHeaderList>();
    receiptRecipient_ = std::make_unique<TKvEMailAddressItem>();
    mimeBoundary_ = std::make_unique<TKvMIMEBoundary>();
    lastGeneratedHeaders_ = std::make_unique<TKvHeaderList>();
    noDecode_ = false;
    ResetMessage();
    encoding_ = meDefault;
}

void TKvMessage::ResetMessage()
{
    ResetHeaderFields();
    ResetBody();
}

void TKvMessage::ResetHeaderFields()
{
    ccList_->Clear();
    bccList_->Clear();
    date_ = 0;
    fromList_->Clear();
    newsGroups_->Clear();
    organization_.clear();
    references_.clear();
    replyTo_->Clear();
    subject_.clear();
    recipients_->Clear();
    priority_ = mpNormal;
    receiptRecipient_->SetText("");
    contentType_.clear();
    charSet_.clear();
    contentTransferEncoding_.clear();
    contentDisposition_.clear();
    sender_->SetText("");
    headers_->Clear();
    extraHeaders_->Clear();
    mimeBoundary_->ClearStack();
    messageId_.clear();
    lastGeneratedHeaders_->Clear();
    // The field alone: the selected part encoder stays what the last writing chose.
    encoding_ = meDefault;
    convertPreamble_ = true;
    singlePart_ = false;
}

void TKvMessage::ResetBody()
{
    messageParts_->Clear();
    body_->Clear();
}

// ---- TKvMessage: properties --------------------------------------------------------------------

const std::string& TKvMessage::AttachmentEncoding() const
{
    return messageParts_->AttachmentEncoding();
}

void TKvMessage::SetAttachmentEncoding(std::string_view name)
{
    messageParts_->SelectEncoder(name);
}

TKvEMailAddressItem& TKvMessage::From()
{
    if (fromList_->Count() == 0)
        fromList_->Add();
    return *fromList_->GetItem(0);
}

void TKvMessage::SetFrom(const TKvEMailAddressItem& item)
{
    TKvEMailAddressItem& from = From();
    from.SetAddress(item.Address());
    from.SetName(item.Name());
}

void TKvMessage::SetReceiptRecipient(const TKvEMailAddressItem& item)
{
    receiptRecipient_->SetAddress(item.Address());
    receiptRecipient_->SetName(item.Name());
}

void TKvMessage::SetSender(const TKvEMailAddressItem& item)
{
    sender_->SetAddress(item.Address());
    sender_->SetName(item.Name());
}

void TKvMessage::SetEncoding(TKvMessageEncoding value)
{
    encoding_ = value;
    SetAttachmentEncoding(value == meMIME ? "MIME" : "UUE");
}

std::string TKvMessage::InReplyTo() const
{
    return AddAngleBrackets(inReplyTo_);
}

void TKvMessage::SetInReplyTo(std::string_view value)
{
    inReplyTo_ = AddAngleBrackets(value);
}

void TKvMessage::SetMessageId(std::string_view value)
{
    messageId_ = AddAngleBrackets(value);
}

void TKvMessage::SetUseNowForDate(bool value)
{
    if (value == UseNowForDate())
        return;
    date_ = value ? 0 : kv::sys::Now();
}

void TKvMessage::SetAttachmentTempDirectory(std::string_view value)
{
    if (value == attachmentTempDirectory_)
        return;
    std::string dir(value);
    // The root directory keeps its only delimiter: without it the text would mean "the default".
    if (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    attachmentTempDirectory_ = std::move(dir);
}

// ---- TKvMessage: events ------------------------------------------------------------------------

void TKvMessage::FireInitializeISO(TTransfer& transfer, char& headerEncoding, std::string& charSet)
{
    if (OnInitializeISO)
        OnInitializeISO(transfer, headerEncoding, charSet);
}

TKvAttachment* TKvMessage::FireCreateAttachment(const TStringList& headers)
{
    TKvAttachment* result = nullptr;
    if (OnCreateAttachment)
        OnCreateAttachment(this, headers, result);
    if (!result)
        result = TKvAttachmentFile::Create(*messageParts_, std::string());
    return result;
}

// ---- Reader helpers ----------------------------------------------------------------------------

std::string TKvMessage::CharsetOfContentType(std::string_view contentType)
{
    const std::string upper = kv::UpperCase(contentType);
    const size_t at = upper.find("CHARSET=");
    if (at == std::string::npos)
        return {};
    std::string_view rest = std::string_view(upper).substr(at + 8);
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find(';')));
}

std::string AddAngleBrackets(std::string_view text)
{
    if (text.empty())
        return {};
    std::string result;
    result.reserve(text.size() + 2);
    if (text.front() != '<')
        result += '<';
    result += text;
    if (text.back() != '>')
        result += '>';
    return result;
}

// ---- Header generation -------------------------------------------------------------------------

namespace {

// An identity encoding by its known name ("7bit", "8bit", "binary"); an unknown name is not one.
bool IsIdentityTransfer(std::string_view name)
{
    const TKvTransferEncoding& transfer = KvTransferEncodingOf(name);
    return transfer.IsCopied() && !transfer.name.empty();
}

// A domain as it may stand after the "@" of a message id: letters, digits, "-" and "."; anything
// else (a blank, a bracket, a line break from a careless caller) is left out.
std::string DomainPart(std::string_view text)
{
    std::string out;
    for (char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
            out += c;
    while (!out.empty() && out.front() == '.')
        out.erase(out.begin());
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

// Deletes every line of the field, continuation lines included.
void DeleteEveryHeader(TKvHeaderList& h, std::string_view name)
{
    while (h.IndexOfHeader(name) >= 0)
        h.SetHeader(name, "");
}

// A single part's content fields are the ones the writer gives the part: a received copy left in
// the block would stand beside them, and a reader takes the first of two (which may name another
// encoding than the data now has).
void DropReceivedFieldsOfTheSinglePart(TKvHeaderList& h, const TKvMessagePart& part)
{
    DeleteEveryHeader(h, "Content-Type");
    DeleteEveryHeader(h, "Content-Transfer-Encoding");
    // A file of its own format (BinHex) gets no disposition line from the writer: a received one
    // still tells its reader how to show it.
    if (part.PartKind() == pkAttachment && !KvTransferEncodingOf(part.ContentTransfer()).typeOnly)
        DeleteEveryHeader(h, "Content-Disposition");
    if (!part.ContentID().empty())
        DeleteEveryHeader(h, "Content-ID");
}

} // namespace

std::string NewMessageId(std::string_view senderAddress)
{
    std::string host;
    if (const size_t at = senderAddress.rfind('@'); at != std::string_view::npos)
        host = DomainPart(senderAddress.substr(at + 1));
    if (host.empty())
        host = DomainPart(GetLocalComputerName());
    if (host.empty())
        host = "localhost";
    // Time, a count of this process and 64 bits from the system's random source: unique across
    // letters of this process and, with overwhelming likelihood, across processes and machines.
    static std::atomic<uint32_t> counter{0};
    std::random_device device;
    const uint64_t random = (uint64_t(device()) << 32) ^ uint64_t(device());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char unique[64];
    std::snprintf(unique, sizeof unique, "%llx.%016llx.%x", static_cast<unsigned long long>(ms),
                  static_cast<unsigned long long>(random), unsigned(counter.fetch_add(1) + 1));
    std::string id;
    id.reserve(host.size() + 48);
    id.append(1, '<').append(unique).append(1, '@').append(host).append(1, '>');
    return id;
}

bool TKvMessage::BodyIsBlank() const
{
    // Every line is followed by CR LF in the body's text, so only the lines' own bytes can differ.
    for (const std::string& line : *body_)
        for (char c : line)
            if (c != '\t' && c != '\n' && c != '\r' && c != ' ')
                return false;
    return true;
}

bool TKvMessage::DetectSinglePart()
{
    singlePart_ = false;
    if (encoding_ == meMIME && messageParts_->Count() == 1 && BodyIsBlank())
        singlePart_ = true;
    return singlePart_;
}

void TKvMessage::ComputeHeaderEncoding(TTransfer& transfer, char& headerEncoding, std::string& charSet)
{
    // The engine's text is the program's own code page whatever the user's locale (the platform
    // converts at its border), so its words are labelled with that charset and no text is taken
    // for Shift_JIS; the locale's language still chooses B or Q words.
    transfer = bit8;
    headerEncoding = KvHeaderEncodingBase64;
    charSet = std::string(CharsetName(KvCharsetRowWindows1251));
    if (GetSystemCharsetIndex() == KvCharsetRowISO88591)
        headerEncoding = KvHeaderEncodingQ;
    FireInitializeISO(transfer, headerEncoding, charSet);
}

void TKvMessage::BuildHeaders()
{
    TKvMessageParts& parts = *messageParts_;
    parts.TallyParts();
    if (encoding_ == meDefault)
        SetEncoding(parts.Count() > 0 ? meMIME : mePlainText);

    for (int i = 0; i < parts.Count(); ++i) {
        TKvMessagePart& part = *parts[i];
        if (part.ContentTransfer().empty())
            continue;
        if (encoding_ == meMIME) {
            if (!KvTransferEncodingOf(part.ContentTransfer()).mime)
                part.SetContentTransfer("base64");
        } else if (encoding_ == mePlainText && part.PartKind() == pkAttachment) {
            // Only attachments are uuencoded in the plain-text layout; a text part is written as
            // it stands, so calling its encoding "UUE" would label plain lines as encoded data.
            if (!KvTransferEncodingOf(part.ContentTransfer()).plainText)
                part.SetContentTransfer("UUE");
        }
    }

    if (parts.Count() > 0 && !contentTransferEncoding_.empty() && !IsIdentityTransfer(contentTransferEncoding_))
        contentTransferEncoding_.clear();

    std::string boundary;
    if (encoding_ == meMIME) {
        boundary = BoundaryGenerator().SharedBoundary();
        if (contentType_.empty()) {
            if (parts.TextPartCount() > 1 && parts.AttachmentCount() == 0)
                contentType_ = "multipart/alternative";
            else if (parts.AttachmentCount() > 0)
                contentType_ = "multipart/mixed";
            else
                contentType_ = "text/plain";
        }
        TKvMessageEncoderList::FindByName(AttachmentEncoding())->PrepareHeaders(*this);
    }

    TTransfer transfer = bit8;
    char letter = KvHeaderEncodingBase64;
    std::string charSet;
    ComputeHeaderEncoding(transfer, letter, charSet);

    TKvHeaderList& h = *lastGeneratedHeaders_;
    h.Clear();
    if (headers_->Count() > 0)
        h.AddStrings(*headers_);

    h.SetHeader("From", EncodeAddressListForHeader(*fromList_, letter, transfer, true, charSet));
    h.SetHeader("Subject",
                EncodeHeaderText(subject_, "", letter, transfer, charSet, int(std::string_view("Subject: ").size())));
    h.SetHeader("To", EncodeAddressListForHeader(*recipients_, letter, transfer, false, charSet));
    h.SetHeader("Cc", EncodeAddressListForHeader(*ccList_, letter, transfer, false, charSet));
    // Blind copies reach only the envelope, the first of the ways RFC 5322 section 3.6.3 names; a
    // received "Bcc" line goes as well.
    h.SetHeader("Bcc", "");
    h.SetHeader("Newsgroups", newsGroups_->CommaText());

    const bool single = DetectSinglePart();
    if (encoding_ != meMIME) {
        h.SetHeader("Content-Transfer-Encoding", contentTransferEncoding_);
        h.SetHeader("Content-Type", contentType_);
    } else if (single) {
        // The writer continues the block with the one part's own content headers.
        h.SetHeader("MIME-Version", "1.0");
        DropReceivedFieldsOfTheSinglePart(h, *parts[0]);
    } else {
        h.SetHeader("Content-Type", contentType_);
        if (!charSet_.empty())
            h.SetHeader("Content-Type", h.HeaderValue("Content-Type") + ";\r\n\tcharset=\"" + charSet_ + "\"");
        if (parts.Count() > 0)
            h.SetHeader("Content-Type", h.HeaderValue("Content-Type") + "; boundary=\"" + boundary + "\"");
        h.SetHeader("MIME-Version", "1.0");
        h.SetHeader("Content-Transfer-Encoding", contentTransferEncoding_);
    }

    h.SetHeader("Sender", sender_->Text());
    h.SetHeader("Reply-To", EncodeAddressListForHeader(*replyTo_, letter, transfer, false, charSet));
    h.SetHeader("Organization", EncodeHeaderText(organization_, "", letter, transfer, charSet,
                                                 int(std::string_view("Organization: ").size())));
    h.SetHeader("Disposition-Notification-To",
                EncodeAddressForHeader(*receiptRecipient_, letter, transfer, false, charSet));
    h.SetHeader("References", references_);
    h.SetHeader("Date", InternetDateString(UseNowForDate() ? kv::sys::Now() : date_));
    if (priority_ != mpNormal)
        h.SetHeader("X-Priority", kv::IntToStr(int(priority_) + 1));
    else
        // With its continuation lines: left behind, they would be read as part of the header above.
        h.SetHeader("X-Priority", "");
    h.AddStrings(*extraHeaders_);

    const std::string inReplyTo = InReplyTo();
    if (!inReplyTo.empty()) {
        h.SetHeader("In-Reply-To", inReplyTo);
    } else {
        const std::string messageId = h.HeaderValue("Message-ID");
        if (!messageId.empty())
            h.SetHeader("In-Reply-To", messageId);
    }

    // Large providers refuse a letter without an id. One the message already has (received, in the
    // extra headers, or set) is kept; a new one is kept in the message, so that every writing of
    // this letter (the progress measurement renders it again) carries the same id. It is set after
    // the reply rule above, which reads a received id only.
    if (h.IndexOfHeader("Message-ID") < 0) {
        if (messageId_.empty())
            messageId_ = NewMessageId(fromList_->Count() > 0 ? fromList_->GetItem(0)->Address() : std::string());
        h.SetHeader("Message-ID", messageId_);
    }
    KeepHeaderLinesWhole(h);
}

std::string ZoneOffsetString(kv::TDateTime offset)
{
    const long long minutes = std::llround(std::fabs(offset) * 1440.0);
    return kv::Format("%s%.2d%.2d", offset < 0 ? "-" : "+", int(minutes / 60), int(minutes % 60));
}

std::string InternetDateString(kv::TDateTime value)
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const kv::DateParts d = kv::DecodeDateTime(value);
    const std::string time = kv::Format("%.2d:%.2d:%.2d", d.hour, d.minute, d.second);
    return kv::Format("%s, %d %s %d %s %s", kDays[d.dayOfWeek - 1], d.day, kMonths[d.month - 1], d.year, time,
                      ZoneOffsetString(LocalUtcOffset()));
}

// ---- Writing ----------------------------------------------------------------------------------

void TKvMessage::WriteToStream(TStream& stream, bool headersOnly)
{
    TKvDotStuffedStream data(stream);
    TKvMessageWriter writer(data);
    writer.SetCounter(dynamic_cast<TKvCountingStream*>(&stream));
    writer.WriteMessage(*this, headersOnly);
    if (!headersOnly)
        stream.WriteString(".\r\n");
}

// ---- Reading ----------------------------------------------------------------------------------

namespace {

// The addresses of a received address header, each display name decoded after the list is cut
// into addresses: a name that needed encoded words because of a "," ";" "(" or a double quote
// would otherwise fall apart into addresses of its own.
void ParseEncodedAddressList(TKvEMailAddressList& list, std::string_view value)
{
    list.ParseAddressList(value);
    for (int i = 0; i < list.Count(); ++i) {
        TKvEMailAddressItem* item = list[i];
        if (item->Name().find("=?") != std::string::npos)
            item->SetName(DecodeHeaderText(item->Name()));
    }
}

} // namespace

void TKvMessage::ApplyReceivedHeaders()
{
    const TKvHeaderList& h = Headers();
    const std::string contentType = h.HeaderValue("Content-Type");
    std::string type = kv::Trim(std::string_view(contentType).substr(0, contentType.find(';')));
    // Without a type the text is plain text (RFC 2045 section 5.2).
    SetContentType(type.empty() ? std::string("text/plain") : type);
    SetCharSet(CharsetOfContentType(contentType));
    SetContentTransferEncoding(h.HeaderValue("Content-Transfer-Encoding"));
    SetContentDisposition(h.HeaderValue("Content-Disposition"));
    SetSubject(DecodeHeaderText(h.HeaderValue("Subject")));
    ParseEncodedAddressList(FromList(), h.HeaderValue("From"));
    SetMessageId(h.HeaderValue("Message-Id"));
    SplitCommaList(NewsGroups(), h.HeaderValue("Newsgroups"));
    ParseEncodedAddressList(Recipients(), h.HeaderValue("To"));
    ParseEncodedAddressList(CCList(), h.HeaderValue("Cc"));
    ParseEncodedAddressList(BccList(), h.HeaderValue("Bcc"));
    SetOrganization(h.HeaderValue("Organization"));
    ReceiptRecipient().SetText(h.HeaderValue("Disposition-Notification-To"));
    if (ReceiptRecipient().Text().empty())
        ReceiptRecipient().SetText(h.HeaderValue("Return-Receipt-To"));
    SetReferences(h.HeaderValue("References"));
    ReplyTo().ParseAddressList(h.HeaderValue("Reply-To"));
    SetDate(ZonedToLocalDateTime(h.HeaderValue("Date")));
    Sender().SetText(h.HeaderValue("Sender"));
    const std::string priority = h.HeaderValue("Priority");
    SetPriority(PriorityFromText(priority.empty() ? h.HeaderValue("X-Priority") : priority));
    const std::string boundary = ReceivedBoundaryOfContentType(contentType);
    if (!boundary.empty())
        MIMEBoundary().PushBoundary(boundary, -1);
    // Only a message that says MIME-Version is a MIME message (RFC 2045 section 4).
    SetEncoding(h.HeaderValue("MIME-Version").empty() ? mePlainText : meMIME);
}

TKvMessagePriority TKvMessage::PriorityFromText(std::string_view text)
{
    const std::string lower = kv::LowerCase(text);
    if (lower.find("urgent") != std::string::npos)
        return mpHigh;
    if (lower.find("non-priority") != std::string::npos)
        return mpLow;
    const std::string trimmed = kv::Trim(text);
    const std::string word = kv::Trim(std::string_view(trimmed).substr(0, trimmed.find(' ')));
    int n = kv::StrToIntDef(word, 3);
    // Numbers outside the scale keep to its nearest end.
    if (n < 1)
        n = 1;
    if (n > 5)
        n = 5;
    return static_cast<TKvMessagePriority>(n - 1);
}
