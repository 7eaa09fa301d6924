#include "Rtf2Html.h"

#include "KvRichEdit.h"
#include "KvSysUtils.h"
#include "coders/KvCoderMIME.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <vector>

namespace kv {

namespace {

using rtf::TAlignment;
using rtf::TParaAttributes;
using rtf::TTextAttributes;

const char* const kPlainTextPrefix = "<font style=\"font-size:12pt; font-family:courier\">";

void EmitTag(std::string& out, std::string_view tag)
{
    out += MarkupMarker;
    out += '<';
    out += tag;
    out += '>';
    out += MarkupMarker;
}

// A value taken from the file and written inside a tag: without this a font name holding a
// double quote or a marker would end the attribute or the markup and let the file's own text
// into the letter's markup.
std::string MarkupValue(std::string_view value)
{
    std::string out;
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 32)
            continue;
        out += HtmlChar(c);
    }
    return out;
}

// A number with at most two decimals, as CSS reads it: a decimal point whatever the user's locale
// (printf would write the locale's comma, which the browser drops with the whole declaration).
std::string Decimal(double value)
{
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    std::string text = error == std::errc() ? std::string(buffer, end) : std::string("0");
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return text;
}

// A distance in twips as CSS points: twentieths, with at most two decimals.
std::string Points(int twips)
{
    return Decimal(twips / 20.0) + "pt";
}

std::string SpanTag(const TTextAttributes& a)
{
    // Bare declarations: a style attribute in braces is invalid CSS, and browsers and mail
    // readers drop the whole of it.
    std::string tag = "span style=\"font-family:";
    tag += MarkupValue(a.Name);
    tag += ";font-size:";
    // Raised and lowered script is written smaller, as word processors show it.
    tag += IntToStr(a.Subscript == rtf::ssNone ? a.Size : std::max(1, a.Size * 2 / 3));
    tag += "pt;";
    if (a.Color != 0) {
        tag += "color:";
        tag += ColorToHtml(a.Color);
        tag += ';';
    }
    if (a.Style & rtf::fsBold)
        tag += "font-weight:bold;";
    if (a.Style & rtf::fsItalic)
        tag += "font-style:italic;";
    // One declaration for both lines: a second would replace the first.
    if (a.Style & (rtf::fsUnderline | rtf::fsStrikeOut)) {
        tag += "text-decoration:";
        tag += (a.Style & rtf::fsUnderline) ? (a.Style & rtf::fsStrikeOut) ? "underline line-through;" : "underline;"
                                            : "line-through;";
    }
    if (a.BackColor != rtf::clNone)
        tag += "background-color:" + ColorToHtml(a.BackColor) + ";";
    if (a.Subscript == rtf::ssSuperscript)
        tag += "vertical-align:super;";
    else if (a.Subscript == rtf::ssSubscript)
        tag += "vertical-align:sub;";
    else if (a.Offset != 0)
        tag += "vertical-align:" + Points(a.Offset * 10) + ";"; // half-points
    if (a.Caps)
        tag += "text-transform:uppercase;";
    if (a.SmallCaps)
        tag += "font-variant:small-caps;";
    if (a.Spacing != 0)
        tag += "letter-spacing:" + Points(a.Spacing) + ";";
    tag += '"';
    return tag;
}

// The attributes a span shows; the link is an element of its own around the spans.
bool SameSpan(const TTextAttributes& a, const TTextAttributes& b)
{
    return a.Name == b.Name && a.Size == b.Size && a.Color == b.Color && a.Style == b.Style &&
           a.BackColor == b.BackColor && a.Subscript == b.Subscript && a.Offset == b.Offset && a.Caps == b.Caps &&
           a.SmallCaps == b.SmallCaps && a.Spacing == b.Spacing;
}

std::string AlignmentStyle(TAlignment alignment)
{
    switch (alignment) {
    case rtf::taRightJustify:
        return "text-align:right;";
    case rtf::taCenter:
        return "text-align:center;";
    case rtf::taJustify:
        return "text-align:justify;";
    case rtf::taLeftJustify:
        break;
    }
    return {};
}

