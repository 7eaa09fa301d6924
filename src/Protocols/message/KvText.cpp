/*
 * Keeps a text part's body lines and rewrites its Content-Type so that either the media type or
 * the CHARSET parameter can be replaced while the other is kept.
 */
#include "message/KvText.h"

#include "KvSysUtils.h"

#include <typeinfo>

namespace {

// With no ';' find gives npos and substr keeps the whole value; "text/plain; charset=x" gives
// "text/plain".
std::string BeforeSemicolon(const std::string& value)
{
    return value.substr(0, value.find(';'));
}

} // namespace

TKvText::TKvText(TCollection* collection, const TStringList* lines)
    : TKvMessagePart(collection), body_(std::make_unique<TStringList>())
{
    if (lines)
        body_->Assign(*lines);
}

TKvText::~TKvText() = default;

TKvText* TKvText::Create(TKvMessageParts& parts, const TStringList* lines)
{
    return parts.AddPart<TKvText>(lines);
}

void TKvText::Assign(const TPersistent* source)
{
    // typeid compares exact dynamic types, so a class derived from TKvText falls through to the
    // base Assign.
    if (source && typeid(*source) == typeid(*this)) {
        const auto& other = static_cast<const TKvText&>(*source);
        AssignHeaders(other);
        body_->Assign(*other.body_);
        return;
    }
    TKvMessagePart::Assign(source);
}

std::string TKvText::HeaderContentType() const
{
    return BeforeSemicolon(TKvMessagePart::HeaderContentType());
}

void TKvText::SetHeaderContentType(std::string_view value)
{
    // The charset is read before SetHeader overwrites the header value that holds it.
    const std::string charSet = CharsetParameter(Headers().HeaderValue("Content-Type"));
    Headers().SetHeader("Content-Type", kv::Format("%s; CHARSET=\"%s\"", value, charSet));
}

void TKvText::SetHeaderCharSet(std::string_view value)
{
    Headers().SetHeader("Content-Type", kv::Format("%s; CHARSET=\"%s\"", HeaderContentType(), value));
}

bool TKvText::HasEightBitChars() const
{
    for (const std::string& line : *body_)
        for (char c : line)
            if (static_cast<unsigned char>(c) > 127)
                return true;
    return false;
}
