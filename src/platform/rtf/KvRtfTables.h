// Tables of rich text: the description of the current top-level row (\trowd ... \cellx), its cells'
// borders, shading, alignment and merges, and the borders of paragraphs, whose words they share.
// Internal to the RTF reader.
#pragma once

#include "KvRichEdit.h"
#include "KvRtfColours.h"
#include "KvRtfState.h"

#include <cstddef>
#include <string>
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

    // A word of a row's or a cell's description; true when the word was one.
    bool RowWord(const std::string& w, long long param);
    // A paragraph's borders: \box or a side's word, then the \brdr words of its line. The words of
    // a cell's borders go to the row's description. True when the word was taken here.
    bool ParagraphBorderWord(ParaProps& p, const std::string& w, long long param);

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
