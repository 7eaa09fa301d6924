#include "KvRtfTables.h"

#include <algorithm>

namespace kv::rtf::parse {

bool TTableReader::ParagraphBorderWord(ParaProps& p, const std::string& w, long long param)
{
    static const char* const kSides[] = {"brdrt", "brdrl", "brdrb", "brdrr", "box"};
    for (int side = 0; side < 5; ++side) {
        if (w == kSides[side]) {
            p.borderSide = side;
            row_.side = -1;
            return true;
        }
    }
    if (w.size() <= 4 || w.compare(0, 4, "brdr") != 0 || p.borderSide < 0 || row_.side >= 0) {
        if (w.compare(0, 6, "clbrdr") == 0 || w.compare(0, 6, "trbrdr") == 0 || w.compare(0, 6, "pgbrdr") == 0 ||
            w == "chbrdr" || w == "brdrbtw" || w == "brdrbar")
            p.borderSide = -1;
        return false;
    }
    if (w == "brdrw" || w == "brdrsp")
        return true;
    for (int side = 0; side < 4; ++side) {
        if (p.borderSide != side && p.borderSide != 4)
            continue;
        if (w == "brdrcf")
            p.borders[side].Color = colours_.ColourAt(param);
        else
            p.borders[side].Visible = w != "brdrnone" && w != "brdrnil" && w != "brdrtbl";
    }
    return true;
}

bool TTableReader::RowWord(const std::string& w, long long param)
{
    RowDef& r = row_;
    TCellBorder* const sides[] = {&r.pending.Top, &r.pending.Left, &r.pending.Bottom, &r.pending.Right};
    if (w == "trowd") {
        r = RowDef{};
    } else if (w == "trleft") {
        r.left = std::clamp(param, -kMaxCellEdge, kMaxCellEdge);
    } else if (w == "cellx") {
        const long long before = r.cells.empty() ? r.left : r.right;
        const long long right = std::clamp(param, -kMaxCellEdge, kMaxCellEdge);
        r.pending.Width = ClampInt(std::max(right - before, 0LL), kMaxCellEdge);
        r.pending.RightEdge = ClampInt(right, kMaxCellEdge);
        r.right = right;
        r.cells.push_back(r.pending);
        r.pending = TCellAttributes{};
        r.side = -1;
    } else if (w == "clbrdrt") {
        r.side = 0;
    } else if (w == "clbrdrl") {
        r.side = 1;
    } else if (w == "clbrdrb") {
        r.side = 2;
    } else if (w == "clbrdrr") {
        r.side = 3;
    } else if (w == "clcbpat") {
        r.pending.BackColor = colours_.BackgroundAt(param);
    } else if (w == "clvertalt") {
        r.pending.VerticalAlignment = cvTop;
    } else if (w == "clvertalc") {
        r.pending.VerticalAlignment = cvCenter;
    } else if (w == "clvertalb") {
        r.pending.VerticalAlignment = cvBottom;
    } else if (w == "clvmgf") {
        r.pending.VerticalMerge = cmFirst;
    } else if (w == "clvmrg") {
        r.pending.VerticalMerge = cmContinued;
    } else if (w.size() > 4 && w.compare(0, 4, "brdr") == 0) {
        if (w == "brdrt" || w == "brdrb" || w == "brdrl" || w == "brdrr" || w == "brdrbtw" || w == "brdrbar")
            r.side = -1; // a paragraph's border, which tables do not take
        else if (r.side < 0 || w == "brdrw" || w == "brdrsp")
            return true;
        else if (w == "brdrcf")
            sides[r.side]->Color = colours_.ColourAt(param);
        else
            sides[r.side]->Visible = w != "brdrnone" && w != "brdrnil" && w != "brdrtbl";
    } else if (w == "box" || (w.size() > 6 && w.compare(0, 6, "trbrdr") == 0) || w == "chbrdr") {
        r.side = -1;
    } else {
        return false;
    }
    return true;
}

} // namespace kv::rtf::parse
