// The RTF loader: a single forward pass over the bytes with a group stack. Everything is bounded
// by the data: every read checks the end, nesting beyond kMaxDepth is counted but not stacked,
// and \bin data is skipped by its count clipped to what is there.
#include "KvRtfBuilder.h"
#include "KvSysUtils.h"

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
// lacks becoming "?".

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

// ---- Parser state ------------------------------------------------------------------------------

enum class Dest { Text, Skip, FontTable, ColorTable, ListTable, ListOverrideTable, Numbering };

struct CharProps {
    long long font = -1; // -1: the default font
    long long halfPoints = 24;
    long long colour = 0;
    bool bold = false, italic = false, underline = false, strike = false;
};

struct ParaProps {
    TAlignment align = taLeftJustify;
    TNumberingStyle numbering = nsNone; // from a \pn group
    bool hasNumbering = false;
    long long list = -1; // \ls
    long long level = 0; // \ilvl
};

struct Group {
    CharProps chr;
    ParaProps para;
    Dest dest = Dest::Text;
    long long uc = 1;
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

struct ListDef {
    long long id = 0;
    std::vector<long long> levelFormats; // \levelnfc per level
};

struct ListOverride {
    long long listId = 0;
    long long ls = -1;
};

// Destinations whose content is not document text.
bool IsSkippedDestination(std::string_view w)
{
    static const char* const kSkipped[] = {"info",         "stylesheet", "pict",      "object",
                                           "header",       "headerl",    "headerr",   "headerf",
                                           "footer",       "footerl",    "footerr",   "footerf",
                                           "footnote",     "annotation", "fldinst",   "xe",
                                           "tc",           "txe",        "rxe",       "pntext",
                                           "listtext",     "pntxta",     "pntxtb",    "leveltext",
                                           "levelnumbers", "listname",   "revtbl",    "filetbl",
                                           "rsidtbl",      "generator",  "themedata", "colorschememapping",
                                           "latentstyles", "datastore",  "xmlnstbl",  "shp",
                                           "shpinst",      "nonshppict", "do",        "ftnsep",
                                           "ftnsepc",      "ftncn",      "aftnsep",   "aftnsepc",
                                           "aftncn",       "private",    "userprops", "docvar",
                                           "fchars",       "lchars",     "pgdsctbl",  "protusertbl",
                                           "bkmkstart",    "bkmkend",    "comment",   "author",
                                           "operator",     "title",      "subject",   "keywords",
                                           "doccomm",      "company",    "manager",   "category",
                                           "objdata",      "objclass",   "objname",   "result",
                                           "blipuid",      "template",   "mmathPr",   "listpicture",
                                           "panose",       "falt",       "fname",     "wgrffmtfilter",
                                           "passwordhash", "atnid",      "atnauthor", "atntime",
                                           "atnref",       "atrfstart",  "atrfend"};
    for (const char* s : kSkipped)
        if (w == s)
            return true;
    return false;
}

class Parser {
public:
    Parser(std::string_view data, TRichEdit::Builder& out) : data_(data), out_(out) {}

