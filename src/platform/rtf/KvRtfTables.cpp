#include "KvRtfTables.h"

#include <algorithm>

namespace kv::rtf::parse {

namespace {

// Whether a line word leaves its border visible.
bool Visible(Word w)
{
    return w != Word::brdrnone;
}

} // namespace

void TTableReader::TableWord(ParaProps& p, const TControl& w)
{
    RowDef& r = row_;
    TCellBorder* const sides[] = {&r.pending.Top, &r.pending.Left, &r.pending.Bottom, &r.pending.Right};
    switch (w.word) {
    // A paragraph's side, or all four: the line words that follow describe it.
    case Word::brdrt:
    case Word::brdrl:
    case Word::brdrb:
    case Word::brdrr:
    case Word::box:
        p.borderSide = w.word == Word::brdrt   ? 0
                       : w.word == Word::brdrl ? 1
                       : w.word == Word::brdrb ? 2
                       : w.word == Word::brdrr ? 3
                                               : 4;
        r.side = -1;
        return;
    // The words of another thing's borders end those of the paragraph's (a row's own also those
    // of its cell's).
    case Word::OtherBorder:
        p.borderSide = -1;
        return;
    case Word::RowBorder:
    case Word::chbrdr:
        p.borderSide = -1;
        r.side = -1;
        return;
    case Word::clbrdrt:
    case Word::clbrdrl:
    case Word::clbrdrb:
    case Word::clbrdrr:
        p.borderSide = -1;
        r.side = w.word == Word::clbrdrt ? 0 : w.word == Word::clbrdrl ? 1 : w.word == Word::clbrdrb ? 2 : 3;
        return;
    // A border's line: the paragraph's side being described, else the row's cell's.
    case Word::brdrw: // \brdrsp too
    case Word::brdrcf:
    case Word::brdrnone: // \brdrnil and \brdrtbl too
    case Word::brdrbtw:  // \brdrbar too
    case Word::BorderStyle:
        if (p.borderSide >= 0 && r.side < 0) {
            if (w.word == Word::brdrw)
                return;
            for (int side = 0; side < 4; ++side) {
                if (p.borderSide != side && p.borderSide != 4)
                    continue;
                if (w.word == Word::brdrcf)
                    p.borders[side].Color = colours_.ColourAt(w.param);
                else
                    p.borders[side].Visible = Visible(w.word);
            }
            return;
        }
        if (w.word == Word::brdrbtw) {
            // The border between paragraphs, or beside them: neither is drawn.
            p.borderSide = -1;
            r.side = -1;
            return;
        }
        if (r.side < 0 || w.word == Word::brdrw)
            return;
        if (w.word == Word::brdrcf)
            sides[r.side]->Color = colours_.ColourAt(w.param);
        else
            sides[r.side]->Visible = Visible(w.word);
        return;
    // The row and its cells.
    case Word::trowd:
        r = RowDef{};
        return;
    case Word::trleft:
        r.left = std::clamp(w.param, -kMaxCellEdge, kMaxCellEdge);
        return;
    case Word::cellx: {
        const long long before = r.cells.empty() ? r.left : r.right;
        const long long right = std::clamp(w.param, -kMaxCellEdge, kMaxCellEdge);
        r.pending.Width = ClampInt(std::max(right - before, 0LL), kMaxCellEdge);
        r.pending.RightEdge = ClampInt(right, kMaxCellEdge);
        r.right = right;
        r.cells.push_back(r.pending);
        r.pending = TCellAttributes{};
        r.side = -1;
        return;
    }
    case Word::clcbpat:
        r.pending.BackColor = colours_.BackgroundAt(w.param);
        return;
    case Word::clvertalt:
        r.pending.VerticalAlignment = cvTop;
        return;
    case Word::clvertalc:
        r.pending.VerticalAlignment = cvCenter;
        return;
    case Word::clvertalb:
        r.pending.VerticalAlignment = cvBottom;
        return;
    case Word::clvmgf:
        r.pending.VerticalMerge = cmFirst;
        return;
    case Word::clvmrg:
        r.pending.VerticalMerge = cmContinued;
        return;
    default:
        return;
    }
}

} // namespace kv::rtf::parse
