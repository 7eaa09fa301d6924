// The hidden rich-text reader behind the RTF import: what the program needs of a rich-edit
// control, without a window. It loads RTF (or plain text), keeps the document's plain text with
// CR LF line ends and the character and paragraph formatting of every position, and answers
// caret, line and attribute questions the way the control does. Caret positions count both
// characters of a line break. Text is 8-bit cp1251; a character cp1251 lacks stands in the text as
// "?" and keeps its Unicode code point beside it (CodePointAt), and a picture stands as one
// kObjectChar with its data beside it (PictureAt).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TStream;

namespace kv::rtf {

// A colour as the platform holds it: red in the lowest byte, then green, then blue. Negative
// values name system colours.
using TColor = std::int32_t;
// Text in the automatic colour reports the window-text colour: a system colour, so never 0.
inline constexpr TColor clWindowText = static_cast<TColor>(0x80000008u);
// The RGB value of a colour: system colours resolved (window text is black), others unchanged.
TColor ColorToRGB(TColor color);
// "No colour": the background of text without highlight or shading, of a cell without shading.
inline constexpr TColor clNone = 0x1FFFFFFF;

enum TFontStyle : unsigned { fsBold = 1u << 0, fsItalic = 1u << 1, fsUnderline = 1u << 2, fsStrikeOut = 1u << 3 };
using TFontStyles = unsigned;
enum TSubscriptStyle { ssNone, ssSuperscript, ssSubscript };

struct TTextAttributes {
    std::string Name; // font name
    int Size = 0;     // whole points, fraction dropped
    TColor Color = clWindowText;
    TFontStyles Style = 0;
    TColor BackColor = clNone; // highlight or character shading
    TSubscriptStyle Subscript = ssNone;
    int Offset = 0;                       // raised (positive) or lowered by this many half-points, size unchanged
    bool Caps = false, SmallCaps = false; // shown in capitals, the text itself as typed
    int Spacing = 0;                      // twips added between the letters (negative: taken away)
    std::string Link;                     // the target of the hyperlink the text is the result of; empty outside one
    bool operator==(const TTextAttributes&) const = default;
};

enum TAlignment { taLeftJustify, taRightJustify, taCenter, taJustify };
enum TNumberingStyle { nsNone, nsBullet, nsNumbering };
enum TNumberFormat { nfDecimal, nfUpperRoman, nfLowerRoman, nfUpperLetter, nfLowerLetter };
enum TCellVerticalAlignment { cvTop, cvCenter, cvBottom };
// Cells merged down a column: the first of them holds the text, the ones below it continue it.
enum TCellVerticalMerge { cmNone, cmFirst, cmContinued };

struct TCellBorder {
    bool Visible = false;
    TColor Color = clWindowText;
    bool operator==(const TCellBorder&) const = default;
};

// The cell a table paragraph stands in, as its row describes it (nested tables describe their
// rows only after their cells, so their cells keep these defaults).
struct TCellAttributes {
    int Width = 0;     // twips; 0 when the row does not say
    int RightEdge = 0; // the cell's right edge (\cellx), twips from the page's left margin
    TCellBorder Top, Left, Bottom, Right;
    TColor BackColor = clNone;
    TCellVerticalAlignment VerticalAlignment = cvTop;
    TCellVerticalMerge VerticalMerge = cmNone;
    bool operator==(const TCellAttributes&) const = default;
};

struct TParaAttributes {
    TAlignment Alignment = taLeftJustify;
    TNumberingStyle Numbering = nsNone;
    // Lists: the nesting level from 0, the list the paragraph belongs to (its \ls number, or -1
    // for the older per-paragraph numbering), how numbers are written and the number this
    // paragraph carries (from its list text, else the level's first number).
    int ListLevel = 0;
    int ListId = -1;
    TNumberFormat NumberFormat = nfDecimal;
    int Number = 1;
    // The label of a number that shows the numbers of the levels above it too ("1.2.", "II.3."),
    // as the list text gives it; empty for a number of one level.
    std::string NumberLabel;
    // Spacing and indents in twips; the first-line indent is relative to the left one.
    int SpaceBefore = 0;
    int SpaceAfter = 0;
    int LeftIndent = 0;
    int FirstIndent = 0;
    int RightIndent = 0;
    // The distance between lines (\sl): 0 for single spacing; with LineMultiple, in 240ths of
    // single spacing (360: one and a half); else in twips, exactly when negative, at least when
    // positive.
    int LineSpacing = 0;
    bool LineMultiple = false;
    // The paragraph's own shading and borders (\cbpat, \box, \brdrt...).
    TColor BackColor = clNone;
    TCellBorder Top, Left, Bottom, Right;
    // Tables: how deep the paragraph is nested (0 outside tables), whether it ends its cell and
    // that cell its row, and the cell itself.
    int TableDepth = 0;
    bool CellEnd = false;
    bool RowEnd = false;
    TCellAttributes Cell;
    bool operator==(const TParaAttributes&) const = default;
};

enum TPictureFormat { pfPng, pfJpeg };

// A picture of the text: its file data as the document holds it and its size on the page.
struct TPicture {
    TPictureFormat Format = pfPng;
    std::string Data;
    int Width = 0; // twips, 0 when unknown
    int Height = 0;
};

// The character a picture takes in the text.
inline constexpr char kObjectChar = '\x1A';

struct TCaretPos {
    int X = 0; // column: characters between the line's start and the caret
    int Y = 0; // line number from 0
};

// Formatting the control gives text it has no other word about (plain text, RTF without \f).
inline constexpr const char* kDefaultFontName = "MS Sans Serif";
inline constexpr int kDefaultFontSize = 8;

class TRichEdit {
public:
    TRichEdit();
    ~TRichEdit();
    TRichEdit(const TRichEdit&) = delete;
    TRichEdit& operator=(const TRichEdit&) = delete;
    TRichEdit(TRichEdit&&) noexcept = default;
    TRichEdit& operator=(TRichEdit&&) noexcept = default;