    void Run()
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
        out_.Finish(Resolve(Top().para));
    }

private:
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
        const Group closed = stack_.back();
        stack_.pop_back();
        if (stack_.empty()) {
            // The document's own group is closed: whatever follows is not part of it.
            root_ = closed;
            done_ = true;
            return;
        }
        if (closed.dest == Dest::Numbering && Top().dest == Dest::Text) {
            // A \pn group numbers the paragraph it stands in.
            Top().para.numbering = closed.para.numbering;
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

    void SkipBinary(long long count)
    {
        if (count <= 0)
            return;
        const std::size_t left = data_.size() - pos_;
        pos_ += static_cast<std::size_t>(count) < left ? static_cast<std::size_t>(count) : left;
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

    void Byte(unsigned char b) { Emit(ToCp1251(b, CurrentCodePage())); }

    void Emit(char c)
    {
        Group& g = Top();
        if (g.dest == Dest::Text) {
            SyncAttributes();
            out_.Append(c);
        } else if (g.dest == Dest::FontTable) {
            if (auto it = fonts_.find(currentFont_); it != fonts_.end() && !it->second.nameDone)
                it->second.name += c;
        }
    }

    void Unicode(long long value)
    {
        skipChars_ = 0;
        if (value < 0)
            value += 65536;
        char c = '?';
        if (value >= 0xDC00 && value <= 0xDFFF && afterHighSurrogate_) {
            // The second half of a pair that already gave its "?".
            afterHighSurrogate_ = false;
        } else {
            afterHighSurrogate_ = value >= 0xD800 && value <= 0xDBFF;
            if (value >= 0 && value <= 0xFFFF)
                c = UnicodeToCp1251(static_cast<char32_t>(value));
            Emit(c);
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
        a.Color = clWindowText;
        if (p.colour >= 0 && static_cast<std::size_t>(p.colour) < colours_.size() &&
            !colours_[static_cast<std::size_t>(p.colour)].automatic)
            a.Color = colours_[static_cast<std::size_t>(p.colour)].value;
        a.Style = (p.bold ? fsBold : 0u) | (p.italic ? fsItalic : 0u) | (p.underline ? fsUnderline : 0u) |
                  (p.strike ? fsStrikeOut : 0u);
        out_.SetAttributes(a);
    }

    TParaAttributes Resolve(const ParaProps& p) const
    {
        TParaAttributes a;
        a.Alignment = p.align;
        if (p.hasNumbering)
            a.Numbering = p.numbering;
        else if (p.list >= 0)
            a.Numbering = ListNumbering(p.list, p.level);
        return a;
    }

    // The numbering of a \ls list at a level: bullet for the bullet format (23), none for 255,
    // numbers otherwise; a list the tables do not describe is taken as bulleted.
    TNumberingStyle ListNumbering(long long ls, long long level) const
    {
        for (const ListOverride& o : overrides_) {
            if (o.ls != ls)
                continue;
            for (const ListDef& l : lists_) {
                if (l.id != o.listId || l.levelFormats.empty())
                    continue;
                const std::size_t i =
                    level >= 0 && static_cast<std::size_t>(level) < l.levelFormats.size() ? std::size_t(level) : 0;
                const long long nfc = l.levelFormats[i];
                return nfc == 23 ? nsBullet : nfc == 255 ? nsNone : nsNumbering;
            }
        }
        return nsBullet;
    }

    void Paragraph()
    {
        SyncAttributes();
        out_.EndParagraph(Resolve(Top().para));
    }

    // ---- control words ---------------------------------------------------------------------------
    void ControlWord(const std::string& w, bool hasParam, long long param)
    {
        if (ConsumeFallback()) {
            if (w == "bin")
                SkipBinary(param);
            return;
        }
        Group& g = Top();
        if (w == "bin") {
            SkipBinary(param);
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
        if (w == "pn" && g.dest == Dest::Text) {
            g.dest = Dest::Numbering;
            g.para.numbering = nsNumbering;
            return;
        }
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
        case Dest::Text:
            TextWord(w, hasParam, param);
            return;
        case Dest::Skip:
            return;
        }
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
                lists_.back().levelFormats.push_back(0);
        } else if (w == "levelnfc" || w == "levelnfcn") {
            if (!lists_.empty() && !lists_.back().levelFormats.empty())
                lists_.back().levelFormats.back() = param;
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
        ParaProps& p = Top().para;
        if (w == "pnlvlblt")
            p.numbering = nsBullet;
        else if (w == "pnlvlbody" || (w == "pnlvl" && hasParam))
            p.numbering = nsNumbering;
        else if (w == "pnlvlcont")
            p.numbering = nsNone;
        (void)param;
    }

    void TextWord(const std::string& w, bool hasParam, long long param)
    {
        Group& g = Top();
        CharProps& c = g.chr;
        ParaProps& p = g.para;
        const bool on = !hasParam || param != 0;
        bool charChange = true;
        if (w == "plain")
            c = CharProps{};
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
        else
            charChange = false;
        if (charChange) {
            attrDirty_ = true;
            return;
        }

        if (w == "pard") {
            p = ParaProps{};
        } else if (w == "ql" || w == "qj" || w == "qd") {
            p.align = taLeftJustify; // justified text shows as left-aligned in the editor's terms
        } else if (w == "qr") {
            p.align = taRightJustify;
        } else if (w == "qc") {
            p.align = taCenter;
        } else if (w == "ls") {
            p.list = hasParam ? param : -1;
        } else if (w == "ilvl") {
            p.level = param;
        } else if (w == "par" || w == "sect" || w == "page" || w == "row" || w == "nestrow") {
            Paragraph();
        } else if (w == "line") {
            SyncAttributes();
            out_.AppendLineBreak();
        } else if (w == "tab" || w == "cell" || w == "nestcell") {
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
    int overflow_ = 0;
    bool pendingStar_ = false;
    long long skipChars_ = 0;
    bool afterHighSurrogate_ = false;
    bool attrDirty_ = true;

    std::map<long long, Font> fonts_;
    long long currentFont_ = -1;
    long long defaultFont_ = 0;
    CodePage documentCp_ = CodePage::Cp1251;
    std::vector<Colour> colours_;
    Colour nextColour_;
    std::vector<ListDef> lists_;
    std::vector<ListOverride> overrides_;
};

} // namespace

void LoadRtf(std::string_view data, TRichEdit::Builder& out)
{
    Parser parser(data, out);
    parser.Run();
}

} // namespace kv::rtf
