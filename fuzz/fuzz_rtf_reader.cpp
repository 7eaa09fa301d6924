// RTF files come from any word processor: loading never raises, never reads outside the data,
// and every character and paragraph of what loaded has attributes to ask for, a code point or
// picture where the text says so, and table and list values inside their bounds.
#include "KvFuzzTarget.h"
#include "KvRichEdit.h"

#include <cstdint>
#include <string>
#include <string_view>

KV_FUZZ_TARGET(fuzz_rtf_reader)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kv::rtf::TRichEdit edit;
    // Rich text whether or not the input says so: plain text is the easy half.
    edit.LoadFromBytes(text.substr(0, 5) == "{\\rtf" ? std::string(text) : "{\\rtf1 " + std::string(text));
    const int length = edit.TextLength();
    for (int i = 0; i <= length; i += 1 + length / 64) {
        (void)edit.AttributesAt(i);
        const kv::rtf::TParaAttributes& para = edit.ParagraphAt(i);
        if (para.TableDepth < 0 || para.TableDepth > 64 || para.ListLevel < 0 || para.ListLevel > 8 ||
            edit.ParagraphStartAt(i) > i)
            __builtin_trap();
        (void)edit.LineFromChar(i);
        if (edit.CodePointAt(i) != 0 && edit.Text()[static_cast<size_t>(i)] != '?')
            __builtin_trap();
        if (const kv::rtf::TPicture* picture = edit.PictureAt(i);
            picture && (picture->Data.empty() || edit.Text()[static_cast<size_t>(i)] != kv::rtf::kObjectChar))
            __builtin_trap();
    }
    for (int line = 0; line < edit.LineCount(); ++line)
        (void)edit.Line(line);
    edit.SetSelStart(length / 2);
    edit.SetSelLength(length);
    (void)edit.SelText();
    (void)edit.SelAttributes();
    (void)edit.CaretPos();
    return 0;
}
