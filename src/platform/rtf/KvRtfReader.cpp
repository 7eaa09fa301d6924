// The RTF loader: a single forward pass over the bytes with a group stack. Everything is bounded
// by the data: every read checks the end, nesting beyond kMaxDepth is counted but not stacked,
// and \bin data is taken by its count clipped to what is there. The tokenizer cuts the text; the
// reader keeps the groups, looks each control word up once in the table of control words and
// hands it to the unit of its family, or to the unit of the destination it stands in: fonts,
// colours, lists, tables, pictures, fields and shapes beside it; breaks, text and notes here.
#include "KvRtfBuilder.h"
#include "KvRtfCharacters.h"
#include "KvRtfCodePages.h"
#include "KvRtfColours.h"
#include "KvRtfControlWords.h"
#include "KvRtfDestinations.h"
#include "KvRtfFields.h"
#include "KvRtfFonts.h"
#include "KvRtfLists.h"
#include "KvRtfParagraphs.h"
#include "KvRtfPictures.h"
#include "KvRtfShapes.h"
#include "KvRtfState.h"
#include "KvRtfTables.h"
#include "KvRtfTokenizer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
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
        out_.SetPageColor(shapes_.Page().Colour());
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
                ControlWord(t);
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
        if (closed.dest == Dest::ShapeValue && Top().dest != Dest::ShapeValue)
            shapes_.ValueClosed(closed.background);
        if (closed.dest == Dest::Numbering && Top().dest == Dest::Text) {
            // A \pn group numbers the paragraph it stands in.
            Top().para.pn = closed.para.pn;
            Top().para.hasNumbering = true;
        }
        attrDirty_ = true;
    }

    // ---- control words -------------------------------------------------------------------------
    void ControlWord(const TToken& t)
    {
        const TControlWord* entry = FindControlWord(t.word);
        const TControl w{.word = entry ? entry->word : Word::None, .hasParam = t.hasParam, .param = t.param};
        // \bin data is a picture's bytes wherever the word stands, a \u fallback's place included.
        if (w.word == Word::bin) {
            ConsumeFallback();
            Binary(t.binary);
            return;
        }
        if (ConsumeFallback())
            return;
        Group& g = Top();
        if (g.dest == Dest::Skip)
            return;
        const bool starred = std::exchange(pendingStar_, false);
        if (entry && entry->kind == Kind::Destination && OpenDestination(g, w.word))
            return;
        if (starred || (entry && entry->family == Family::Skipped)) {
            // An ignorable destination we do not read, or one known to hold no document text.
            g.dest = Dest::Skip;
            return;
        }
        if (!entry)
            return;
        // The tables, pictures and nested rows read their own words; the text's words go to
        // their families.
        switch (g.dest) {
        case Dest::Text:
        case Dest::ListText:
        case Dest::FieldInstruction:
            TextWord(g, *entry, w);
            return;
        case Dest::FontTable:
            if (w.word == Word::u)
                Unicode(w.param);
            else if (fonts_.TableWord(w))
                attrDirty_ = true;
            return;
        case Dest::ColorTable:
            colours_.ColourWord(w);
            return;
        case Dest::ListTable:
            lists_.ListTableWord(w);
            return;
        case Dest::ListOverrideTable:
            lists_.ListOverrideWord(w);
            return;
        case Dest::Numbering:
            NumberingWord(g.para.pn, w);
            return;
        case Dest::Picture:
            pictures_.PictureWord(w);
            return;
        case Dest::NestTableProps:
            if (w.word == Word::nestrow)
                EndRow(true);
            return;
        case Dest::Shape:
        case Dest::ShapeProperty:
        case Dest::ShapeValue:
        case Dest::Skip:
            return;
        }
    }

    // A word of the document's text (or of a list text or a field instruction), to its family.
    void TextWord(Group& g, const TControlWord& entry, const TControl& w)
    {
        switch (entry.family) {
        case Family::Character:
            CharacterWord(g.chr, w);
            attrDirty_ = true;
            return;
        case Family::Paragraph:
            ParagraphWord(g.para, w);
            return;
        case Family::Border:
        case Family::Table:
            tables_.TableWord(g.para, w);
            return;
        case Family::Break:
            BreakWord(g, w.word);
            return;
        case Family::Text:
            if (entry.kind == Kind::Symbol)
                Emit(entry.symbol);
            else
                SpecialWord(g, w);
            return;
        case Family::Font:
            if (fonts_.DocumentWord(w))
                attrDirty_ = true;
            return;
        case Family::Document:
            if (w.word == Word::viewbksp)
                shapes_.Page().Show(w.hasParam && w.param != 0);
            return;
        case Family::List:
        case Family::Colour:
        case Family::Picture:
        case Family::Field:
        case Family::Shape:
        case Family::Note:
        case Family::Skipped:
            return; // words of the destinations, which mean nothing in the text itself
        }
    }

    // A destination word where it opens something (KvRtfDestinations): the group's new
    // destination, and what the reader keeps for it. False when it opens nothing there.
    bool OpenDestination(Group& g, Word w)
    {
        const std::optional<Dest> opened = DestinationOpened(w, g.dest);
        if (!opened)
            return false;
        Dest next = *opened;
        switch (w) {
        case Word::colortbl:
            colours_.Clear();
            break;
        case Word::footnote:
            // A footnote's or an endnote's text, kept for the end of the document; a note in a
            // note has no place.
            if (g.dest == Dest::Text && inNote_ == 0)
                notes_.emplace_back(tokens_.GroupRest());
            break;
        case Word::pn:
            g.para.pn = PnProps{};
            g.para.pn.numbering = nsNumbering;
            break;
        case Word::listtext:
        case Word::pntext:
            lists_.OpenListText();
            break;
        case Word::field:
            g.field = fields_.Open();
            break;
        case Word::fldinst:
            if (g.field < 0)
                next = Dest::Skip;
            break;
        case Word::fldrslt:
            // A hyperlink's result links to its target.
            if (std::string target = fields_.Target(g.field); !target.empty()) {
                g.chr.link = std::move(target);
                attrDirty_ = true;
            }
            break;
        case Word::pict:
            // In a shape, only a picture frame's picture is the document's, and never the page
            // background's.
            if (g.dest == Dest::ShapeValue && (!shapes_.FramesPicture() || g.background))
                next = Dest::Skip;
            else
                pictures_.Open(stack_.size());
            break;
        case Word::background:
            g.background = true;
            shapes_.Page().Open();
            break;
        case Word::sn:
            shapes_.OpenName();
            break;
        case Word::sv:
            shapes_.OpenValue();
            break;
        default:
            break;
        }
        g.dest = next;
        return true;
    }

    // ---- breaks --------------------------------------------------------------------------------
    // Lines, paragraphs, cells and rows end only in the document's text.
    void BreakWord(const Group& g, Word w)
    {
        if (g.dest != Dest::Text)
            return;
        switch (w) {
        case Word::par: // \sect and \page too
            Paragraph();
            break;
        case Word::cell:
        case Word::nestcell:
            EndCell(w == Word::nestcell);
            break;
        case Word::row:
            EndRow(false);
            break;
        case Word::line:
            SyncAttributes();
            out_.AppendLineBreak();
            break;
        default: // \nestrow ends a nested row in its own destination
            break;
        }
    }

    TParaAttributes Resolve(const ParaProps& p) const { return ParagraphAttributes(p, colours_, tables_, lists_); }

    void EndParagraph(TParaAttributes a)
    {
        SyncAttributes();
        out_.EndParagraph(a);
        lists_.ParagraphEnded();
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

    // ---- text ----------------------------------------------------------------------------------
    // The words of the text that are not formatting: tabs, Unicode characters, note marks.
    void SpecialWord(Group& g, const TControl& w)
    {
        switch (w.word) {
        case Word::tab:
            Emit('\t');
            break;
        case Word::u:
            Unicode(w.param);
            break;
        case Word::uc:
            g.uc = w.param < 0 ? 0 : w.param > 16 ? 16 : w.param;
            break;
        case Word::chftn:
            if (g.dest == Dest::Text)
                FootnoteNumber();
            break;
        default:
            break;
        }
    }

    // The automatic number of a footnote: the next one in the text, its own in the note.
    void FootnoteNumber()
    {
        for (const char digit : std::to_string(inNote_ > 0 ? inNote_ : ++notesCited_))
            Emit(digit);
    }

    // A character of a \u fallback is consumed here; true when it was.
    bool ConsumeFallback()
    {
        if (skipChars_ <= 0)
            return false;
        --skipChars_;
        return true;
    }

    // \bin data: the bytes of a picture, skipped anywhere else.
    void Binary(std::string_view bytes)
    {
        if (Top().dest == Dest::Picture)
            pictures_.AppendBinary(bytes);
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
                fonts_.EndName();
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

    void Byte(unsigned char b)
    {
        const Group& g = Top();
        const CodePage cp = fonts_.CodePageOf(g.chr.font, g.dest == Dest::FontTable);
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
            fonts_.NameChar(c);
            break;
        case Dest::ListText:
            lists_.ListTextChar(c);
            break;
        case Dest::FieldInstruction:
            fields_.InstructionChar(g.field, c);
            break;
        case Dest::ShapeProperty:
            shapes_.NameChar(c);
            break;
        case Dest::ShapeValue:
            shapes_.ValueChar(c);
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
        out_.SetAttributes(TextAttributes(Top().chr, fonts_, colours_));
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

    TFontTable fonts_;
    TColourTable colours_;
    TListTables lists_;
    TFieldTable fields_;
    TPictureReader pictures_;
    TShapeReader shapes_;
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
