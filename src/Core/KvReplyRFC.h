// Replies of the three-digit protocols: "250-more follows", "250 last line" (for SMTP, RFC 5321
// section 4.2).
#pragma once

#include "KvReply.h"

// A refused reply: the numeric code and, as message, the reply's text lines each followed by
// CR LF.
class EKvReplyRFCError : public EKvReplyError {
public:
    EKvReplyRFCError(int replyCode, std::string message) : EKvReplyError(std::move(message)), ReplyCode(replyCode) {}
    int ReplyCode;
};

class TKvReplyRFC : public TKvReply {
public:
    KV_CLASS_NAME(TKvReplyRFC)
    using TKvReply::TKvReply;

    static std::unique_ptr<TKvReply> CreateWithTexts(TCollection* collection, TObject* extra);

    // 100 to 999 once trimmed, or a blank code.
    bool IsValidCode(const std::string& code) const override;
    TStringList& FormatReplyLines() override;
    // Code from the first three characters of the first line; every line's text from its fifth
    // character on. The codes of later lines are not examined.
    void ParseReplyLines(const TStringList& lines) override;
    // Shorter than four characters, or a blank as the fourth.
    bool IsLastLine(const std::string& line) const override;
    // Raises EKvReplyRFCError.
    [[noreturn]] void ThrowReplyError() const override;
    bool HasReply() const override;

    // The text lines, each followed by CR LF: the message of every reply error.
    std::string ErrorMessage() const { return Text().Text(); }

protected:
    void AssignTo(TPersistent* dest) const override;
};
