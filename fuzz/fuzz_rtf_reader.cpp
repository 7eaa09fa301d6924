// RTF files come from any word processor: loading never raises, never reads outside the data,
// and every character and paragraph of what loaded has attributes to ask for.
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
        (void)edit.ParagraphAt(i);
        (void)edit.LineFromChar(i);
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
