/*
 * Applies paragraph formatting words to a group's ParaProps and turns those properties into the
 * TParaAttributes a paragraph ends with. ParagraphWord only stores raw parameters.
 * ParagraphAttributes clamps each length to kMaxTwips, looks up the background colour, and takes
 * the table reader's current cell at depth 1. It then lets the list tables fill in the numbering.
 */
#include "KvRtfParagraphs.h"

#include <algorithm>

namespace kv::rtf::parse {

void ParagraphWord(ParaProps& p, const TControl& w)
{
    switch (w.word) {
    case Word::pard:
        // \pard resets every paragraph property to its default, table membership and list
        // included.
        p = ParaProps{};
        break;
    case Word::ql: // \qd too: distributed text is left-aligned here
        p.align = taLeftJustify;
        break;
    case Word::qj:
        p.align = taJustify;
        break;
    case Word::qr:
        p.align = taRightJustify;
        break;
    case Word::qc:
        p.align = taCenter;
        break;
    case Word::ls:
        // An \ls without a number gives -1, which ResolveNumbering treats as no list.
        p.list = w.ValueOr(-1);
        break;
    case Word::ilvl:
        p.level = w.param;
        break;
    case Word::sb:
        p.spaceBefore = w.param;
        break;
    case Word::sa:
        p.spaceAfter = w.param;
        break;
    case Word::li:
        p.leftIndent = w.param;
        break;
    case Word::fi:
        p.firstIndent = w.param;
        break;
    case Word::ri:
        p.rightIndent = w.param;
        break;
    case Word::sl:
        p.lineSpacing = w.param;
        break;
    case Word::slmult:
        // Only a nonzero parameter makes spacing a multiple; a bare \slmult or \slmult0 clears it.
        p.lineMultiple = w.hasParam && w.param != 0;
        break;
    case Word::intbl:
        p.inTable = true;
        break;
    case Word::itap:
        p.nesting = w.param;
        break;
    case Word::cbpat:
        p.background = w.param;
        break;
    default:
        break;
    }
}

TParaAttributes ParagraphAttributes(const ParaProps& p, const TColourTable& colours, const TTableReader& tables,
                                    const TListTables& lists)
{
    TParaAttributes a;
    a.Alignment = p.align;
    a.SpaceBefore = ClampInt(p.spaceBefore, kMaxTwips);
    a.SpaceAfter = ClampInt(p.spaceAfter, kMaxTwips);
    a.LeftIndent = ClampInt(p.leftIndent, kMaxTwips);
    a.FirstIndent = ClampInt(p.firstIndent, kMaxTwips);
    a.RightIndent = ClampInt(p.rightIndent, kMaxTwips);
    a.LineSpacing = ClampInt(p.lineSpacing, kMaxTwips);
    a.LineMultiple = p.lineMultiple;
    a.BackColor = colours.BackgroundAt(p.background);
    a.Top = p.borders[0];
    a.Left = p.borders[1];
    a.Bottom = p.borders[2];
    a.Right = p.borders[3];
    // Nesting is held to 0..1000, then raised to at least 1 under \intbl and capped at
    // kMaxTableDepth: \intbl with \itap0 gives 1, and \itap3 without \intbl gives 3 if the cap
    // allows.
    a.TableDepth = std::clamp(static_cast<int>(std::clamp(p.nesting, 0LL, 1000LL)), p.inTable ? 1 : 0, kMaxTableDepth);
    // Only a paragraph at depth 1 takes the cell being read; nested cells keep default cell
    // attributes.
    if (const TCellAttributes* cell = tables.Cell(); a.TableDepth == 1 && cell)
        a.Cell = *cell;
    // Numbering comes last and writes its own fields over the defaults set above.
    lists.ResolveNumbering(p, a);
    return a;
}

} // namespace kv::rtf::parse
