#include "KvReplyRFC.h"

#include "KvSysUtils.h"

std::unique_ptr<TKvReply> TKvReplyRFC::CreateWithTexts(TCollection* collection, TObject* extra)
{
    return std::make_unique<TKvReplyRFC>(collection, extra);
}

bool TKvReplyRFC::IsValidCode(const std::string& code) const
{
    std::string trimmed = kv::Trim(code);
    if (trimmed.empty())
        return true;
    int n = kv::StrToIntDef(trimmed, 0);
    return n >= 100 && n <= 999;
}

TStringList& TKvReplyRFC::FormatReplyLines()
{
    TStringList& out = FormattedLinesBuffer();
    const int n = CodeNumber();
    const std::string code = kv::IntToStr(n);
    if (n < 1) {
        out.Assign(Text());
        return out;
    }
    if (Text().Empty()) {
        out.Add(code);
        return out;
    }
    for (int i = 0; i < Text().Count(); ++i)
        out.Add(code + (i + 1 < Text().Count() ? "-" : " ") + Text()[i]);
    return out;
}

void TKvReplyRFC::ParseReplyLines(const TStringList& lines)
{
    Reset();
    if (lines.Empty())
        return;
    SetCode(kv::Trim(kv::Copy(lines[0], 1, 3)));
    for (const std::string& line : lines)
        Text().Add(kv::Copy(line, 5, (long long)line.size()));
}

bool TKvReplyRFC::IsLastLine(const std::string& line) const
{
    return line.size() < 4 || line[3] == ' ';
}

void TKvReplyRFC::ThrowReplyError() const
{
    throw EKvReplyRFCError(CodeNumber(), ErrorMessage());
}

bool TKvReplyRFC::HasReply() const
{
    return CodeNumber() > 0 || !Text().Empty();
}

void TKvReplyRFC::AssignTo(TPersistent* dest) const
{
    if (auto* target = dynamic_cast<TKvReplyRFC*>(dest)) {
        if (target == this)
            return;
        // The copy travels as a number, so "250 " arrives as "250". A blank code has no number:
        // copying it as "0" would be refused, so the blank code itself is copied.
        if (kv::Trim(Code()).empty())
            target->SetCode(Code());
        else
            target->SetCodeNumber(CodeNumber());
        target->SetText(Text());
        return;
    }
    TKvReply::AssignTo(dest);
}
