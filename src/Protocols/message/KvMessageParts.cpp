#include "message/KvMessageParts.h"

#include "KvSysUtils.h"
#include "message/KvEngineStartup.h"
#include "message/KvMessageCoder.h"

#include <typeinfo>

std::string HeaderParameterValue(std::string_view value, std::string_view paramName)
{
    // The name is searched as plain text on purpose: "NAME=" also finds "FILENAME=", which is how
    // received parts have always been read.
    const std::string upper = kv::UpperCase(value);
    const size_t at = paramName.empty() ? std::string::npos : upper.find(kv::UpperCase(paramName));
    if (at == std::string::npos)
        return {};
    std::string_view rest = value.substr(at + paramName.size());
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find(';')));
}

// ---- TKvMessagePart ----------------------------------------------------------------------------

TKvMessagePart::TKvMessagePart(TCollection* collection)
    : TCollectionItem(collection), extraHeaders_(std::make_unique<TKvHeaderList>()),
      headers_(std::make_unique<TKvHeaderList>())
{
}

TKvMessagePart::~TKvMessagePart() = default;

void TKvMessagePart::AssignHeaders(const TKvMessagePart& source)
{
    headers_->Assign(*source.headers_);
    extraHeaders_->Assign(*source.extraHeaders_);
}

void TKvMessagePart::Assign(const TPersistent* source)
{
    if (source && typeid(*source) == typeid(*this)) {
        AssignHeaders(static_cast<const TKvMessagePart&>(*source));
        return;
    }
    TCollectionItem::Assign(source);
}

std::string TKvMessagePart::ContentID() const
{
    return headers_->HeaderValue("Content-ID");
}
void TKvMessagePart::SetContentID(std::string_view value)
{
    headers_->SetHeader("Content-ID", value);
}
std::string TKvMessagePart::ContentLocation() const
{
    return headers_->HeaderValue("Content-Location");
}
void TKvMessagePart::SetContentLocation(std::string_view value)
{
    headers_->SetHeader("Content-Location", value);
}
std::string TKvMessagePart::ContentDescription() const
{
    return headers_->HeaderValue("Content-Description");
}
void TKvMessagePart::SetContentDescription(std::string_view value)
{
    headers_->SetHeader("Content-Description", value);
}

std::string TKvMessagePart::HeaderContentType() const
{
    return headers_->HeaderValue("Content-Type");
}
std::string TKvMessagePart::HeaderTransferEncoding() const
{
    return headers_->HeaderValue("Content-Transfer-Encoding");
}
void TKvMessagePart::SetHeaderContentType(std::string_view value)
{
    headers_->SetHeader("Content-Type", value);
}
void TKvMessagePart::SetHeaderTransferEncoding(std::string_view value)
{
    headers_->SetHeader("Content-Transfer-Encoding", value);
}

std::string TKvMessagePart::CharsetParameter(std::string_view value)
{
    return HeaderParameterValue(value, "CHARSET=");
}

TKvMessageParts* TKvMessagePart::OwnerParts() const
{
    return dynamic_cast<TKvMessageParts*>(Collection());
}

const TKvPartsOwner* TKvMessagePart::OwnerMessage() const
{
    TKvMessageParts* parts = OwnerParts();
    return parts ? parts->OwnerMessage() : nullptr;
}

std::string TKvMessagePart::ResolveContentType(std::string_view value) const
{
    if (!value.empty())
        return kv::Trim(value.substr(0, value.find(';')));
    const TKvPartsOwner* message = OwnerMessage();
    if (!message || message->Encoding() != meMIME)
        return {};
    if (parentPart_ != -1) {
        TKvMessageParts* parts = OwnerParts();
        // A bad parent index is the received text's fault; the platform's index check reports it.
        const std::string parentType =
            kv::LowerCase(parts->GetItem(parentPart_)->Headers().HeaderValue("Content-Type"));
        if (parentType.find("multipart/digest") != std::string::npos)
            return "message/rfc822";
    }
    return "text/plain";
}

// ---- TKvMessageParts ---------------------------------------------------------------------------

TKvMessageParts::TKvMessageParts(TPersistent* collectionOwner, const TKvPartsOwner* message)
    : TCollection([](TCollection*) -> std::unique_ptr<TCollectionItem> { throw EKvCanNotCreateMessagePart(); },
                  collectionOwner),
      message_(message)
{
    KvEngineStartup();
    SelectEncoder("MIME");
}

void TKvMessageParts::TallyParts()
{
    attachmentCount_ = 0;
    relatedPartCount_ = 0;
    textPartCount_ = 0;
    for (int i = 0; i < Count(); ++i) {
        const TKvMessagePart* part = GetItem(i);
        if (!part->ContentID().empty())
            ++relatedPartCount_;
        if (part->PartKind() == pkText)
            ++textPartCount_;
        else
            ++attachmentCount_;
    }
}

void TKvMessageParts::SelectEncoder(std::string_view name)
{
    TKvMessageEncoderInfo* info = TKvMessageEncoderList::FindByName(name);
    encoderInfo_ = info;
    attachmentEncoding_ = std::string(name);
}