// A word processor's single line, as a multiple of the font's size: the font's own line, which
// for the common text fonts is what a browser takes for a line of "normal" height.
constexpr double kSingleLine = 1.15;

// The distance between the lines of a paragraph: a multiple of single spacing, or an exact one.
// A least distance has no CSS of its own; such lines stay as the font makes them.
std::string LineHeightStyle(const TParaAttributes& para)
{
    if (para.LineSpacing == 0 || (para.LineSpacing == 240 && para.LineMultiple))
        return {};
    if (para.LineMultiple)
        return para.LineSpacing > 0 ? "line-height:" + Decimal(para.LineSpacing / 240.0 * kSingleLine) + ";"
                                    : std::string();
    return para.LineSpacing < 0 ? "line-height:" + Points(-para.LineSpacing) + ";" : std::string();
}

// The spacing of a paragraph, written on its own division or its list item.
std::string SpacingStyle(const TParaAttributes& para)
{
    std::string style;
    if (para.SpaceBefore != 0)
        style += "margin-top:" + Points(para.SpaceBefore) + ";";
    if (para.SpaceAfter != 0)
        style += "margin-bottom:" + Points(para.SpaceAfter) + ";";
    return style + LineHeightStyle(para);
}

// The visible sides of a cell or a paragraph, in CSS order.
std::string BorderStyle(const rtf::TCellBorder& top, const rtf::TCellBorder& right, const rtf::TCellBorder& bottom,
                        const rtf::TCellBorder& left)
{
    std::string style;
    const std::pair<const char*, const rtf::TCellBorder*> borders[] = {
        {"top", &top}, {"right", &right}, {"bottom", &bottom}, {"left", &left}};
    for (const auto& [side, border] : borders)
        if (border->Visible)
            style += std::string("border-") + side + ":1px solid " + ColorToHtml(border->Color) + ";";
    return style;
}

// A paragraph with spacing, indents, borders or shading of its own gets a division of its own;
// empty for one without.
std::string OwnDivisionStyle(const TParaAttributes& para)
{
    std::string style = SpacingStyle(para);
    if (para.LeftIndent != 0)
        style += "margin-left:" + Points(para.LeftIndent) + ";";
    if (para.FirstIndent != 0)
        style += "text-indent:" + Points(para.FirstIndent) + ";";
    if (para.RightIndent != 0)
        style += "margin-right:" + Points(para.RightIndent) + ";";
    style += BorderStyle(para.Top, para.Right, para.Bottom, para.Left);
    if (para.BackColor != rtf::clNone)
        style += "background-color:" + ColorToHtml(para.BackColor) + ";";
    return style.empty() ? style : AlignmentStyle(para.Alignment) + style;
}

// The column edges of each table of a document: every right edge any of its rows gives a cell. A
// cell spans the columns whose edges fall within it, so a row with fewer, wider cells (a merged
// cell) keeps its cells under the columns they cover.
using TableGrid = std::vector<int>;

// Calls visit(start, attributes) for each paragraph of the document, in order.
template <class Visit> void ForEachParagraph(const rtf::TRichEdit& reader, Visit visit)
{
    for (int line = 0; line < reader.LineCount(); ++line) {
        const int start = reader.LineIndex(line);
        if (reader.ParagraphStartAt(start) != start || (start == reader.TextLength() && line > 0))
            continue;
        visit(start, reader.ParagraphAt(start));
    }
}

std::vector<TableGrid> TableGrids(const rtf::TRichEdit& reader)
{
    std::vector<TableGrid> grids;
    bool inTable = false;
    ForEachParagraph(reader, [&](int, const TParaAttributes& para) {
        if (para.TableDepth == 0) {
            inTable = false;
            return;
        }
        if (!inTable)
            grids.emplace_back();
        inTable = true;
        if (para.Cell.Width > 0)
            grids.back().push_back(para.Cell.RightEdge);
    });
    for (TableGrid& grid : grids) {
        std::sort(grid.begin(), grid.end());
        grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
    }
    return grids;
}

