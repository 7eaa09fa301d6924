#include "KvReplySMTP.h"

#include "KvSysUtils.h"

#include <cstdint>
#include <string_view>

namespace {

// The part of a text before its first blank, or all of it.
std::string_view FirstWord(std::string_view text)
{
    size_t blank = text.find(' ');
    return blank == std::string_view::npos ? text : text.substr(0, blank);
}

// Cuts at the first '.': the part before and everything after ("" when there is none).
std::pair<std::string_view, std::string_view> CutAtDot(std::string_view s)
{
    size_t dot = s.find('.');
    if (dot == std::string_view::npos)
        return {s, {}};
    return {s.substr(0, dot), s.substr(dot + 1)};
}

bool ConvertsToInt64(std::string_view s)
{
    try {
        kv::StrToInt64(s);
        return true;
    } catch (const EKvConvertError&) {
        return false;
    }
}

// A part of the enhanced code into its unsigned field; a negative number does not fit.
uint32_t ReadUnsignedPart(std::string_view part)
{
    int v = kv::StrToIntDef(kv::Trim(part), 0);
    if (v < 0)
        throw EKvRangeError();
    return uint32_t(v);
}

std::string LeadingDigits(uint32_t v, size_t count)
{
    return kv::IntToStr(v).substr(0, count);
}

} // namespace

// ---- TKvSMTPEnhancedCode -------------------------------------------------------------------

void TKvSMTPEnhancedCode::SetStatusClass(uint32_t value)
{
    if (value != 2 && value != 4 && value != 5)
        throw EKvSMTPReplyInvalidClass();
    statusClass_ = value;
}

void TKvSMTPEnhancedCode::SetAvailable(bool value)
{
    if (value == available_)
        return;
    available_ = value;
    if (value) {
        statusClass_ = 2;
        Subject = 0;
        Details = 0;
    }
}

std::string TKvSMTPEnhancedCode::ReplyAsStr() const
{
    if (!available_)
        return {};
    return LeadingDigits(statusClass_, 1) + "." + LeadingDigits(Subject, 3) + "." + LeadingDigits(Details, 3);
}

bool TKvSMTPEnhancedCode::IsEnhancedCodeText(const std::string& text)
{
    if (kv::Trim(text).empty())
        return true;
    auto [classPart, rest] = CutAtDot(FirstWord(text));
    if (classPart.empty() || (classPart[0] != '2' && classPart[0] != '4' && classPart[0] != '5'))
        return false;
    auto [subjectPart, detailPart] = CutAtDot(rest);
    return !subjectPart.empty() && !detailPart.empty() && ConvertsToInt64(subjectPart) && ConvertsToInt64(detailPart);
}

void TKvSMTPEnhancedCode::SetReplyAsStr(const std::string& text)
{
    if (!IsEnhancedCodeText(text))
        throw EKvSMTPReplyInvalidReplyString();
    std::string_view word = FirstWord(text);
    // A word of control characters alone is as blank as an empty one (the syntax check above
    // accepts it as blank); reading numbers out of it would make up a class 0.
    if (kv::Trim(word).empty()) {
        available_ = false;
        return;
    }
    auto [classPart, rest] = CutAtDot(word);
    auto [subjectPart, detailPart] = CutAtDot(rest);
    statusClass_ = ReadUnsignedPart(classPart);
    Subject = ReadUnsignedPart(subjectPart);
    Details = ReadUnsignedPart(detailPart);
    available_ = true;
}

void TKvSMTPEnhancedCode::AssignTo(TPersistent* dest) const
{
    if (auto* target = dynamic_cast<TKvSMTPEnhancedCode*>(dest)) {
        // Read everything first: the target may be this object.
        const bool available = available_;
        const uint32_t cls = statusClass_, subject = Subject, details = Details;
        target->SetAvailable(available);
        target->SetStatusClass(cls);
        target->Subject = subject;
        target->Details = details;
        return;
    }
    TPersistent::AssignTo(dest);
}

// ---- EKvSMTPReplyError ---------------------------------------------------------------------

EKvSMTPReplyError::EKvSMTPReplyError(int replyCode, std::string message, const TKvSMTPEnhancedCode& enhancedCode)
    : EKvReplyRFCError(replyCode, std::move(message))
{
    // A class part like "5a" is read as 0, and its text form "0.1.1" is no enhanced code. The
    // refused reply must still arrive as this error, with its code and text; only the unusable
    // enhanced code is left out.
    try {
        EnhancedCode.SetReplyAsStr(enhancedCode.ReplyAsStr());
    } catch (const EKvSMTPReply&) {
        EnhancedCode.SetAvailable(false);
    }
}

// ---- TKvReplySMTP --------------------------------------------------------------------------

std::unique_ptr<TKvReply> TKvReplySMTP::CreateWithTexts(TCollection* collection, TObject* extra)
{
    return std::make_unique<TKvReplySMTP>(collection, extra);
}

TStringList& TKvReplySMTP::FormatReplyLines()
{
    if (!enhancedCode_.Available())
        return TKvReplyRFC::FormatReplyLines();
    TStringList& out = FormattedLinesBuffer();
    const int n = CodeNumber();
    if (n < 1) {
        out.Assign(Text());
        return out;
    }
    const std::string code = kv::IntToStr(n);
    const std::string e = enhancedCode_.ReplyAsStr();
    if (Text().Empty()) {
        out.Add(code + " " + e);
        return out;
    }
    for (int i = 0; i < Text().Count(); ++i)
        out.Add(code + (i + 1 < Text().Count() ? "-" : " ") + e + " " + Text()[i]);
    return out;
}

void TKvReplySMTP::ParseReplyLines(const TStringList& lines)
{
    Reset();
    if (lines.Empty())
        return;
    std::string code = kv::Trim(kv::Copy(lines[0], 1, 4));
    if (code.size() == 4 && code[3] == '-')
        code.pop_back();
    SetCode(code);
    for (const std::string& line : lines) {
        std::string t = kv::Copy(line, 5, (long long)line.size());
        std::string word(FirstWord(t));
        if (TKvSMTPEnhancedCode::IsEnhancedCodeText(word)) {
            size_t blank = t.find(' ');
            t = blank == std::string::npos ? std::string() : t.substr(blank + 1);
            enhancedCode_.SetReplyAsStr(word);
        }
        Text().Add(std::move(t));
    }
}

void TKvReplySMTP::ThrowReplyError() const
{
    throw EKvSMTPReplyError(CodeNumber(), ErrorMessage(), enhancedCode_);
}

void TKvReplySMTP::AssignTo(TPersistent* dest) const
{
    if (auto* target = dynamic_cast<TKvReplySMTP*>(dest)) {
        if (target == this)
            return;
        target->SetCode(Code());
        target->enhancedCode_.Assign(&enhancedCode_);
        target->SetText(Text());
        return;
    }
    TKvReplyRFC::AssignTo(dest);
}
