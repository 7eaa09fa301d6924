// The hidden rich-text reader behind the RTF import: what the program needs of a rich-edit
// control, without a window. It loads RTF (or plain text), keeps the document's plain text with
// CR LF line ends and the character and paragraph formatting of every position, and answers
// caret, line and attribute questions the way the control does. Caret positions count both
// characters of a line break. Text is 8-bit cp1251.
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

enum TFontStyle : unsigned { fsBold = 1u << 0, fsItalic = 1u << 1, fsUnderline = 1u << 2, fsStrikeOut = 1u << 3 };
using TFontStyles = unsigned;

struct TTextAttributes {
    std::string Name; // font name
    int Size = 0;     // whole points, fraction dropped
    TColor Color = clWindowText;
    TFontStyles Style = 0;
    bool operator==(const TTextAttributes&) const = default;
};

enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TNumberingStyle { nsNone, nsBullet, nsNumbering };

struct TParaAttributes {
    TAlignment Alignment = taLeftJustify;
    TNumberingStyle Numbering = nsNone;
    bool operator==(const TParaAttributes&) const = default;
};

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

    std::string text_;
    std::vector<int> lineStarts_{0};
    std::vector<CharRun> charRuns_;
    std::vector<ParaRun> paraRuns_;
    TTextAttributes defaultAttr_;
    TParaAttributes defaultPara_;
    int selStart_ = 0;
    int selLength_ = 0;
};

} // namespace kv::rtf
