// Pictures of rich text (\pict): their data, as hexadecimal digits or \bin bytes, their format and
// their size on the page. Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"
#include "KvRtfControlWords.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv::rtf::parse {

// A \pict group being read.
struct PictureBuild {
    bool active = false;
    std::size_t depth = 0; // the group stack's size inside the \pict group
    bool supported = false;
    TPictureFormat format = pfPng;
    std::string data;
    int nibble = -1; // the first hex digit of a byte, until its second comes
    long long width = 0, height = 0, goalWidth = 0, goalHeight = 0, scaleX = 100, scaleY = 100;
};

class TPictureReader {
public:
    // A \pict group opens; depth is the group stack's size inside it.
    void Open(std::size_t depth);
    // True when closing groups down to a stack of this size closes the picture's group.
    bool ClosedAt(std::size_t depth) const { return picture_.active && depth < picture_.depth; }

    // A byte of the picture's text: its hexadecimal digits are the data.
    void HexDigit(unsigned char c);
    void AppendBinary(std::string_view bytes);
    // A word of the \pict group: the picture's format and size.
    void PictureWord(const TControl& w);

    // Ends the picture being read: the picture, when it is of a format the program shows and holds
    // data.
    std::optional<TPicture> Finish();

private:
    PictureBuild picture_;
};

} // namespace kv::rtf::parse
