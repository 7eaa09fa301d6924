// The font table of rich text (\fonttbl) and the document's code page: the name and code page of
// each font, and the code page the document's bytes are in. Internal to the RTF reader.
#pragma once

#include "KvRtfCodePages.h"
#include "KvRtfControlWords.h"

#include <map>
#include <string>

namespace kv::rtf::parse {

struct Font {
    std::string name;
    CodePage cp = CodePage::Cp1251;
    bool hasCharset = false;
    bool nameDone = false;
};

class TFontTable {
public:
    // A word of the font table (\f, \fcharset, \cpg); true when the fonts the text names have
    // changed.
    bool TableWord(const TControl& w);
    // A word of the document's text (\deff, \ansicpg); true when the fonts the text names have
    // changed.
    bool DocumentWord(const TControl& w);
    // A character of the name of the font being read, and the ";" that ends it.
    void NameChar(char c);
    void EndName();

    // The code page of text in a font (-1: the default font), or of the font table's own text.
    CodePage CodePageOf(long long font, bool inTable) const;
    // The name of a font (-1: the default font); empty when the table names it not.
    std::string NameOf(long long font) const;

private:
    std::map<long long, Font> fonts_;
    long long current_ = -1; // the font being read
    long long default_ = 0;
    CodePage documentCp_ = CodePage::Cp1251;
};

} // namespace kv::rtf::parse
