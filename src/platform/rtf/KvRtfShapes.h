// Shapes of rich text beyond the pictures they frame: the page's background (\background), a
// shape whose fill is the colour of every page. Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"

#include <string_view>

namespace kv::rtf::parse {

class TPageBackground {
public:
    // A \background group: its shape's fill is read anew.
    void Open();
    // One property of the background's shape, as its \sn name and \sv value give it.
    void Property(std::string_view name, std::string_view value);
    // \viewbksp: whether the document asks for its background to be shown.
    void Show(bool shown) { shown_ = shown; }

    // The page's colour: the shape's fill when the document shows it and the fill is one plain
    // colour; clNone for none, and for a fill the program does not draw (a gradient, a pattern, a
    // texture, a picture, or a colour named by the word processor's scheme).
    TColor Colour() const;

private:
    bool shown_ = false;
    bool opened_ = false;
    bool filled_ = true;
    bool solid_ = true;
    TColor colour_ = clNone;
};

} // namespace kv::rtf::parse