int ColumnSpan(const TableGrid& grid, const rtf::TCellAttributes& cell)
{
    if (cell.Width <= 0)
        return 1;
    const auto first = std::upper_bound(grid.begin(), grid.end(), cell.RightEdge - cell.Width);
    const auto last = std::upper_bound(grid.begin(), grid.end(), cell.RightEdge);
    return std::max(1, static_cast<int>(last - first));
}

// Cells merged down a column, by the start of each top-level cell's first paragraph: the rows the
// first cell spans, or 0 for a cell below it that the first one covers. A cell below that holds
// text of its own stays a cell, and ends the merge.
std::map<int, int> RowSpans(const rtf::TRichEdit& reader)
{
    struct Merge {
        int first; // the start of the first cell's paragraph
        int lastRow;
    };
    std::map<int, int> spans;
    std::map<int, Merge> open; // by the cells' right edge
    int row = 0;
    bool cellStart = true;
    ForEachParagraph(reader, [&](int start, const TParaAttributes& para) {
        if (para.TableDepth == 0) {
            open.clear();
            cellStart = true;
            return;
        }
        if (cellStart && para.TableDepth == 1) {
            const rtf::TCellAttributes& cell = para.Cell;
            const bool empty = para.CellEnd && reader.Text()[static_cast<std::size_t>(start)] == '\r';
            const auto merge = open.find(cell.RightEdge);
            if (cell.VerticalMerge == rtf::cmContinued && empty && merge != open.end() &&
                merge->second.lastRow == row - 1) {
                ++spans[merge->second.first];
                merge->second.lastRow = row;
                spans[start] = 0;
            } else if (cell.VerticalMerge == rtf::cmFirst) {
                open[cell.RightEdge] = {start, row};
                spans[start] = 1;
            } else if (merge != open.end()) {
                open.erase(merge);
            }
        }
        // A cell that starts with a nested table starts with text of its own.
        cellStart = para.TableDepth == 1 && para.CellEnd;
        if (para.TableDepth == 1 && para.RowEnd)
            ++row;
    });
    return spans;
}

std::string CellTag(const rtf::TCellAttributes& cell, int columns, int rows)
{
    std::string style;
    if (cell.Width > 0)
        style += "width:" + Points(cell.Width) + ";";
    style += BorderStyle(cell.Top, cell.Right, cell.Bottom, cell.Left);
    if (cell.BackColor != rtf::clNone)
        style += "background-color:" + ColorToHtml(cell.BackColor) + ";";
    // A table cell's text starts at its top unless the cell says otherwise; HTML would centre it.
    style += cell.VerticalAlignment == rtf::cvCenter   ? "vertical-align:middle;"
             : cell.VerticalAlignment == rtf::cvBottom ? "vertical-align:bottom;"
                                                       : "vertical-align:top;";
    std::string tag = "td";
    if (columns > 1)
        tag += " colspan=" + IntToStr(columns);
    if (rows > 1)
        tag += " rowspan=" + IntToStr(rows);
    return tag + " style=\"" + style + "\"";
}

// Pixels at 96 dots per inch.
int TwipsToPixels(int twips)
{
    return (twips + 7) / 15;
}

std::string ImageTag(const rtf::TPicture& picture)
{
    std::string tag = "img src=\"data:image/";
    tag += picture.Format == rtf::pfJpeg ? "jpeg" : "png";
    tag += ";base64,";
    const auto base64 = NewComponent<TKvEncoderMIME>();
    base64->Encode(picture.Data, tag);
    base64->Finish(tag);
    tag += '"';
    if (picture.Width > 0)
        tag += " width=" + IntToStr(TwipsToPixels(picture.Width));
    if (picture.Height > 0)
        tag += " height=" + IntToStr(TwipsToPixels(picture.Height));
    return tag;
}

std::string ListTag(const TParaAttributes& para, bool withStart)
{
    if (para.Numbering != rtf::nsNumbering)
        return "ul";
    std::string tag = "ol";
    static const char* const kTypes[] = {"", " type=I", " type=i", " type=A", " type=a"};
    tag += kTypes[para.NumberFormat];
    if (withStart && para.Number != 1)
        tag += " start=" + IntToStr(para.Number);
    return tag;
}

bool IsLinkEnd(char c)
{
    return c == MarkupMarker || c == '\r' || c == '\n' || c == ' ' || c == '<' || c == '>';
}

