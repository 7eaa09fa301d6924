// The RTF loader: a single forward pass over the bytes with a group stack. Everything is bounded
// by the data: every read checks the end, nesting beyond kMaxDepth is counted but not stacked,
// and \bin data is taken by its count clipped to what is there.
#include "KvRtfBuilder.h"
#include "KvSysUtils.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

namespace kv::rtf {

namespace {

constexpr int kMaxDepth = 256;
constexpr std::size_t kMaxWordLength = 32;
constexpr long long kMaxParam = 1000000000LL;

// ---- Code pages ----------------------------------------------------------------------------------
// The program's text is cp1251: text in any other code page is converted, characters cp1251
// lacks becoming "?" with their code point kept beside the text.

enum class CodePage { Cp1251, Cp1252, Cp1250, Symbol, Foreign };

constexpr std::array<char16_t, 128> kCp1252High = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0x0000, 0x017D, 0x0000, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD,
    0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA,
    0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
    0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

constexpr std::array<char16_t, 128> kCp1250High = {
    0x20AC, 0x0000, 0x201A, 0x0000, 0x201E, 0x2026, 0x2020, 0x2021, 0x0000, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

char UnicodeToCp1251(char32_t u)
{
    if (u < 0x80)
        return static_cast<char>(u);
    if (u > 0xFFFF || (u >= 0xD800 && u <= 0xDFFF))
        return '?';
    const std::u16string one(1, static_cast<char16_t>(u));
    const std::string out = Utf16ToCp1251(one, '?');
    return out.empty() ? '?' : out[0];
}

// cp1251 bytes for the upper halves of the other supported code pages.
std::array<char, 128> MakeHighTable(const std::array<char16_t, 128>& high)
{
    std::array<char, 128> t{};
    for (std::size_t i = 0; i < high.size(); ++i)
        t[i] = high[i] == 0 ? '?' : UnicodeToCp1251(high[i]);
    return t;
}

// The Unicode code point of an upper-half byte in a code page; 0 where the page is not known.
char32_t HighCodePoint(unsigned char b, CodePage cp)
{
    switch (cp) {
    case CodePage::Cp1252:
        return kCp1252High[b - 0x80];
    case CodePage::Cp1250:
        return kCp1250High[b - 0x80];
    default:
        return 0;
    }
}

char ToCp1251(unsigned char b, CodePage cp)
{
    if (b < 0x80)
        return static_cast<char>(b);
    static const std::array<char, 128> from1252 = MakeHighTable(kCp1252High);
    static const std::array<char, 128> from1250 = MakeHighTable(kCp1250High);
    switch (cp) {
    case CodePage::Cp1251:
        return static_cast<char>(b);
    case CodePage::Cp1252:
        return from1252[b - 0x80];
    case CodePage::Cp1250:
        return from1250[b - 0x80];
    case CodePage::Symbol:
    case CodePage::Foreign:
        break;
    }
    return '?';
}

CodePage FromCharset(long long charset)
{
    switch (charset) {
    case 0: // ANSI
        return CodePage::Cp1252;
    case 1:   // the system's default: ours is Cyrillic
    case 204: // RUSSIAN
        return CodePage::Cp1251;
    case 238: // EASTEUROPE
        return CodePage::Cp1250;
    case 2: // SYMBOL
        return CodePage::Symbol;
    default:
        return CodePage::Foreign;
    }
}

CodePage FromCodePageNumber(long long cpg, CodePage otherwise)
{
    switch (cpg) {
    case 1250:
        return CodePage::Cp1250;
    case 1251:
        return CodePage::Cp1251;
    case 1252:
        return CodePage::Cp1252;
    default:
        return otherwise;
    }
}

TNumberFormat FromLevelFormat(long long nfc)
{
    switch (nfc) {
    case 1:
        return nfUpperRoman;
    case 2:
        return nfLowerRoman;
    case 3:
        return nfUpperLetter;
    case 4:
        return nfLowerLetter;
    default:
        return nfDecimal;
    }
}

int ClampInt(long long v, long long limit)
{
    return static_cast<int>(std::clamp(v, -limit, limit));
}

// Sizes and distances beyond a page are malformed; the RTF limit of 22 inches is kept.
constexpr long long kMaxTwips = 31680;
// Cell edges: LibreOffice writes a table whose width is relative to the page in its own units, far
// beyond any page; the edges only have to stay in proportion (a browser fits the table to the
// window as LibreOffice fits it to the page).
constexpr long long kMaxCellEdge = 100000000;
constexpr int kMaxTableDepth = 64;
constexpr int kMaxListLevel = 8;
constexpr std::size_t kMaxCollected = 65536; // list text and field instructions

// The target of a HYPERLINK field instruction: its address, with "#" and the bookmark of a \l
// switch; empty for any other field. A switch's argument is never taken for the address.
std::string HyperlinkTarget(std::string_view instruction)
{
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < instruction.size() && static_cast<unsigned char>(instruction[i]) <= ' ')
            ++i;
    };
    const auto token = [&] {
        std::string t;
        if (i < instruction.size() && instruction[i] == '"') {
            ++i;
            while (i < instruction.size() && instruction[i] != '"')
                t += instruction[i++];
            if (i < instruction.size())
                ++i;
        } else {
            while (i < instruction.size() && static_cast<unsigned char>(instruction[i]) > ' ')
                t += instruction[i++];
        }
        return t;
    };
    skipBlanks();
    if (!SameText(token(), "HYPERLINK"))
        return {};
    std::string address;
    std::string bookmark;
    bool haveAddress = false;
    for (;;) {
        skipBlanks();
        if (i >= instruction.size())
            break;
        if (instruction[i] == '\\' && i + 1 < instruction.size()) {
            const char option = static_cast<char>(instruction[i + 1] | 0x20);
            i += 2;
            if (option == 'l' || option == 'o' || option == 't') {
                skipBlanks();
                std::string argument = token();
                if (option == 'l')
                    bookmark = std::move(argument);
            }
            continue;
        }
        std::string t = token();
        if (!haveAddress) {
            address = std::move(t);
            haveAddress = true;
        }
    }
    if (!bookmark.empty())
        address += "#" + bookmark;
    return address;
}

// ---- Parser state ------------------------------------------------------------------------------

enum class Dest {
    Text,
    Skip,
    FontTable,
    ColorTable,
    ListTable,
    ListOverrideTable,
    Numbering,
    ListText,
    FieldInstruction,
    Picture,
    NestTableProps,
    Shape,         // a shape's properties: only its picture is document content
    ShapeProperty, // the name of one
    ShapeValue     // and its value
};

struct CharProps {
    long long font = -1; // -1: the default font
    long long halfPoints = 24;
    long long colour = 0;
    bool bold = false, italic = false, underline = false, strike = false;
    long long highlight = 0, shading = 0, background = 0; // colour table indexes, 0: none
    TSubscriptStyle subscript = ssNone;
    long long offset = 0; // half-points
    bool caps = false, smallCaps = false;
    long long spacing = 0; // twips
    std::string link;
};

// The older per-paragraph numbering of a \pn group.
struct PnProps {
    TNumberingStyle numbering = nsNone;
    long long level = 0;
    TNumberFormat format = nfDecimal;
    long long start = 1;
};

struct ParaProps {
    TAlignment align = taLeftJustify;
    PnProps pn;
    bool hasNumbering = false;
    long long list = -1; // \ls
    long long level = 0; // \ilvl
    long long spaceBefore = 0, spaceAfter = 0, leftIndent = 0, firstIndent = 0, rightIndent = 0;
    long long lineSpacing = 0;
    bool lineMultiple = false;
    long long background = 0; // colour table index, 0: none
    TCellBorder borders[4];   // top, left, bottom, right
    int borderSide = -1;      // the border the \brdr words describe now; 4: all of them (\box)
    bool inTable = false;
    long long nesting = 0; // \itap
};

struct Group {
    CharProps chr;
    ParaProps para;
    Dest dest = Dest::Text;
    long long uc = 1;
    int field = -1; // the field whose instruction or result this group belongs to
};

struct Font {
    std::string name;
    CodePage cp = CodePage::Cp1251;
    bool hasCharset = false;
    bool nameDone = false;
};

struct Colour {
    TColor value = 0;
    bool automatic = true;
};

struct ListLevel {
    long long format = 0; // \levelnfc
    long long start = 1;  // \levelstartat
};

struct ListDef {
    long long id = 0;
    std::vector<ListLevel> levels;
};

struct ListOverride {
    long long listId = 0;
    long long ls = -1;
};

struct Field {
    std::string instruction;
};

// A \pict group being read.
struct PictureBuild {
    bool active = false;
    std::size_t depth = 0; // the group stack's size inside the \pict group
    bool supported = false;
    TPictureFormat format = pfPng;
    std::string data;
    int nibble = -1; // the first hex digit of a byte, until its second comes
    long long width = 0, height = 0, goalWidth = 0, goalHeight = 0, scaleX = 100, scaleY = 100;
};

// The cells of the current top-level table row, as \trowd ... \cellx describe them.
struct RowDef {
    std::vector<TCellAttributes> cells;
    TCellAttributes pending;
    long long left = 0;  // \trleft
    long long right = 0; // the last cell's right edge
    int side = -1;       // the border the \brdr words describe now: top, left, bottom, right
};

// Destinations whose content is not document text.
bool IsSkippedDestination(std::string_view w)
{
    static constexpr std::string_view kSkipped[] = {"info",
                                                    "stylesheet",
                                                    "object",
                                                    "header",
                                                    "headerl",
                                                    "headerr",
                                                    "headerf",
                                                    "footer",
                                                    "footerl",
                                                    "footerr",
                                                    "footerf",
                                                    "annotation",
                                                    "xe",
                                                    "tc",
                                                    "txe",
                                                    "rxe",
                                                    "pntxta",
                                                    "pntxtb",
                                                    "leveltext",
                                                    "levelnumbers",
                                                    "listname",
                                                    "revtbl",
                                                    "filetbl",
                                                    "rsidtbl",
                                                    "generator",
                                                    "themedata",
                                                    "colorschememapping",
                                                    "latentstyles",
                                                    "datastore",
                                                    "xmlnstbl",
                                                    "shprslt",
                                                    "shptxt",
                                                    "nonshppict",
                                                    "do",
                                                    "ftnsep",
                                                    "ftnsepc",
                                                    "ftncn",
                                                    "aftnsep",
                                                    "aftnsepc",
                                                    "aftncn",
                                                    "private",
                                                    "userprops",
                                                    "docvar",
                                                    "fchars",
                                                    "lchars",
                                                    "pgdsctbl",
                                                    "protusertbl",
                                                    "bkmkstart",
                                                    "bkmkend",
                                                    "comment",
                                                    "author",
                                                    "operator",
                                                    "title",
                                                    "subject",
                                                    "keywords",
                                                    "doccomm",
                                                    "company",
                                                    "manager",
                                                    "category",
                                                    "objdata",
                                                    "objclass",
                                                    "objname",
                                                    "result",
                                                    "blipuid",
                                                    "template",
                                                    "mmathPr",
                                                    "listpicture",
                                                    "panose",
                                                    "falt",
                                                    "fname",
                                                    "wgrffmtfilter",
                                                    "passwordhash",
                                                    "atnid",
                                                    "atnauthor",
                                                    "atntime",
                                                    "atnref",
                                                    "atrfstart",
                                                    "atrfend",
                                                    "nonesttables"};
    // Every control word of the text is looked up here: a sorted table, searched.
    static const std::vector<std::string_view> sorted = [] {
        std::vector<std::string_view> v(std::begin(kSkipped), std::end(kSkipped));
        std::sort(v.begin(), v.end());
        return v;
    }();
    return std::binary_search(sorted.begin(), sorted.end(), w);
}

class Parser {
public:
    Parser(std::string_view data, TRichEdit::Builder& out) : data_(data), out_(out) {}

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
                data_ = notes[i];
                pos_ = 0;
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
        out_.Finish(Resolve(Top().para));
    }

private:
    void Loop()
    {
        while (pos_ < data_.size() && !done_) {
            const unsigned char c = static_cast<unsigned char>(data_[pos_]);
            if (c == '{') {
                ++pos_;
                OpenGroup();
            } else if (c == '}') {
                ++pos_;
                CloseGroup();
            } else if (c == '\\') {
                ++pos_;
                ControlSequence();
            } else if (c == '\r' || c == '\n') {
                ++pos_; // line ends of the RTF text itself are not document text
            } else {
                ++pos_;
                RawByte(c);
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
        if (picture_.active && stack_.size() < picture_.depth)
            FinishPicture();
        if (closed.dest == Dest::Numbering && Top().dest == Dest::Text) {
            // A \pn group numbers the paragraph it stands in.
            Top().para.pn = closed.para.pn;
            Top().para.hasNumbering = true;
        }
        attrDirty_ = true;
    }

    // ---- lexing --------------------------------------------------------------------------------
    static bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    static int HexValue(unsigned char c)
    {
        if (IsDigit(c))
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    unsigned char At(std::size_t i) const { return static_cast<unsigned char>(data_[i]); }

    void ControlSequence()
    {
        if (pos_ >= data_.size())
            return;
        const unsigned char c = At(pos_);
        if (!IsLetter(c)) {
            ++pos_;
            ControlSymbol(c);
            return;
        }
        std::string word;
        while (pos_ < data_.size() && IsLetter(At(pos_))) {
            if (word.size() < kMaxWordLength)
                word += static_cast<char>(At(pos_));
            ++pos_;
        }
        bool hasParam = false;
        long long param = 0;
        bool negative = false;
        if (pos_ + 1 < data_.size() && At(pos_) == '-' && IsDigit(At(pos_ + 1))) {
            negative = true;
            ++pos_;
        }
        while (pos_ < data_.size() && IsDigit(At(pos_))) {
            hasParam = true;
            if (param < kMaxParam)
                param = param * 10 + (At(pos_) - '0');
            ++pos_;
        }
        if (negative)
            param = -param;
        if (pos_ < data_.size() && At(pos_) == ' ')
            ++pos_;
        ControlWord(word, hasParam, param);
    }

    // \bin data: the bytes of a picture, skipped anywhere else.
    void Binary(long long count)
    {
        if (count <= 0)
            return;
        const std::size_t left = data_.size() - pos_;
        const std::size_t n = static_cast<std::size_t>(count) < left ? static_cast<std::size_t>(count) : left;
        if (Top().dest == Dest::Picture && picture_.active)
            picture_.data.append(data_.substr(pos_, n));
        pos_ += n;
    }

    // A character of a \u fallback is consumed here; true when it was.
    bool ConsumeFallback()
    {
        if (skipChars_ <= 0)
            return false;
        --skipChars_;
        return true;
    }

    void ControlSymbol(unsigned char c)
    {
        if (c == '\'') {
            int value = 0;
            int digits = 0;
            for (; digits < 2 && pos_ < data_.size() && HexValue(At(pos_)) >= 0; ++digits, ++pos_)
                value = value * 16 + HexValue(At(pos_));
            if (ConsumeFallback() || Top().dest == Dest::Skip || digits == 0)
                return;
            Byte(static_cast<unsigned char>(value));
            return;
        }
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
                colours_.push_back(nextColour_);
                nextColour_ = Colour{};
                return;
            }
        }
        if (g.dest == Dest::Picture) {
            PictureHexDigit(c);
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

    TColor ColourAt(long long index) const
    {
        if (index >= 0 && static_cast<std::size_t>(index) < colours_.size() &&
            !colours_[static_cast<std::size_t>(index)].automatic)
            return colours_[static_cast<std::size_t>(index)].value;
        return clWindowText;
    }

    TColor BackgroundAt(long long index) const
    {
        const TColor c = index > 0 ? ColourAt(index) : clWindowText;
        return c == clWindowText ? clNone : c;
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
        a.Color = ColourAt(p.colour);
        a.Style = (p.bold ? fsBold : 0u) | (p.italic ? fsItalic : 0u) | (p.underline ? fsUnderline : 0u) |
                  (p.strike ? fsStrikeOut : 0u);
        // Highlight shows over shading, shading over the older background colour.
        for (long long index : {p.highlight, p.shading, p.background}) {
            a.BackColor = BackgroundAt(index);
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

    // The list level a \ls list gives a level, or null when the tables do not describe the list.
    const ListLevel* FindListLevel(long long ls, long long level) const
    {
        for (const ListOverride& o : overrides_) {
            if (o.ls != ls)
                continue;
            for (const ListDef& l : lists_) {
                if (l.id != o.listId || l.levels.empty())
                    continue;
                const std::size_t i =
                    level >= 0 && static_cast<std::size_t>(level) < l.levels.size() ? std::size_t(level) : 0;
                return &l.levels[i];
            }
        }
        return nullptr;
    }

    // The list text when it numbers several levels: numbers (digits or letters) each ended or
    // parted by a dot, two of them at least; else empty.
    std::string ListTextLabel() const
    {
        const std::string label = Trim(listText_);
        int parts = 0;
        bool inPart = false;
        for (const char c : label) {
            // ASCII digits and letters only: the label's bytes are code-page text, and the C
            // library's classes would follow the user's locale.
            if (IsLetter(static_cast<unsigned char>(c)) || IsDigit(static_cast<unsigned char>(c))) {
                parts += inPart ? 0 : 1;
                inPart = true;
            } else if (c == '.' && inPart) {
                inPart = false;
            } else {
                return {};
            }
        }
        return parts >= 2 ? label : std::string();
    }

    // The number the paragraph's list text shows (its last run of digits), or 0.
    int ListTextNumber() const
    {
        const auto last = std::find_if(listText_.rbegin(), listText_.rend(),
                                       [](char c) { return IsDigit(static_cast<unsigned char>(c)); });
        if (last == listText_.rend())
            return 0;
        auto first = last;
        while (first != listText_.rend() && IsDigit(static_cast<unsigned char>(*first)))
            ++first;
        long long n = 0;
        for (auto it = first.base(); it != last.base(); ++it)
            n = std::min(n * 10 + (*it - '0'), kMaxParam);
        return static_cast<int>(n);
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
        a.BackColor = BackgroundAt(p.background);
        a.Top = p.borders[0];
        a.Left = p.borders[1];
        a.Bottom = p.borders[2];
        a.Right = p.borders[3];
        a.TableDepth =
            std::clamp(static_cast<int>(std::clamp(p.nesting, 0LL, 1000LL)), p.inTable ? 1 : 0, kMaxTableDepth);
        if (a.TableDepth == 1 && cellIndex_ < row_.cells.size())
            a.Cell = row_.cells[cellIndex_];

        long long start = 1;
        // A \ls list the tables describe wins over an older \pn numbering of the same paragraph;
        // a list they do not describe is taken as bulleted.
        if (const ListLevel* level = p.list >= 0 ? FindListLevel(p.list, p.level) : nullptr) {
            a.Numbering = level->format == 23 ? nsBullet : level->format == 255 ? nsNone : nsNumbering;
            a.NumberFormat = FromLevelFormat(level->format);
            a.ListLevel = static_cast<int>(std::clamp(p.level, 0LL, static_cast<long long>(kMaxListLevel)));
            a.ListId = ClampInt(p.list, kMaxParam);
            start = level->start;
        } else if (p.hasNumbering) {
            a.Numbering = p.pn.numbering;
            a.NumberFormat = p.pn.format;
            a.ListLevel = static_cast<int>(std::clamp(p.pn.level, 0LL, static_cast<long long>(kMaxListLevel)));
            start = p.pn.start;
        } else if (p.list >= 0) {
            a.Numbering = nsBullet;
            a.ListLevel = static_cast<int>(std::clamp(p.level, 0LL, static_cast<long long>(kMaxListLevel)));
            a.ListId = ClampInt(p.list, kMaxParam);
        }
        if (a.Numbering == nsNone) {
            a.ListLevel = 0;
            a.ListId = -1;
            a.NumberFormat = nfDecimal;
        } else if (a.Numbering == nsNumbering) {
            const int shown = ListTextNumber();
            a.Number = shown > 0 ? shown : ClampInt(std::max(start, 0LL), kMaxParam);
            a.NumberLabel = ListTextLabel();
        }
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
        if (!nested && cellIndex_ < row_.cells.size())
            a.Cell = row_.cells[cellIndex_];
        EndParagraph(a);
        if (nested)
            nestedDepth_ = a.TableDepth;
        else
            ++cellIndex_;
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
            cellIndex_ = 0;
    }

    // ---- pictures ------------------------------------------------------------------------------
    void PictureHexDigit(unsigned char c)
    {
        const int v = HexValue(c);
        if (v < 0 || !picture_.active)
            return;
        if (picture_.nibble < 0) {
            picture_.nibble = v;
        } else {
            picture_.data += static_cast<char>(picture_.nibble * 16 + v);
            picture_.nibble = -1;
        }
    }

    // The size on the page: the goal size (twips) if given, else the picture's own pixels at 96 dots
    // per inch, each scaled by its percentage.
    static int PictureExtent(long long goal, long long pixels, long long scale)
    {
        long long twips = goal > 0 ? goal : pixels > 0 ? pixels * 15 : 0;
        if (scale > 0)
            twips = twips * std::min(scale, 100000LL) / 100;
        return ClampInt(twips, 100 * kMaxTwips);
    }

    void FinishPicture()
    {
        PictureBuild p = std::move(picture_);
        picture_ = PictureBuild{};
        if (!p.supported || p.data.empty() ||
            (Top().dest != Dest::Text && Top().dest != Dest::Shape && Top().dest != Dest::ShapeValue))
            return;
        TPicture picture;
        picture.Format = p.format;
        picture.Data = std::move(p.data);
        picture.Width = PictureExtent(p.goalWidth, p.width, p.scaleX);
        picture.Height = PictureExtent(p.goalHeight, p.height, p.scaleY);
        SyncAttributes();
        out_.AppendPicture(std::move(picture));
    }

    void PictureWord(const std::string& w, long long param)
    {
        if (w == "pngblip" || w == "jpegblip") {
            picture_.supported = true;
            picture_.format = w == "pngblip" ? pfPng : pfJpeg;
        } else if (w == "emfblip" || w == "wmetafile" || w == "macpict" || w == "pmmetafile" || w == "dibitmap" ||
                   w == "wbitmap") {
            picture_.supported = false;
        } else if (w == "picw") {
            picture_.width = param;
        } else if (w == "pich") {
            picture_.height = param;
        } else if (w == "picwgoal") {
            picture_.goalWidth = param;
        } else if (w == "pichgoal") {
            picture_.goalHeight = param;
        } else if (w == "picscalex") {
            picture_.scaleX = param;
        } else if (w == "picscaley") {
            picture_.scaleY = param;
        }
    }

    // ---- control words ---------------------------------------------------------------------------
    void ControlWord(const std::string& w, bool hasParam, long long param)
    {
        if (ConsumeFallback()) {
            if (w == "bin")
                Binary(param);
            return;
        }
        Group& g = Top();
        if (w == "bin") {
            Binary(param);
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
            colours_.clear();
            nextColour_ = Colour{};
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
                notes_.emplace_back(GroupRest());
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
            ColorTableWord(w, param);
            return;
        case Dest::ListTable:
            ListTableWord(w, param);
            return;
        case Dest::ListOverrideTable:
            ListOverrideWord(w, param);
            return;
        case Dest::Numbering:
            NumberingWord(w, hasParam, param);
            return;
        case Dest::Picture:
            PictureWord(w, param);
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
        return false;
    }

    void OpenPicture(Group& g)
    {
        g.dest = Dest::Picture;
        picture_ = PictureBuild{};
        picture_.active = true;
        picture_.depth = stack_.size();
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
            return true;
        }
        if (g.dest == Dest::ShapeValue && w == "pict") {
            if (shapeProperty_ == "pib")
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

    void ColorTableWord(const std::string& w, long long param)
    {
        const long long v = param < 0 ? 0 : param > 255 ? 255 : param;
        int shift = -1;
        if (w == "red")
            shift = 0;
        else if (w == "green")
            shift = 8;
        else if (w == "blue")
            shift = 16;
        if (shift < 0)
            return;
        nextColour_.value = (nextColour_.value & ~(0xFF << shift)) | static_cast<TColor>(v << shift);
        nextColour_.automatic = false;
    }

    void ListTableWord(const std::string& w, long long param)
    {
        if (w == "list") {
            lists_.emplace_back();
        } else if (w == "listlevel") {
            if (!lists_.empty())
                lists_.back().levels.emplace_back();
        } else if (w == "levelnfc" || w == "levelnfcn") {
            if (!lists_.empty() && !lists_.back().levels.empty())
                lists_.back().levels.back().format = param;
        } else if (w == "levelstartat") {
            if (!lists_.empty() && !lists_.back().levels.empty())
                lists_.back().levels.back().start = param;
        } else if (w == "listid") {
            if (!lists_.empty())
                lists_.back().id = param;
        }
    }

    void ListOverrideWord(const std::string& w, long long param)
    {
        if (w == "listoverride") {
            overrides_.emplace_back();
        } else if (w == "listid") {
            if (!overrides_.empty())
                overrides_.back().listId = param;
        } else if (w == "ls") {
            if (!overrides_.empty())
                overrides_.back().ls = param;
        }
    }

    void NumberingWord(const std::string& w, bool hasParam, long long param)
    {
        PnProps& p = Top().para.pn;
        if (w == "pnlvlblt") {
            p.numbering = nsBullet;
            p.level = 0;
        } else if (w == "pnlvlbody") {
            p.numbering = nsNumbering;
            p.level = 0;
        } else if (w == "pnlvl" && hasParam) {
            p.numbering = nsNumbering;
            p.level = std::clamp(param, 1LL, 9LL) - 1;
        } else if (w == "pnlvlcont") {
            p.numbering = nsNone;
        } else if (w == "pnucrm") {
            p.format = nfUpperRoman;
        } else if (w == "pnlcrm") {
            p.format = nfLowerRoman;
        } else if (w == "pnucltr") {
            p.format = nfUpperLetter;
        } else if (w == "pnlcltr") {
            p.format = nfLowerLetter;
        } else if (w == "pndec" || w == "pnord" || w == "pncard" || w == "pnordt") {
            p.format = nfDecimal;
        } else if (w == "pnstart") {
            p.start = param;
        }
    }

    // The rest of the open group, up to its closing brace.
    std::string GroupRest() const
    {
        int depth = 1;
        std::size_t end = pos_;
        for (; end < data_.size(); ++end) {
            if (data_[end] == '\\')
                ++end; // an escaped brace counts for nothing
            else if (data_[end] == '{')
                ++depth;
            else if (data_[end] == '}' && --depth == 0)
                break;
        }
        return std::string(data_.substr(pos_, std::min(end, data_.size()) - pos_));
    }

    // The automatic number of a footnote: the next one in the text, its own in the note.
    void FootnoteNumber()
    {
        for (const char digit : std::to_string(inNote_ > 0 ? inNote_ : ++notesCited_))
            Emit(digit);
    }

    // A paragraph's borders: \box or a side's word, then the \brdr words of its line. The words of
    // a cell's borders go to the row's description.
    bool ParagraphBorderWord(ParaProps& p, const std::string& w, long long param)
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
                p.borders[side].Color = ColourAt(param);
            else
                p.borders[side].Visible = w != "brdrnone" && w != "brdrnil" && w != "brdrtbl";
        }
        return true;
    }

    // Table row and cell descriptions: \trowd starts a row's, each \cellx ends a cell's.
    bool TableWord(const std::string& w, long long param)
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
            r.pending.BackColor = BackgroundAt(param);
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
                sides[r.side]->Color = ColourAt(param);
            else
                sides[r.side]->Visible = w != "brdrnone" && w != "brdrnil" && w != "brdrtbl";
        } else if (w == "box" || (w.size() > 6 && w.compare(0, 6, "trbrdr") == 0) || w == "chbrdr") {
            r.side = -1;
        } else {
            return false;
        }
        return true;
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
        } else if (ParagraphBorderWord(p, w, param)) {
        } else if (TableWord(w, param)) {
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

    std::string_view data_;
    std::size_t pos_ = 0;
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
    std::vector<Colour> colours_;
    Colour nextColour_;
    std::vector<ListDef> lists_;
    std::vector<ListOverride> overrides_;
    std::string listText_;
    std::string shapeProperty_; // the name of the shape property being read
    std::vector<Field> fields_;
    PictureBuild picture_;
    RowDef row_;
    std::size_t cellIndex_ = 0; // the cell of the top-level row being filled
    int nestedDepth_ = 2;       // the depth of the last nested cell
};

} // namespace

void LoadRtf(std::string_view data, TRichEdit::Builder& out)
{
    Parser parser(data, out);
    parser.Run();
}

} // namespace kv::rtf
