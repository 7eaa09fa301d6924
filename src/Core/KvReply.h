// A reply of a line-oriented server: its code, kept as text, and its text lines. The grammar of
// a protocol (which line ends a reply, where code and text sit) lives in the descendants; this
// class holds the state every protocol shares and the rule that a new code empties the text.
#pragma once

#include "KvClasses.h"
#include "KvExceptions.h"

#include <memory>
#include <string>

class TKvReply;

// What a connection keeps as its "reply class": the factory that makes its reply objects.
using TKvReplyClass = std::unique_ptr<TKvReply> (*)(TCollection* collection, TObject* extra);

KV_DECLARE_EXCEPTION(EKvReplyError, EKvException, "");

class TKvReply : public TCollectionItem {
public:
    KV_CLASS_NAME(TKvReply)
    explicit TKvReply(TCollection* collection = nullptr, TObject* extra = nullptr);
    ~TKvReply() override;

    // The factory behind TKvTCPConnection's reply class: a reply with the extra reference kept.
    static std::unique_ptr<TKvReply> CreateWithTexts(TCollection* collection, TObject* extra);

    const std::string& Code() const { return code_; }
    // Raises "Reply Code is not valid: %s" for a code the class refuses and "Reply already
    // exists for <code>" when the owning collection holds that code already; a changed code
    // empties Text.
    void SetCode(const std::string& code);
    // Code trimmed and read as an integer (0 when it does not convert).
    int CodeNumber() const;
    void SetCodeNumber(int code);

    TStringList& Text() { return text_; }
    const TStringList& Text() const { return text_; }
    void SetText(const TStringList& lines) { text_.Assign(lines); }

    // Code, then Text split at CR, LF or CR LF.
    void SetReplyByCode(const std::string& code, const std::string& text);
    void SetReplyByNumber(int code, const std::string& text);

    // The reference handed to CreateWithTexts; nothing in the engine reads it.
    TObject* Extra() const { return extra_; }

    virtual std::string GetDisplayName() const;
    virtual TStringList& FormattedLinesBuffer();
    virtual bool IsValidCode(const std::string& code) const;
    // The reply written back as protocol lines; the list belongs to the reply and holds until
    // the next call.
    virtual TStringList& FormatReplyLines();
    // Replaces code and text from the received lines of one reply (first line first).
    virtual void ParseReplyLines(const TStringList& lines);
    virtual void Reset();
    // Whether a received line is the last line of its reply.
    virtual bool IsLastLine(const std::string& line) const;
    [[noreturn]] virtual void ThrowReplyError() const;
    virtual bool HasReply() const;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    std::string code_;
    TStringList formattedLines_;
    TObject* extra_;
    TStringList text_;
};