bool StartsLink(std::string_view lower)
{
    for (std::string_view prefix : {"http://", "https://", "ftp://", "www."})
        if (lower.substr(0, prefix.size()) == prefix)
            return true;
    return false;
}

// The punctuation that ends a sentence after an address, not the address: closing marks without
// their opening one in the address, stops, commas, quotes and the cp1251 closing quotes.
std::size_t TrimLinkEnd(std::string_view link)
{
    std::size_t end = link.size();
    while (end > 0) {
        const char c = link[end - 1];
        const std::string_view body = link.substr(0, end - 1);
        const auto unopened = [&](char open, char close) {
            return c == close &&
                   std::count(body.begin(), body.end(), open) <= std::count(body.begin(), body.end(), close);
        };
        if (std::string_view(".,;:!?'\"\x85\x92\x94\xBB").find(c) != std::string_view::npos || unopened('(', ')') ||
            unopened('[', ']') || unopened('{', '}'))
            --end;
        else
            break;
    }
    return end;
}

} // namespace

bool IsRtfText(std::string_view text)
{
    return text.substr(0, 5) == "{\\rtf";
}

std::string HtmlChar(char c)
{
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '&':
        return "&amp;";
    case '\r':
        return " ";
    case '\n':
        return "";
    default:
        return std::string(1, c);
    }
}

std::string ColorToHtml(std::int32_t color)
{
    const std::uint32_t rgb = static_cast<std::uint32_t>(rtf::ColorToRGB(color));
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%.2X%.2X%.2X", rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
    return buffer;
}

