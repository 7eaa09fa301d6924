// The RTF loader: a single forward pass over the bytes with a group stack. Everything is bounded
// by the data: every read checks the end, nesting beyond kMaxDepth is counted but not stacked,
// and \bin data is taken by its count clipped to what is there. The tokenizer cuts the text; the
// reader keeps the groups and dispatches each word by the destination it stands in, to the units
// of what it reads: fonts and text here, colours, lists, tables, pictures and fields beside it.
#include "KvRtfBuilder.h"
#include "KvRtfCodePages.h"
#include "KvRtfColours.h"
#include "KvRtfDestinations.h"
#include "KvRtfFields.h"
#include "KvRtfLists.h"
#include "KvRtfPictures.h"
#include "KvRtfShapes.h"
#include "KvRtfState.h"
#include "KvRtfTables.h"
#include "KvRtfTokenizer.h"
#include "KvSysUtils.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::rtf {

namespace {

using namespace parse;

constexpr int kMaxDepth = 256;

class TRtfReader {
public:
    TRtfReader(std::string_view data, TRichEdit::Builder& out) : tokens_(data), out_(out) {}

    void Run()
    {
        Loop();
        // The notes follow the document's text, each as the paragraphs it has, its number first.
        if (!notes_.empty()) {
            stack_.clear();
            overflow_ = 0;
            if (!out_.ParagraphEmpty())
                Paragraph();
            const std::vector<std::string> notes = std::move(notes_);
            for (std::size_t i = 0; i < notes.size(); ++i) {
                inNote_ = static_cast<long long>(i) + 1;
                tokens_ = TTokenizer(notes[i]);
                done_ = false;
                stack_.assign(1, Group{.chr = CharProps{}, .para = ParaProps{}, .uc = root_.uc});
                Loop();
                stack_.clear();
                overflow_ = 0;
                skipChars_ = 0;
                pendingStar_ = false;
                if (!out_.ParagraphEmpty())
                    Paragraph();
            }
        }
        out_.SetPageColor(page_.Colour());
        out_.Finish(Resolve(Top().para));
    }

private:
    void Loop()
    {
        TToken t;
        while (!done_ && tokens_.Next(t)) {
            switch (t.kind) {
            case TToken::OpenGroup:
                OpenGroup();
                break;
            case TToken::CloseGroup:
                CloseGroup();
                break;
            case TToken::Word:
                ControlWord(t.word, t.hasParam, t.param, t.binary);
                break;
            case TToken::Symbol:
                ControlSymbol(t.symbol);
                break;
            case TToken::Hex:
                HexByte(t.value, t.digits);
                break;
            case TToken::Byte:
                RawByte(t.symbol);
                break;
            case TToken::End:
                break;
            }
        }
    }

    // ---- groups --------------------------------------------------------------------------------
    Group& Top() { return stack_.empty() ? root_ : stack_.back(); }

    void OpenGroup()
    {
        skipChars_ = 0;
        pendingStar_ = false;
        if (stack_.size() >= kMaxDepth) {
            ++overflow_;
            return;
        }
        stack_.push_back(Top());
    }

    void CloseGroup()
    {
        skipChars_ = 0;
        pendingStar_ = false;
        if (overflow_ > 0) {
            --overflow_;
            return;
        }
        if (stack_.empty()) {
            done_ = true;
            return;
        }
        const Group closed = std::move(stack_.back());
        stack_.pop_back();
        if (stack_.empty()) {
            // The document's own group is closed: whatever follows is not part of it.
            root_ = closed;
            done_ = true;
            return;
        }
        if (pictures_.ClosedAt(stack_.size()))
            FinishPicture();
        if (closed.dest == Dest::ShapeValue && closed.background && Top().dest != Dest::ShapeValue)
            page_.Property(shapeProperty_, shapeValue_);
        if (closed.dest == Dest::Numbering && Top().dest == Dest::Text) {
            // A \pn group numbers the paragraph it stands in.
            Top().para.pn = closed.para.pn;
            Top().para.hasNumbering = true;
        }
        attrDirty_ = true;
    }

    // ---- symbols and bytes --------------------------------------------------------------------
    // \bin data: the bytes of a picture, skipped anywhere else.
    void Binary(std::string_view bytes)
    {
        if (Top().dest == Dest::Picture)
            pictures_.AppendBinary(bytes);
    }

