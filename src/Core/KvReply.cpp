#include "KvReply.h"

#include "KvSysUtils.h"

namespace {

// The general reply leaves its grammar to the protocol classes; calling a grammar operation on
// it is a programming error, reported as the platform reports a call of an abstract method.
[[noreturn]] void RaiseAbstract()
{
    throw EKvException("Abstract Error");
}

} // namespace

TKvReply::TKvReply(TCollection* collection, TObject* extra) : TCollectionItem(collection), extra_(extra) {}

TKvReply::~TKvReply() = default;

std::unique_ptr<TKvReply> TKvReply::CreateWithTexts(TCollection* collection, TObject* extra)
{
    return std::make_unique<TKvReply>(collection, extra);
}

void TKvReply::SetCode(const std::string& code)
{
    if (code == code_)
        return;
    if (!IsValidCode(code))
        throw EKvException(kv::Format("Reply Code is not valid: %s", code));
    if (TCollection* owner = Collection()) {
        for (int i = 0; i < owner->Count(); ++i) {
            auto* other = dynamic_cast<const TKvReply*>(owner->GetItem(i));
            if (other && other != this && other->code_ == code)
                throw EKvException("Reply already exists for " + code);
        }
    }
    Reset();
    code_ = code;
}

int TKvReply::CodeNumber() const
{
    return kv::StrToIntDef(kv::Trim(code_), 0);
}

void TKvReply::SetCodeNumber(int code)
{
    SetCode(kv::IntToStr(code));
}

void TKvReply::SetReplyByCode(const std::string& code, const std::string& text)
{
    SetCode(code);
    text_.SetText(text);
}

void TKvReply::SetReplyByNumber(int code, const std::string& text)
{
    SetReplyByCode(kv::IntToStr(code), text);
}

std::string TKvReply::GetDisplayName() const
{
    if (text_.Empty())
        return code_;
    return code_ + " " + text_[0];
}

TStringList& TKvReply::FormattedLinesBuffer()
{
    formattedLines_.Clear();
    return formattedLines_;
}

bool TKvReply::IsValidCode(const std::string&) const
{
    return true;
}

TStringList& TKvReply::FormatReplyLines()
{
    return FormattedLinesBuffer();
}

void TKvReply::ParseReplyLines(const TStringList&)
{
    RaiseAbstract();
}

void TKvReply::Reset()
{
    text_.Clear();
    code_.clear();
}

bool TKvReply::IsLastLine(const std::string&) const
{
    return false;
}

void TKvReply::ThrowReplyError() const
{
    RaiseAbstract();
}

bool TKvReply::HasReply() const
{
    return !code_.empty();
}

void TKvReply::AssignTo(TPersistent* dest) const
{
    if (auto* target = dynamic_cast<TKvReply*>(dest)) {
        if (target == this)
            return;
        target->Reset();
        target->SetCode(code_);
        target->text_.Assign(text_);
        return;
    }
    TCollectionItem::AssignTo(dest);
}
