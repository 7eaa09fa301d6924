// What the RTF reader keeps for each open group: character and paragraph properties as the
// control words set them, and the destination. The limits that keep malformed values in bounds.
// Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"
#include "KvRtfDestinations.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace kv::rtf::parse {

// A value taken from the text, kept within -limit and limit.
inline int ClampInt(long long v, long long limit)
{
    return static_cast<int>(std::clamp(v, -limit, limit));
}

// Sizes and distances beyond a page are malformed; the RTF limit of 22 inches is kept.
constexpr long long kMaxTwips = 31680;
// Cell edges: LibreOffice writes a table whose width is relative to the page in its own units, far
// beyond any page; the edges only have to stay in proportion (a browser fits the table to the
// window as LibreOffice fits it to the page).
constexpr long long kMaxCellEdge = 100000000;
constexpr int kMaxTableDepth = 64;
constexpr int kMaxListLevel = 8;
constexpr std::size_t kMaxCollected = 65536; // list text and field instructions

struct CharProps {
    long long font = -1; // -1: the default font
    long long halfPoints = 24;
    long long colour = 0;
    bool bold = false, italic = false, underline = false, strike = false;
    long long highlight = 0, shading = 0, background = 0; // colour table indexes, 0: none
    TSubscriptStyle subscript = ssNone;
    long long offset = 0; // half-points
    bool caps = false, smallCaps = false;
    long long spacing = 0; // twips
    std::string link;
};

// The older per-paragraph numbering of a \pn group.
struct PnProps {
    TNumberingStyle numbering = nsNone;
    long long level = 0;
    TNumberFormat format = nfDecimal;
    long long start = 1;
};

struct ParaProps {
    TAlignment align = taLeftJustify;
    PnProps pn;
    bool hasNumbering = false;
    long long list = -1; // \ls
    long long level = 0; // \ilvl
    long long spaceBefore = 0, spaceAfter = 0, leftIndent = 0, firstIndent = 0, rightIndent = 0;
    long long lineSpacing = 0;
    bool lineMultiple = false;
    long long background = 0; // colour table index, 0: none
    TCellBorder borders[4];   // top, left, bottom, right
    int borderSide = -1;      // the border the \brdr words describe now; 4: all of them (\box)
    bool inTable = false;
    long long nesting = 0; // \itap
};

struct Group {
    CharProps chr;
    ParaProps para;
    Dest dest = Dest::Text;
    long long uc = 1;
    int field = -1;          // the field whose instruction or result this group belongs to
    bool background = false; // inside the page's background shape
};

} // namespace kv::rtf::parse