    // A character of a \u fallback is consumed here; true when it was.
    bool ConsumeFallback()
    {
        if (skipChars_ <= 0)
            return false;
        --skipChars_;
        return true;
    }

    // \' and its hexadecimal digits: a byte of text.
    void HexByte(int value, int digits)
    {
        if (ConsumeFallback() || Top().dest == Dest::Skip || digits == 0)
            return;
        Byte(static_cast<unsigned char>(value));
    }

    void ControlSymbol(unsigned char c)
    {
        if (c == '*') {
            if (Top().dest != Dest::Skip)
                pendingStar_ = true;
            return;
        }
        if (ConsumeFallback() || Top().dest == Dest::Skip)
            return;
        switch (c) {
        case '\\':
        case '{':
        case '}':
            Emit(static_cast<char>(c));
            break;
        case '~':
            Emit('\xA0');
            break;
        case '_':
            Emit('-');
            break;
        case '\r':
        case '\n':
            if (Top().dest == Dest::Text)
                Paragraph();
            break;
        default: // "\-" optional hyphen, "\|", "\:" and unknown symbols produce nothing
            break;
        }
    }

    void RawByte(unsigned char c)
    {
        if (ConsumeFallback())
            return;
        Group& g = Top();
        if (c == ';') {
            if (g.dest == Dest::FontTable) {
                if (auto it = fonts_.find(currentFont_); it != fonts_.end())
                    it->second.nameDone = true;
                return;
            }
            if (g.dest == Dest::ColorTable) {
                colours_.EndEntry();
                return;
            }
        }
        if (g.dest == Dest::Picture) {
            pictures_.HexDigit(c);
            return;
        }
        if (g.dest == Dest::Skip)
            return;
        Byte(c);
    }

    // ---- text ----------------------------------------------------------------------------------
    CodePage CurrentCodePage()
    {
        const Group& g = Top();
        long long id = g.chr.font < 0 ? defaultFont_ : g.chr.font;
        if (g.dest == Dest::FontTable)
            id = currentFont_;
        if (auto it = fonts_.find(id); it != fonts_.end() && it->second.hasCharset)
            return it->second.cp;
        return documentCp_;
    }

    void Byte(unsigned char b)
    {
        const CodePage cp = CurrentCodePage();
        const char c = ToCp1251(b, cp);
        const char32_t u = b < 0x80 ? 0 : HighCodePoint(b, cp);
        Emit(c, c == '?' && u != 0 ? u : 0);
    }

    void Emit(char c, char32_t codePoint = 0)
    {
        Group& g = Top();
        switch (g.dest) {
        case Dest::Text:
            SyncAttributes();
            out_.Append(c, codePoint);
            break;
        case Dest::FontTable:
            if (auto it = fonts_.find(currentFont_); it != fonts_.end() && !it->second.nameDone)
                it->second.name += c;
            break;
        case Dest::ListText:
            if (listText_.size() < kMaxCollected)
                listText_ += c;
            break;
        case Dest::FieldInstruction:
            if (g.field >= 0 && fields_[static_cast<std::size_t>(g.field)].instruction.size() < kMaxCollected)
                fields_[static_cast<std::size_t>(g.field)].instruction += c;
            break;
        case Dest::ShapeProperty:
            if (shapeProperty_.size() < kMaxWordLength)
                shapeProperty_ += c;
            break;
        case Dest::ShapeValue:
            // Only the page background's values are read as text; a shape in the text shows its
            // picture alone.
            if (g.background && shapeValue_.size() < kMaxWordLength)
                shapeValue_ += c;
            break;
        default:
            break;
        }
    }

    void EmitUnicode(char32_t u)
    {
        const char c = UnicodeToCp1251(u);
        Emit(c, c == '?' && u != '?' ? u : 0);
    }

