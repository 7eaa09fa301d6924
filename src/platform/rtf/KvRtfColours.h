// The colour table of rich text (\colortbl), and the colours its indexes name. Internal to the RTF
// reader.
#pragma once

#include "KvRichEdit.h"
#include "KvRtfControlWords.h"

#include <vector>

namespace kv::rtf::parse {

struct Colour {
    TColor value = 0;
    bool automatic = true;
};

class TColourTable {
public:
    // \colortbl starts the table anew.
    void Clear();
    // \red, \green and \blue of the entry being read.
    void ColourWord(const TControl& w);
    // The ";" that ends an entry.
    void EndEntry();

    // The colour at an index; the window-text colour for the automatic colour or an index the table
    // lacks.
    TColor ColourAt(long long index) const;
    // A background colour at an index; clNone for none (index 0) or the automatic colour.
    TColor BackgroundAt(long long index) const;

private:
    std::vector<Colour> colours_;
    Colour next_;
};

} // namespace kv::rtf::parse
