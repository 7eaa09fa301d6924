// Shapes of rich text (\shp): the properties of each, as \sn names and \sv values, the picture
// of a picture frame, and the page's background (\background), a shape whose fill is the colour
// of every page. Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"
#include "KvRtfTokenizer.h"

#include <string>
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

class TShapeReader {
public:
    // \sn: a property's name follows; \sv: its value.
    void OpenName() { name_.clear(); }
    void OpenValue() { value_.clear(); }
    void NameChar(char c)
    {
        if (name_.size() < kMaxWordLength)
            name_ += c;
    }
    void ValueChar(char c)
    {
        if (value_.size() < kMaxWordLength)
            value_ += c;
    }
    // A value's group closed; in the page's background, the value is one of its fill.
    void ValueClosed(bool background)
    {
        if (background)
            page_.Property(name_, value_);
    }
    // A picture in the value is the picture a picture frame shows (its "pib" property).
    bool FramesPicture() const { return name_ == "pib"; }

    TPageBackground& Page() { return page_; }
    const TPageBackground& Page() const { return page_; }

private:
    std::string name_; // of the property being read
    std::string value_;
    TPageBackground page_;
};

} // namespace kv::rtf::parse