    void Unicode(long long value)
    {
        skipChars_ = 0;
        if (value < 0)
            value += 65536;
        if (value >= 0xDC00 && value <= 0xDFFF && highSurrogate_ != 0) {
            // The second half of a pair whose first half gave the "?" the pair stands as.
            const char32_t full = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (static_cast<char32_t>(value) - 0xDC00);
            if (Top().dest == Dest::Text)
                out_.AmendCodePoint(highIndex_, full);
            highSurrogate_ = 0;
        } else if (value >= 0xD800 && value <= 0xDBFF) {
            Emit('?');
            highSurrogate_ = static_cast<char32_t>(value);
            highIndex_ = out_.TextLength() - 1;
        } else {
            highSurrogate_ = 0;
            if (value >= 0 && value <= 0xFFFF)
                EmitUnicode(static_cast<char32_t>(value));
            else
                Emit('?');
        }
        skipChars_ = Top().uc;
    }

    void SyncAttributes()
    {
        if (!attrDirty_)
            return;
        attrDirty_ = false;
        const CharProps& p = Top().chr;
        TTextAttributes a;
        const long long id = p.font < 0 ? defaultFont_ : p.font;
        if (auto it = fonts_.find(id); it != fonts_.end() && !Trim(it->second.name).empty())
            a.Name = Trim(it->second.name);
        else
            a.Name = kDefaultFontName;
        a.Size = static_cast<int>(p.halfPoints / 2); // twips / 20, fraction dropped
        a.Color = colours_.ColourAt(p.colour);
        a.Style = (p.bold ? fsBold : 0u) | (p.italic ? fsItalic : 0u) | (p.underline ? fsUnderline : 0u) |
                  (p.strike ? fsStrikeOut : 0u);
        // Highlight shows over shading, shading over the older background colour.
        for (long long index : {p.highlight, p.shading, p.background}) {
            a.BackColor = colours_.BackgroundAt(index);
            if (a.BackColor != clNone)
                break;
        }
        a.Subscript = p.subscript;
        a.Offset = ClampInt(p.offset, 2 * kMaxTwips / 20);
        a.Caps = p.caps;
        a.SmallCaps = p.smallCaps;
        a.Spacing = ClampInt(p.spacing, kMaxTwips);
        a.Link = p.link;
        out_.SetAttributes(a);
    }

    TParaAttributes Resolve(const ParaProps& p) const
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
        a.BackColor = colours_.BackgroundAt(p.background);
        a.Top = p.borders[0];
        a.Left = p.borders[1];
        a.Bottom = p.borders[2];
        a.Right = p.borders[3];
        a.TableDepth =
            std::clamp(static_cast<int>(std::clamp(p.nesting, 0LL, 1000LL)), p.inTable ? 1 : 0, kMaxTableDepth);
        if (const TCellAttributes* cell = tables_.Cell(); a.TableDepth == 1 && cell)
            a.Cell = *cell;

        lists_.ResolveNumbering(p, listText_, a);
        return a;
    }

    void EndParagraph(TParaAttributes a)
    {
        SyncAttributes();
        out_.EndParagraph(a);
        listText_.clear();
    }

    void Paragraph() { EndParagraph(Resolve(Top().para)); }

    // \cell ends a cell of the top-level table, \nestcell one of a nested table.
    void EndCell(bool nested)
    {
        TParaAttributes a = Resolve(Top().para);
        a.TableDepth = nested ? std::max(a.TableDepth, 2) : 1;
        a.CellEnd = true;
        if (const TCellAttributes* cell = tables_.Cell(); !nested && cell)
            a.Cell = *cell;
        EndParagraph(a);
        if (nested)
            nestedDepth_ = a.TableDepth;
        else
            tables_.NextCell();
    }

    void EndRow(bool nested)
    {
        const int depth = nested ? nestedDepth_ : 1;
        if (!out_.EndRow(depth) && !out_.ParagraphEmpty()) {
            // Text after the row's last cell mark: it makes one more cell, which ends the row.
            if (!nested)
                EndCell(false);
            out_.EndRow(depth);
        }
        if (!nested)
            tables_.RowEnded();
    }

    // ---- pictures ------------------------------------------------------------------------------
    void FinishPicture()
    {
        std::optional<TPicture> picture = pictures_.Finish();
        if (!picture || (Top().dest != Dest::Text && Top().dest != Dest::Shape && Top().dest != Dest::ShapeValue))
            return;
        SyncAttributes();
        out_.AppendPicture(std::move(*picture));
    }

