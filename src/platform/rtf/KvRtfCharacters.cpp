/*
 * Turns character formatting words into a group's CharProps, then resolves those properties
 * against the font and colour tables into TTextAttributes. Raw table indexes are kept until
 * TextAttributes runs, so the lookups use the tables as they stand at that point.
 */
#include "KvRtfCharacters.h"

namespace kv::rtf::parse {

void CharacterWord(CharProps& c, const TControl& w)
{
    switch (w.word) {
    case Word::plain:
        // \plain resets every property except the link.
        c = CharProps{.link = c.link}; // the link belongs to the field, not to the formatting
        break;
    case Word::f:
        c.font = w.ValueOr(-1);
        break;
    case Word::fs:
        // A missing, zero or negative size falls back to 24 half-points, which is 12 points.
        c.halfPoints = w.hasParam && w.param > 0 ? w.param : 24;
        break;
    case Word::cf:
        c.colour = w.ValueOr(0);
        break;
    case Word::b:
        c.bold = w.On();
        break;
    case Word::i:
        c.italic = w.On();
        break;
    case Word::strike:
        c.strike = w.On();
        break;
    case Word::ul:
        c.underline = w.On();
        break;
    case Word::ulnone:
        c.underline = false;
        break;
    case Word::highlight:
        c.highlight = w.param;
        break;
    case Word::chcbpat:
        c.shading = w.param;
        break;
    case Word::cb:
        c.background = w.param;
        break;
    case Word::super:
        c.subscript = w.On() ? ssSuperscript : ssNone;
        break;
    case Word::sub:
        c.subscript = w.On() ? ssSubscript : ssNone;
        break;
    case Word::nosupersub:
        c.subscript = ssNone;
        break;
    case Word::up:
        c.offset = w.ValueOr(6);
        break;
    case Word::dn:
        c.offset = -w.ValueOr(6);
        break;
    case Word::caps:
        c.caps = w.On();
        break;
    case Word::scaps:
        c.smallCaps = w.On();
        break;
    case Word::expnd:
        // For example, \expnd4 is one point, so it becomes 20 twips.
        c.spacing = w.param * 5; // quarter points
        break;
    case Word::expndtw:
        c.spacing = w.param;
        break;
    default:
        break;
    }
}

TTextAttributes TextAttributes(const CharProps& p, const TFontTable& fonts, const TColourTable& colours)
{
    TTextAttributes a;
    a.Name = fonts.NameOf(p.font);
    if (a.Name.empty())
        a.Name = kDefaultFontName;
    // Odd half-point sizes lose the half: \fs23 gives 11.
    a.Size = static_cast<int>(p.halfPoints / 2); // twips / 20, fraction dropped
    a.Color = colours.ColourAt(p.colour);
    a.Style = (p.bold ? fsBold : 0u) | (p.italic ? fsItalic : 0u) | (p.underline ? fsUnderline : 0u) |
              (p.strike ? fsStrikeOut : 0u);
    // Highlight shows over shading, shading over the older background colour.
    for (long long index : {p.highlight, p.shading, p.background}) {
        a.BackColor = colours.BackgroundAt(index);
        if (a.BackColor != clNone)
            break;
    }
    a.Subscript = p.subscript;
    // The limit is kMaxTwips expressed in half-points, the unit Offset uses.
    a.Offset = ClampInt(p.offset, 2 * kMaxTwips / 20);
    a.Caps = p.caps;
    a.SmallCaps = p.smallCaps;
    // Spacing is already in twips, so it is bounded by kMaxTwips directly.
    a.Spacing = ClampInt(p.spacing, kMaxTwips);
    a.Link = p.link;
    return a;
}

} // namespace kv::rtf::parse
