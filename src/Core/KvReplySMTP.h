// SMTP replies with the enhanced status codes of RFC 3463 ("250 2.1.5 Recipient ok").
#pragma once

#include "KvReplyRFC.h"

#include <cstdint>

KV_DECLARE_EXCEPTION(EKvSMTPReply, EKvException, "");
KV_DECLARE_EXCEPTION(EKvSMTPReplyInvalidReplyString, EKvSMTPReply, "Invalid Reply String.");
KV_DECLARE_EXCEPTION(EKvSMTPReplyInvalidClass, EKvSMTPReply, "Invalid Reply Class.");

// class.subject.detail, e.g. 5.1.1 (RFC 3463 section 2).
class TKvSMTPEnhancedCode : public TPersistent {
public:
    KV_CLASS_NAME(TKvSMTPEnhancedCode)
    TKvSMTPEnhancedCode() = default;
    TKvSMTPEnhancedCode(const TKvSMTPEnhancedCode& other) = default;
    TKvSMTPEnhancedCode& operator=(const TKvSMTPEnhancedCode& other) = default;

    uint32_t StatusClass() const { return statusClass_; }
    // 2, 4 or 5 (RFC 3463 section 2); anything else raises EKvSMTPReplyInvalidClass and keeps the
    // old value.
    void SetStatusClass(uint32_t value);
    uint32_t Subject = 0;
    uint32_t Details = 0;
    bool Available() const { return available_; }
    // Becoming available starts again from 2.0.0.
    void SetAvailable(bool value);

    // "" while unavailable; else one class digit and at most three digits each of subject and
    // detail.
    std::string ReplyAsStr() const;
    // Raises EKvSMTPReplyInvalidReplyString for a text that is no enhanced code, EKvRangeError
    // for a negative part. A blank text makes the code unavailable and keeps the numbers.
    void SetReplyAsStr(const std::string& text);

    // Whether the first word of a text is an enhanced code; a blank text is accepted.
    static bool IsEnhancedCodeText(const std::string& text);

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    uint32_t statusClass_ = 2;
    bool available_ = false;
};

// Carries its own copy of the refused reply's enhanced code.
class EKvSMTPReplyError : public EKvReplyRFCError {
public:
    EKvSMTPReplyError(int replyCode, std::string message, const TKvSMTPEnhancedCode& enhancedCode);
    TKvSMTPEnhancedCode EnhancedCode;
};

class TKvReplySMTP : public TKvReplyRFC {
public:
    KV_CLASS_NAME(TKvReplySMTP)
    using TKvReplyRFC::TKvReplyRFC;

    static std::unique_ptr<TKvReply> CreateWithTexts(TCollection* collection, TObject* extra);

    TKvSMTPEnhancedCode& EnhancedCode() { return enhancedCode_; }
    const TKvSMTPEnhancedCode& EnhancedCode() const { return enhancedCode_; }
    void SetEnhancedCode(const TKvSMTPEnhancedCode& value) { enhancedCode_.Assign(&value); }

    TStringList& FormatReplyLines() override;
    // Four-character code cut; each line's leading enhanced code is taken out of its text. The
    // enhanced code is sticky: a reply none of whose lines carries one keeps the earlier value.
    void ParseReplyLines(const TStringList& lines) override;
    // Raises EKvSMTPReplyError.
    [[noreturn]] void ThrowReplyError() const override;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    TKvSMTPEnhancedCode enhancedCode_;
};