    // Replaces the document. Data that begins with "{\rtf" is read as rich text, anything else as
    // plain text (any of CR LF, CR, LF ends a line). Malformed rich text loads what can be read;
    // nothing is raised and nothing outside the data is read.
    void LoadFromBytes(std::string_view data);
    // Reads the rest of the stream and loads it as LoadFromBytes does.
    void LoadFromStream(::TStream& stream);
    void Clear();

    const std::string& Text() const { return text_; }
    int TextLength() const { return static_cast<int>(text_.size()); }

    // The caret (selection start) as a character index from 0; set values are clipped to the
    // text and empty the selection.
    int SelStart() const { return selStart_; }
    void SetSelStart(int index);
    int SelLength() const { return selLength_; }
    void SetSelLength(int length);
    std::string SelText() const;

    TCaretPos CaretPos() const;
    int LineCount() const { return static_cast<int>(lineStarts_.size()); }
    // The text of a line without its line break; empty for a line number out of range.
    std::string Line(int index) const;
    // The line holding a character index (clipped to the text), and the first index of a line.
    int LineFromChar(int index) const;
    int LineIndex(int line) const;

    // The character attributes at the caret: those of the character before it (of the first
    // character at index 0); with a selection, those of its first character.
    const TTextAttributes& SelAttributes() const;
    // The attributes of the character at an index (clipped to the text).
    const TTextAttributes& AttributesAt(int index) const;
    // The paragraph attributes of the paragraph holding the caret.
    const TParaAttributes& Paragraph() const;
    const TParaAttributes& ParagraphAt(int index) const;
    // The index of the first character of the paragraph holding an index.
    int ParagraphStartAt(int index) const;

    // The Unicode code point of a character that cp1251 lacks ("?" in the text), 0 for any other.
    char32_t CodePointAt(int index) const;
    // The picture at an index (a kObjectChar of the text), or null.
    const TPicture* PictureAt(int index) const;
    // The colour of the page the document is shown on; clNone when it gives none, or gives one it
    // does not ask to be shown.
    TColor PageColor() const { return pageColor_; }

    // Building the document (used by the loaders).
    struct Builder;

private:
    struct CharRun {
        int Start;
        TTextAttributes Attr;
    };
    struct ParaRun {
        int Start;
        TParaAttributes Attr;
    };
    struct CodePoint {
        int Index;
        char32_t Value;
    };
    struct Object {
        int Index;
        TPicture Picture;
    };

    std::string text_;
    std::vector<int> lineStarts_{0};
    std::vector<CharRun> charRuns_;
    std::vector<ParaRun> paraRuns_;
    std::vector<CodePoint> codePoints_;
    std::vector<Object> objects_;
    TTextAttributes defaultAttr_;
    TParaAttributes defaultPara_;
    TColor pageColor_ = clNone;
    int selStart_ = 0;
    int selLength_ = 0;
};

} // namespace kv::rtf
