/*
 * Builds the font table one entry at a time and answers what code page and name a font has. The \f
 * word starts a fresh entry and makes it current, so \fcharset, \cpg, NameChar and EndName all act
 * on the font opened last. DocumentWord records the default font and the document's code page,
 * which CodePageOf falls back to for any font without a charset.
 */
#include "KvRtfFonts.h"

#include "KvSysUtils.h"

namespace kv::rtf::parse {

bool TFontTable::TableWord(const TControl& w)
{
    switch (w.word) {
    case Word::f: {
        if (!w.hasParam)
            return false;
        current_ = w.param;
        // A repeated \f number resets the earlier entry, so the later definition replaces it
        // completely.
        Font& font = fonts_[w.param];
        font = Font{};
        font.cp = documentCp_;
        return true;
    }
    case Word::fcharset:
        // \fcharset always sets the page, even after a \cpg; a \cpg is taken only while no charset
        // has been seen.
        if (auto it = fonts_.find(current_); it != fonts_.end()) {
            it->second.cp = FromCharset(w.param);
            it->second.hasCharset = true;
        }
        return false;
    case Word::cpg:
        if (auto it = fonts_.find(current_); it != fonts_.end() && !it->second.hasCharset) {
            it->second.cp = FromCodePageNumber(w.param, CodePage::Foreign);
            it->second.hasCharset = true;
        }
        return false;
    default:
        return false;
    }
}

bool TFontTable::DocumentWord(const TControl& w)
{
    switch (w.word) {
    case Word::deff:
        default_ = w.param;
        return true;
    case Word::ansicpg:
        documentCp_ = FromCodePageNumber(w.param, CodePage::Cp1251);
        return false;
    default:
        return false;
    }
}

void TFontTable::NameChar(char c)
{
    // Once the ";" ends the name, later characters are ignored, so text after the terminator is
    // never added.
    if (auto it = fonts_.find(current_); it != fonts_.end() && !it->second.nameDone)
        it->second.name += c;
}

void TFontTable::EndName()
{
    if (auto it = fonts_.find(current_); it != fonts_.end())
        it->second.nameDone = true;
}

CodePage TFontTable::CodePageOf(long long font, bool inTable) const
{
    // Inside the font table, the font being read decides; elsewhere -1 picks the default font.
    const long long id = inTable ? current_ : font < 0 ? default_ : font;
    // A font without a charset follows the document's current code page, even one set by an
    // \ansicpg read after the font.
    if (auto it = fonts_.find(id); it != fonts_.end() && it->second.hasCharset)
        return it->second.cp;
    return documentCp_;
}

std::string TFontTable::NameOf(long long font) const
{
    if (auto it = fonts_.find(font < 0 ? default_ : font); it != fonts_.end())
        return Trim(it->second.name);
    return {};
}

} // namespace kv::rtf::parse
