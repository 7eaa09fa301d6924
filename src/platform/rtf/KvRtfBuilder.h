// How the loaders fill a TRichEdit document. Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"

namespace kv::rtf {

struct TRichEdit::Builder {
    explicit Builder(TRichEdit& doc);

    // Attributes for the characters appended from now on.
    void SetAttributes(const TTextAttributes& attr);
    // One character of text; CR and LF are dropped, line ends come only from the two calls below.
    // A character cp1251 lacks comes as "?" with its code point.
    void Append(char c, char32_t codePoint = 0);
    // Gives the last character appended, when it is at index, another code point (the second half
    // of a surrogate pair completes the first).
    void AmendCodePoint(int index, char32_t codePoint);
    // A picture, as one kObjectChar.
    void AppendPicture(TPicture picture);
    // A line end inside the current paragraph.
    void AppendLineBreak();
    // The end of the current paragraph (CR LF, owned by that paragraph) with its attributes.
    void EndParagraph(const TParaAttributes& para);
    // The end of a table row at a nesting depth: marked on the paragraph that ended the row's last
    // cell when nothing has followed it. False when there is no such paragraph.
    bool EndRow(int depth);
    // The last paragraph, which runs to the end of the text.
    void Finish(const TParaAttributes& para);
    // The colour of the page behind the text.
    void SetPageColor(TColor color);

    int TextLength() const { return doc_.TextLength(); }
    // True while the current paragraph holds no character yet.
    bool ParagraphEmpty() const { return paraStart_ == doc_.TextLength(); }

private:
    void SyncRun();
    bool Full() const;

    TRichEdit& doc_;
    TTextAttributes pending_;
    bool pendingSet_ = false;
    int paraStart_ = 0;
};

// Fills the document from rich text (data starting with "{\rtf").
void LoadRtf(std::string_view data, TRichEdit::Builder& out);

} // namespace kv::rtf
