// How the loaders fill a TRichEdit document. Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"

namespace kv::rtf {

struct TRichEdit::Builder {
    explicit Builder(TRichEdit& doc);

    // Attributes for the characters appended from now on.
    void SetAttributes(const TTextAttributes& attr);
    // One character of text; CR and LF are dropped, line ends come only from the two calls below.
    void Append(char c);
    // A line end inside the current paragraph.
    void AppendLineBreak();
    // The end of the current paragraph (CR LF, owned by that paragraph) with its attributes.
    void EndParagraph(const TParaAttributes& para);
    // The last paragraph, which runs to the end of the text.
    void Finish(const TParaAttributes& para);

private:
    void SyncRun();

    TRichEdit& doc_;
    TTextAttributes pending_;
    bool pendingSet_ = false;
    int paraStart_ = 0;
};

// Fills the document from rich text (data starting with "{\rtf").
void LoadRtf(std::string_view data, TRichEdit::Builder& out);

} // namespace kv::rtf