    // ---- control words ---------------------------------------------------------------------------
    void ControlWord(const std::string& w, bool hasParam, long long param, std::string_view binary)
    {
        if (ConsumeFallback()) {
            if (w == "bin")
                Binary(binary);
            return;
        }
        Group& g = Top();
        if (w == "bin") {
            Binary(binary);
            return;
        }
        if (g.dest == Dest::Skip)
            return;
        const bool starred = pendingStar_;
        pendingStar_ = false;

        if (w == "fonttbl") {
            g.dest = Dest::FontTable;
            return;
        }
        if (w == "colortbl") {
            g.dest = Dest::ColorTable;
            colours_.Clear();
            return;
        }
        if (w == "listtable") {
            g.dest = Dest::ListTable;
            return;
        }
        if (w == "listoverridetable") {
            g.dest = Dest::ListOverrideTable;
            return;
        }
        if (w == "footnote") {
            // A footnote's or an endnote's text, kept for the end of the document; a note in a
            // note has no place.
            if (g.dest == Dest::Text && inNote_ == 0)
                notes_.emplace_back(tokens_.GroupRest());
            g.dest = Dest::Skip;
            return;
        }
        if (g.dest == Dest::Text && BodyDestination(g, w))
            return;
        if ((g.dest == Dest::Shape || g.dest == Dest::ShapeValue) && ShapeDestination(g, w))
            return;
        if (starred || IsSkippedDestination(w)) {
            // An ignorable destination we do not read, or one known to hold no document text.
            g.dest = Dest::Skip;
            return;
        }

        switch (g.dest) {
        case Dest::FontTable:
            FontTableWord(w, hasParam, param);
            return;
        case Dest::ColorTable:
            colours_.Word(w, param);
            return;
        case Dest::ListTable:
            lists_.ListTableWord(w, param);
            return;
        case Dest::ListOverrideTable:
            lists_.ListOverrideWord(w, param);
            return;
        case Dest::Numbering:
            NumberingWord(Top().para.pn, w, hasParam, param);
            return;
        case Dest::Picture:
            pictures_.Word(w, param);
            return;
        case Dest::NestTableProps:
            if (w == "nestrow")
                EndRow(true);
            return;
        case Dest::Shape:
        case Dest::ShapeProperty:
        case Dest::ShapeValue:
            return;
        case Dest::Text:
        case Dest::ListText:
        case Dest::FieldInstruction:
            TextWord(w, hasParam, param);
            return;
        case Dest::Skip:
            return;
        }
    }

    // The destinations that open inside the document's text; true when the word was one. Each is
    // taken whether or not it is marked ignorable: a reader that knows it reads it.
    bool BodyDestination(Group& g, const std::string& w)
    {
        if (w == "pn") {
            g.dest = Dest::Numbering;
            g.para.pn = PnProps{};
            g.para.pn.numbering = nsNumbering;
            return true;
        }
        if (w == "listtext" || w == "pntext") {
            // What the list marker of the next paragraph shows: kept for its number.
            g.dest = Dest::ListText;
            listText_.clear();
            return true;
        }
        if (w == "field") {
            fields_.emplace_back();
            g.field = static_cast<int>(fields_.size()) - 1;
            return true;
        }
        if (w == "fldinst") {
            g.dest = g.field >= 0 ? Dest::FieldInstruction : Dest::Skip;
            return true;
        }
        if (w == "fldrslt") {
            // The field's result is the document's text; a hyperlink's result links to its target.
            if (g.field >= 0) {
                std::string target = HyperlinkTarget(fields_[static_cast<std::size_t>(g.field)].instruction);
                if (!target.empty()) {
                    g.chr.link = std::move(target);
                    attrDirty_ = true;
                }
            }
            return true;
        }
        if (w == "pict") {
            OpenPicture(g);
            return true;
        }
        if (w == "shppict")
            return true; // the picture inside is the one to show; \nonshppict repeats it for old readers
        if (w == "shp") {
            // A floating shape: its picture, if it has one, is shown where the shape is anchored;
            // \shprslt repeats it for old readers.
            g.dest = Dest::Shape;
            return true;
        }
        if (w == "nesttableprops") {
            g.dest = Dest::NestTableProps;
            return true;
        }
        if (w == "background") {
            // The page's background: a shape whose fill colours every page, read as a shape whose
            // values are the fill and whose picture is never text.
            g.dest = Dest::Shape;
            g.background = true;
            page_.Open();
            return true;
        }
        return false;
    }

