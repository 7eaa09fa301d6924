// A text part: body lines with a content type and a charset.
#pragma once

#include "message/KvMessageParts.h"

#include <memory>

class TKvText : public TKvMessagePart {
public:
    KV_CLASS_NAME(TKvText)
    // Made through TKvText::Create or TKvMessageParts::AddPart<TKvText>; Body takes a copy of the
    // lines when they are given.
    explicit TKvText(TCollection* collection, const TStringList* lines = nullptr);
    ~TKvText() override;

    // Appends a new text part to the collection; returns it, not owning.
    static TKvText* Create(TKvMessageParts& parts, const TStringList* lines = nullptr);

    // Copies Headers, ExtraHeaders and Body from a text part of exactly the same class.
    void Assign(const TPersistent* source) override;

    TStringList& Body() { return *body_; }
    const TStringList& Body() const { return *body_; }
    void AssignBody(const TStringList& lines) { body_->Assign(lines); }

    // The media type alone (the text before the first ";").
    std::string HeaderContentType() const override;
    // Stores value + "; CHARSET=\"<charset parameter of the present value>\"".
    void SetHeaderContentType(std::string_view value) override;
    // Stores the present media type + "; CHARSET=\"<value>\"".
    void SetHeaderCharSet(std::string_view value);

    TKvPartKind PartKind() const override { return pkText; }

    // True when any byte of any body line is above 127.
    bool HasEightBitChars() const;

private:
    std::unique_ptr<TStringList> body_;
};