std::string MarkLinks(std::string_view text)
{
    const std::string lower = LowerCase(text);
    std::string out;
    out.reserve(text.size());
    bool markup = false;
    bool inAnchor = false; // inside a link the document made itself
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == MarkupMarker) {
            markup = !markup;
            if (markup) {
                const std::string_view tag = std::string_view(lower).substr(i + 1);
                if (tag.substr(0, 3) == "<a ")
                    inAnchor = true;
                else if (tag.substr(0, 4) == "</a>")
                    inAnchor = false;
            }
        }
        if (markup || inAnchor) {
            out += text[i++];
            continue;
        }
        if (StartsLink(std::string_view(lower).substr(i))) {
            std::size_t end = i;
            while (end < text.size() && !IsLinkEnd(lower[end]))
                ++end;
            end = i + TrimLinkEnd(text.substr(i, end - i));
            const std::string_view link = text.substr(i, end - i);
            out += MarkupMarker;
            out += "<a href=\"";
            if (link.find("://") == std::string_view::npos)
                out += "http://";
            // A double quote would close the attribute early and turn the rest of the address
            // into attributes of the link.
            for (char c : link)
                out += c == '"' ? std::string("&quot;") : std::string(1, c);
            out += "\">";
            out += MarkupMarker;
            out += link;
            EmitTag(out, "/a");
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

namespace {

// The walk over the hidden reader's text: paragraph divisions, lists, tables, links and spans,
// each closed in the order it was opened.
class RichTextWalk {
public:
    explicit RichTextWalk(rtf::TRichEdit& reader)
        : reader_(reader), t_(reader.Text()), grids_(TableGrids(reader)), rowSpans_(RowSpans(reader))
    {
        out_.reserve(t_.size() * 2);
        flows_.emplace_back();
    }

    // Puts the caret after each character in turn, as the walk over the control does.
    std::string Run()
    {
        // The page's colour is the letter's: the body the browser makes of the converted text
        // takes this tag's attributes.
        if (const rtf::TColor page = reader_.PageColor(); page != rtf::clNone)
            Tag("body style=\"background-color:" + ColorToHtml(page) + ";\"");
        for (int p = 1; p <= reader_.TextLength(); ++p) {
            reader_.SetSelStart(p);
            // The line-start rules run at the line's first character, which for a line without
            // text is its CR: every line passes here once.
            if (reader_.CaretPos().X == 1)
                LineStart(p - 1, reader_.Paragraph());
            Character(p - 1, reader_.SelAttributes());
        }
        Finish();
        return std::move(out_);
    }

private:
    struct ListFrame {
        bool ordered;
        int id;
    };
    // The text of the document or of one table cell: its open division and lists.
    struct Flow {
        TAlignment alignment = rtf::taLeftJustify; // of the open shared division
        bool ownDivision = false;                  // a paragraph's own division is open
        std::vector<ListFrame> lists;
        bool atStart = true; // nothing inline written since the flow or its last block began
    };
    struct Table {
        bool rowOpen = false;
        bool cellOpen = false;
        std::size_t coveredFrom = std::string::npos; // where the open cell's markup starts, if covered
    };

    void Tag(std::string_view tag) { EmitTag(out_, tag); }
    void Markup(std::string_view raw)
    {
        out_ += MarkupMarker;
        out_ += raw;
        out_ += MarkupMarker;
    }

    void CloseSpan()
    {
        if (!spanOpen_)
            return;
        Tag("/span");
        spanOpen_ = false;
        reopenSpan_ = true;
    }

    void CloseLink()
    {
        if (!linkOpen_)
            return;
        CloseSpan();
        Tag("/a");
        linkOpen_ = false;
        link_.clear();
    }

    // A span or link left open across a division, list item or cell boundary would be closed by
    // the browser at that boundary, and the text after it would lose its font: both are closed
    // before such a tag and opened again at the next character.
    void Structural(std::string_view tag)
    {
        CloseLink();
        CloseSpan();
        Tag(tag);
    }

    void CloseDivision(Flow& f)
    {
        if (f.ownDivision || f.alignment != rtf::taLeftJustify)
            Structural("/div");
        f.alignment = rtf::taLeftJustify;
        f.ownDivision = false;
    }

    static bool Matches(const ListFrame& frame, const TParaAttributes& para)
    {
        return frame.ordered == (para.Numbering == rtf::nsNumbering) && frame.id == para.ListId;
    }

    // Closes the open items and lists that the next paragraph does not continue: with no list
    // paragraph next, all of them. An item stays open while the next paragraph nests inside it.
    void CloseLists(Flow& f, const TParaAttributes* next)
    {
        const std::size_t level = next ? static_cast<std::size_t>(next->ListLevel) : 0;
        std::size_t keep = 0;
        if (next) {
            keep = std::min(f.lists.size(), level);
            if (f.lists.size() > level && Matches(f.lists[level], *next))
                keep = level + 1;
        }
        while (f.lists.size() > level) {
            Structural("/li");
            if (f.lists.size() <= keep)
                break;
            Structural(f.lists.back().ordered ? "/ol" : "/ul");
            f.lists.pop_back();
        }
    }

    void OpenListItem(Flow& f, const TParaAttributes& para)
    {
        const std::size_t level = static_cast<std::size_t>(para.ListLevel);
        while (f.lists.size() <= level) {
            // A level the document skips has no paragraph and no number of its own.
            Structural(ListTag(para, f.lists.size() == level));
            f.lists.push_back({para.Numbering == rtf::nsNumbering, para.ListId});
        }
        // A number of several levels shows as the document gives it, where the reader knows such
        // markers; others show the level's own number.
        const std::string style =
            SpacingStyle(para) +
            (para.NumberLabel.empty() ? std::string() : "list-style-type:'" + MarkupValue(para.NumberLabel) + " ';");
        Structural(style.empty() ? std::string("li") : "li style=\"" + style + "\"");
    }

    // Ends what a flow has open, before a table starts in it or when its cell ends.
    void CloseFlow(Flow& f)
    {
        CloseLists(f, nullptr);
        CloseDivision(f);
        f.atStart = true;
    }

    void CloseCell(Table& table)
    {
        CloseFlow(flows_.back());
        flows_.pop_back();
        Structural("/td");
        if (table.coveredFrom != std::string::npos)
            out_.resize(table.coveredFrom);
        table.cellOpen = false;
    }

    void CloseTable()
    {
        Table& table = tables_.back();
        if (table.cellOpen)
            CloseCell(table);
        if (table.rowOpen)
            Structural("/tr");
        Structural("/table");
        tables_.pop_back();
        flows_.back().atStart = true;
    }

    void CloseTablesDeeperThan(std::size_t depth)
    {
        while (tables_.size() > depth)
            CloseTable();
    }

    // The cell a paragraph ended closes with it (and its row with the row's last cell).
    void EndParagraph(const TParaAttributes& para)
    {
        if (!para.CellEnd)
            return;
        const std::size_t depth = static_cast<std::size_t>(para.TableDepth);
        CloseTablesDeeperThan(depth);
        if (tables_.size() < depth)
            return;
        Table& table = tables_[depth - 1];
        if (table.cellOpen)
            CloseCell(table);
        if (para.RowEnd && table.rowOpen) {
            Structural("/tr");
            table.rowOpen = false;
        }
    }

    // Opens the tables, rows and cells a paragraph at this depth stands in.
    void EnterTables(int index, const TParaAttributes& para)
    {
        const std::size_t depth = static_cast<std::size_t>(para.TableDepth);
        CloseTablesDeeperThan(depth);
        for (std::size_t k = 1; k <= depth; ++k) {
            if (tables_.size() < k) {
                CloseFlow(flows_.back());
                Structural("table style=\"border-collapse:collapse;\"");
                tables_.emplace_back();
                if (k == 1 && nextGrid_ < grids_.size())
                    grid_ = &grids_[nextGrid_++];
            }
            Table& table = tables_[k - 1];
            if (table.cellOpen)
                continue;
            if (!table.rowOpen) {
                Structural("tr");
                table.rowOpen = true;
            }
            const auto span = k == 1 ? rowSpans_.find(index) : rowSpans_.end();
            // A cell the one above covers is walked as any other and its markup taken back.
            table.coveredFrom = span != rowSpans_.end() && span->second == 0 ? out_.size() : std::string::npos;
            if (k == 1)
                Structural(CellTag(para.Cell, grid_ ? ColumnSpan(*grid_, para.Cell) : 1,
                                   span != rowSpans_.end() ? span->second : 1));
            else
                Structural(CellTag(rtf::TCellAttributes{}, 1, 1));
            table.cellOpen = true;
            flows_.emplace_back();
        }
    }

    bool EmptyParagraph(int index) const
    {
        return t_[static_cast<std::size_t>(index)] == '\r' &&
               (index + 2 >= reader_.TextLength() || reader_.ParagraphStartAt(index + 2) == index + 2);
    }

    void LineStart(int index, const TParaAttributes& para)
    {
        CloseLink(); // a link never runs past the end of its line
        if (reader_.ParagraphStartAt(index) != index) {
            Tag("br"); // a line break inside the paragraph
            return;
        }
        if (previous_)
            EndParagraph(*previous_);
        previous_ = &para;
        EnterTables(index, para);

        Flow& f = flows_.back();
        const bool listItem = para.Numbering != rtf::nsNone;
        const std::string own = listItem ? std::string() : OwnDivisionStyle(para);
        const bool realign = para.Alignment != f.alignment || f.ownDivision || !own.empty();
        const bool listWasOpen = !f.lists.empty();
        // A list lives inside one division: it ends before its division closes, so a paragraph
        // with another alignment never lands inside the list's last item.
        CloseLists(f, listItem && !realign ? &para : nullptr);
        if (realign) {
            CloseDivision(f);
            if (!own.empty()) {
                Structural("div style=\"" + own + "\"");
                f.ownDivision = true;
            } else {
                f.alignment = para.Alignment;
                if (f.alignment == rtf::taRightJustify)
                    Structural("div align=right");
                else if (f.alignment == rtf::taCenter)
                    Structural("div align=center");
                else if (f.alignment == rtf::taJustify)
                    Structural("div style=\"text-align:justify;\"");
            }
        } else if (!listWasOpen && !f.atStart) {
            Tag("br");
        }
        if (listItem)
            OpenListItem(f, para);
        f.atStart = false;
        // A division without text would have no height: an empty paragraph keeps its line.
        if (!own.empty() && EmptyParagraph(index))
            Tag("br");
    }

    void Character(int index, const TTextAttributes& a)
    {
        const char ch = t_[static_cast<std::size_t>(index)];
        const bool printable = static_cast<unsigned char>(ch) >= 32;
        const rtf::TPicture* picture = ch == rtf::kObjectChar ? reader_.PictureAt(index) : nullptr;
        const bool visible = printable || ch == '\t' || picture;
        if (visible && a.Link != link_) {
            CloseLink();
            if (!a.Link.empty()) {
                CloseSpan();
                Tag("a href=\"" + MarkupValue(a.Link) + "\"");
                link_ = a.Link;
                linkOpen_ = true;
            }
        }
        if (!SameSpan(a, stored_) || (reopenSpan_ && visible)) {
            // A control character with other attributes closes the span without opening one and
            // without storing its attributes; the next character of text opens its span again,
            // or text after a cell mark or a paragraph end would stand outside any span.
            if (spanOpen_) {
                Tag("/span");
                spanOpen_ = false;
                reopenSpan_ = true;
            }
            if (visible) {
                stored_ = a;
                Tag(SpanTag(a));
                spanOpen_ = true;
                reopenSpan_ = false;
            }
        }
        if (picture) {
            Tag(ImageTag(*picture));
        } else if (ch == '\t') {
            Markup("&emsp;"); // a tab stop's gap
        } else if (printable) {
            // A character cp1251 lacks goes out as a reference to its code point.
            if (const char32_t code = ch == '?' ? reader_.CodePointAt(index) : 0)
                Markup("&#" + IntToStr(code) + ";");
            else if (ch == ' ' && (index == 0 || t_[index - 1] == ' ' || t_[index - 1] == '\n'))
                Markup("&nbsp;"); // every blank of rich text shows; HTML would fold a run of them
            else
                out_ += ch;
        }
    }

    void Finish()
    {
        CloseLink();
        if (spanOpen_)
            Tag("/span");
        spanOpen_ = false;
        if (previous_)
            EndParagraph(*previous_);
        CloseTablesDeeperThan(0);
        // The document's last list item stays without its closing tag.
        Flow& f = flows_.front();
        for (std::size_t j = f.lists.size(); j-- > 0;) {
            if (j + 1 != f.lists.size())
                Tag("/li");
            Tag(f.lists[j].ordered ? "/ol" : "/ul");
        }
        if (f.ownDivision || f.alignment != rtf::taLeftJustify)
            Tag("/div");
    }

    // Attributes no text has, so that the first character opens a span.
    static TTextAttributes NothingStored()
    {
        TTextAttributes a;
        a.Name.clear();
        a.Size = 0;
        a.Color = -1;
        return a;
    }

    rtf::TRichEdit& reader_;
    const std::string& t_;
    std::string out_;
    std::vector<Flow> flows_; // the document's, then one per open cell
    std::vector<Table> tables_;
    std::vector<TableGrid> grids_; // of the document's top-level tables, in order
    std::size_t nextGrid_ = 0;
    const TableGrid* grid_ = nullptr; // of the open top-level table
    std::map<int, int> rowSpans_;
    const TParaAttributes* previous_ = nullptr;
    TTextAttributes stored_ = NothingStored();
    bool spanOpen_ = false;
    bool reopenSpan_ = false;
    std::string link_;
    bool linkOpen_ = false;
};

} // namespace

std::string RichTextToHtml(std::string_view richText)
{
    rtf::TRichEdit reader;
    reader.LoadFromBytes(richText);
    RichTextWalk walk(reader);
    return walk.Run();
}

std::string ConvertRtfToHtml(std::string_view text)
{
    std::string work;
    std::string out;
    if (IsRtfText(text)) {
        work = RichTextToHtml(text);
    } else {
        // The marker is the converter's own: one in the user's file would switch escaping off
        // and let the file's text into the letter as markup.
        work.reserve(text.size());
        for (char c : text)
            if (c != MarkupMarker)
                work += c;
        out = kPlainTextPrefix;
    }
    work = MarkLinks(work);
    out.reserve(out.size() + work.size() + work.size() / 8);
    bool markup = false;
    for (char c : work) {
        if (c == MarkupMarker) {
            markup = !markup;
            continue;
        }
        if (markup)
            out += c;
        else
            out += HtmlChar(c);
    }
    return out;
}

} // namespace kv
