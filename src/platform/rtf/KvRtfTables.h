// Tables of rich text: the description of the current top-level row (\trowd ... \cellx), its cells'
// borders, shading, alignment and merges, and the borders of paragraphs, whose words they share.
// Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"
#include "KvRtfColours.h"
#include "KvRtfControlWords.h"
#include "KvRtfState.h"

#include <cstddef>
#include <vector>

namespace kv::rtf::parse {

// The cells of the current top-level table row, as \trowd ... \cellx describe them.
struct RowDef {
    std::vector<TCellAttributes> cells;
    TCellAttributes pending;
    long long left = 0;  // \trleft
    long long right = 0; // the last cell's right edge
    int side = -1;       // the border the \brdr words describe now: top, left, bottom, right
};

class TTableReader {
public:
    explicit TTableReader(const TColourTable& colours) : colours_(colours) {}

    // A word of a row's or a cell's description (Family::Table) or of borders (Family::Border):
    // a paragraph's borders are \box or a side's word, then the \brdr words of its line; the same
    // \brdr words after a cell's side describe the cell's border in the row's description.
    void TableWord(ParaProps& p, const TControl& w);

    // The description of the top-level cell being filled; null past the cells the row describes.
    const TCellAttributes* Cell() const { return cellIndex_ < row_.cells.size() ? &row_.cells[cellIndex_] : nullptr; }
    // A top-level cell ended; the next one is being filled.
    void NextCell() { ++cellIndex_; }
    // A top-level row ended; its first cell comes next.
    void RowEnded() { cellIndex_ = 0; }

private:
    const TColourTable& colours_;
    RowDef row_;
    std::size_t cellIndex_ = 0; // the cell of the top-level row being filled
};

} // namespace kv::rtf::parse