    void OpenPicture(Group& g)
    {
        g.dest = Dest::Picture;
        pictures_.Open(stack_.size());
    }

    // Inside a shape: \shpinst holds the properties, each a \sn name and a \sv value; the
    // picture of a picture frame is the value of "pib".
    bool ShapeDestination(Group& g, const std::string& w)
    {
        if (g.dest == Dest::Shape && w == "sn") {
            g.dest = Dest::ShapeProperty;
            shapeProperty_.clear();
            return true;
        }
        if (g.dest == Dest::Shape && w == "sv") {
            g.dest = Dest::ShapeValue;
            shapeValue_.clear();
            return true;
        }
        if (g.dest == Dest::ShapeValue && w == "pict") {
            if (shapeProperty_ == "pib" && !g.background)
                OpenPicture(g);
            else
                g.dest = Dest::Skip;
            return true;
        }
        return w == "shpinst" || w == "sp";
    }

    void FontTableWord(const std::string& w, bool hasParam, long long param)
    {
        if (w == "f" && hasParam) {
            currentFont_ = param;
            Font& f = fonts_[param];
            f = Font{};
            f.cp = documentCp_;
            attrDirty_ = true;
        } else if (w == "fcharset") {
            if (auto it = fonts_.find(currentFont_); it != fonts_.end()) {
                it->second.cp = FromCharset(param);
                it->second.hasCharset = true;
            }
        } else if (w == "cpg") {
            if (auto it = fonts_.find(currentFont_); it != fonts_.end() && !it->second.hasCharset) {
                it->second.cp = FromCodePageNumber(param, CodePage::Foreign);
                it->second.hasCharset = true;
            }
        } else if (w == "u") {
            Unicode(param);
        }
    }

    // The automatic number of a footnote: the next one in the text, its own in the note.
    void FootnoteNumber()
    {
        for (const char digit : std::to_string(inNote_ > 0 ? inNote_ : ++notesCited_))
            Emit(digit);
    }

    void TextWord(const std::string& w, bool hasParam, long long param)
    {
        Group& g = Top();
        CharProps& c = g.chr;
        ParaProps& p = g.para;
        const bool on = !hasParam || param != 0;
        const bool body = g.dest == Dest::Text;
        bool charChange = true;
        if (w == "plain")
            c = CharProps{.link = c.link}; // the link belongs to the field, not to the formatting
        else if (w == "f")
            c.font = hasParam ? param : -1;
        else if (w == "fs")
            c.halfPoints = hasParam && param > 0 ? param : 24;
        else if (w == "cf")
            c.colour = hasParam ? param : 0;
        else if (w == "b")
            c.bold = on;
        else if (w == "i")
            c.italic = on;
        else if (w == "strike" || w == "striked")
            c.strike = on;
        else if (w == "ulnone")
            c.underline = false;
        else if (w.size() >= 2 && w[0] == 'u' && w[1] == 'l' && IsUnderlineWord(w))
            c.underline = on;
        else if (w == "highlight")
            c.highlight = param;
        else if (w == "chcbpat")
            c.shading = param;
        else if (w == "cb")
            c.background = param;
        else if (w == "super")
            c.subscript = on ? ssSuperscript : ssNone;
        else if (w == "sub")
            c.subscript = on ? ssSubscript : ssNone;
        else if (w == "nosupersub")
            c.subscript = ssNone;
        else if (w == "up")
            c.offset = hasParam ? param : 6;
        else if (w == "dn")
            c.offset = -(hasParam ? param : 6);
        else if (w == "caps")
            c.caps = on;
        else if (w == "scaps")
            c.smallCaps = on;
        else if (w == "expnd")
            c.spacing = param * 5; // quarter points
        else if (w == "expndtw")
            c.spacing = param;
        else
            charChange = false;
        if (charChange) {
            attrDirty_ = true;
            return;
        }

        if (w == "pard") {
            p = ParaProps{};
        } else if (w == "ql" || w == "qd") {
            p.align = taLeftJustify;
        } else if (w == "qj") {
            p.align = taJustify;
        } else if (w == "qr") {
            p.align = taRightJustify;
        } else if (w == "qc") {
            p.align = taCenter;
        } else if (w == "ls") {
            p.list = hasParam ? param : -1;
        } else if (w == "ilvl") {
            p.level = param;
        } else if (w == "sb") {
            p.spaceBefore = param;
        } else if (w == "sa") {
            p.spaceAfter = param;
        } else if (w == "li") {
            p.leftIndent = param;
        } else if (w == "fi") {
            p.firstIndent = param;
        } else if (w == "ri" || w == "rin") {
            p.rightIndent = param;
        } else if (w == "sl") {
            p.lineSpacing = param;
        } else if (w == "slmult") {
            p.lineMultiple = hasParam && param != 0;
        } else if (w == "intbl") {
            p.inTable = true;
        } else if (w == "itap") {
            p.nesting = param;
        } else if (w == "cbpat") {
            p.background = param;
        } else if (w == "chftn") {
            if (body)
                FootnoteNumber();
        } else if (tables_.ParagraphBorderWord(p, w, param)) {
        } else if (tables_.RowWord(w, param)) {
        } else if (w == "par" || w == "sect" || w == "page") {
            if (body)
                Paragraph();
        } else if (w == "cell" || w == "nestcell") {
            if (body)
                EndCell(w == "nestcell");
        } else if (w == "row") {
            if (body)
                EndRow(false);
        } else if (w == "line") {
            if (body) {
                SyncAttributes();
                out_.AppendLineBreak();
            }
        } else if (w == "tab") {
            Emit('\t');
        } else if (w == "u") {
            Unicode(param);
        } else if (w == "uc") {
            g.uc = param < 0 ? 0 : param > 16 ? 16 : param;
        } else if (w == "deff") {
            defaultFont_ = param;
            attrDirty_ = true;
        } else if (w == "ansicpg") {
            documentCp_ = FromCodePageNumber(param, CodePage::Cp1251);
        } else if (w == "viewbksp") {
            page_.Show(hasParam && param != 0);
        } else if (w == "emdash") {
            Emit('\x97');
        } else if (w == "endash") {
            Emit('\x96');
        } else if (w == "bullet") {
            Emit('\x95');
        } else if (w == "lquote") {
            Emit('\x91');
        } else if (w == "rquote") {
            Emit('\x92');
        } else if (w == "ldblquote") {
            Emit('\x93');
        } else if (w == "rdblquote") {
            Emit('\x94');
        } else if (w == "emspace" || w == "enspace" || w == "qmspace") {
            Emit(' ');
        }
    }

    static bool IsUnderlineWord(const std::string& w)
    {
        static const char* const kUnderlines[] = {
            "ul",    "uld",      "uldash",    "uldashd",    "uldashdd",  "uldb",       "ulhwave", "ulldash", "ulth",
            "ulthd", "ulthdash", "ulthdashd", "ulthdashdd", "ulthldash", "ululdbwave", "ulw",     "ulwave"};
        for (const char* s : kUnderlines)
            if (w == s)
                return true;
        return false;
    }

    TTokenizer tokens_;
    TRichEdit::Builder& out_;
    bool done_ = false;

    Group root_;
    std::vector<Group> stack_;
    std::vector<std::string> notes_; // footnotes and endnotes, in the order of the text
    long long notesCited_ = 0;
    long long inNote_ = 0; // the number of the note being read, 0 in the document's text
    int overflow_ = 0;
    bool pendingStar_ = false;
    long long skipChars_ = 0;
    char32_t highSurrogate_ = 0;
    int highIndex_ = -1;
    bool attrDirty_ = true;

    std::map<long long, Font> fonts_;
    long long currentFont_ = -1;
    long long defaultFont_ = 0;
    CodePage documentCp_ = CodePage::Cp1251;
    TColourTable colours_;
    TListTables lists_;
    std::string listText_;
    std::string shapeProperty_; // the name of the shape property being read
    std::string shapeValue_;    // and the value, of the page background's shape
    TPageBackground page_;
    std::vector<Field> fields_;
    TPictureReader pictures_;
    TTableReader tables_{colours_};
    int nestedDepth_ = 2; // the depth of the last nested cell
};

} // namespace

void LoadRtf(std::string_view data, TRichEdit::Builder& out)
{
    TRtfReader reader(data, out);
    reader.Run();
}

} // namespace kv::rtf
