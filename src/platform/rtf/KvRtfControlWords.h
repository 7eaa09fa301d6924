// The control words the RTF reader knows, each with its family (what it belongs to in the
// document) and its kind (how it is written), in one table looked up once per word. The reader
// hands a word of the document's text to its family's unit; the tables (fonts, colours, lists)
// and pictures read the words of their own destinations by the word itself. Internal to the RTF
// reader.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv::rtf::parse {

enum class Family : std::uint8_t {
    Character, // character formatting (KvRtfCharacters)
    Paragraph, // paragraph formatting (KvRtfParagraphs)
    Border,    // the borders of paragraphs (KvRtfTables, which shares their words with cells)
    Table,     // the description of a table row and its cells (KvRtfTables)
    Break,     // where the text breaks: lines, paragraphs, cells, rows (the reader)
    Text,      // what stands in the text besides its bytes: tabs, Unicode, symbols, note marks
    Font,      // the font table and the document's code page (KvRtfFonts)
    Colour,    // the colour table (KvRtfColours)
    List,      // the list tables and the older numbering (KvRtfLists)
    Picture,   // pictures (KvRtfPictures)
    Field,     // fields and the hyperlinks they make (KvRtfFields)
    Shape,     // shapes: a floating picture's frame, the page's background (KvRtfShapes)
    Note,      // footnotes and endnotes
    Document,  // settings of the whole document
    Skipped    // destinations that hold no document text: skipped whole
};

enum class Kind : std::uint8_t {
    Flag,        // says something by standing there (\pard)
    Value,       // takes its number (\fs24)
    Toggle,      // on without a number or with one other than 0 (\b, \b0)
    Destination, // opens a destination for the rest of its group (\fonttbl)
    Symbol       // stands for a character (\emdash)
};

// The words a family's unit tells apart. Words that mean the same to the reader share one (every
// underline style is \ul); each family's words are listed together.
enum class Word : std::uint8_t {
    None, // a word the reader does not know
    // character formatting
    plain,
    f,
    fs,
    cf,
    b,
    i,
    strike,
    ul,
    ulnone,
    highlight,
    chcbpat,
    cb,
    super,
    sub,
    nosupersub,
    up,
    dn,
    caps,
    scaps,
    expnd,
    expndtw,
    // paragraph formatting
    pard,
    ql,
    qj,
    qr,
    qc,
    ls,
    ilvl,
    sb,
    sa,
    li,
    fi,
    ri,
    sl,
    slmult,
    intbl,
    itap,
    cbpat,
    // borders: a paragraph's side, its line; BorderStyle is any other \brdr word (a line style),
    // OtherBorder a word of another thing's borders (\clbrdr..., \pgbrdr...)
    brdrt,
    brdrl,
    brdrb,
    brdrr,
    box,
    brdrw,
    brdrcf,
    brdrnone,
    brdrbtw,
    chbrdr,
    BorderStyle,
    OtherBorder,
    // a table row's description; RowBorder is a \trbrdr word of the row's own borders
    trowd,
    trleft,
    cellx,
    clbrdrt,
    clbrdrl,
    clbrdrb,
    clbrdrr,
    clcbpat,
    clvertalt,
    clvertalc,
    clvertalb,
    clvmgf,
    clvmrg,
    RowBorder,
    nesttableprops,
    // breaks
    par,
    line,
    cell,
    nestcell,
    row,
    nestrow,
    // text
    tab,
    u,
    uc,
    chftn,
    Symbol,
    // fonts and code pages
    fonttbl,
    fcharset,
    cpg,
    deff,
    ansicpg,
    // colours
    colortbl,
    red,
    green,
    blue,
    // lists
    listtable,
    list,
    listlevel,
    levelnfc,
    levelstartat,
    listid,
    listoverridetable,
    listoverride,
    listtext,
    pn,
    pntext,
    pnlvlblt,
    pnlvlbody,
    pnlvl,
    pnlvlcont,
    pnucrm,
    pnlcrm,
    pnucltr,
    pnlcltr,
    pndec,
    pnstart,
    // pictures; OtherFormat is a picture format the program does not show
    pict,
    shppict,
    bin,
    pngblip,
    jpegblip,
    OtherFormat,
    picw,
    pich,
    picwgoal,
    pichgoal,
    picscalex,
    picscaley,
    // fields
    field,
    fldinst,
    fldrslt,
    // shapes
    shp,
    shpinst,
    sp,
    sn,
    sv,
    background,
    // notes
    footnote,
    // the document
    viewbksp,
    // the destinations skipped whole
    Skipped
};

struct TControlWord {
    std::string_view name;
    Word word;
    Family family;
    Kind kind;
    char symbol = 0; // the cp1251 character of a Symbol
};

// A control word as it stands in the text: the word and its number.
struct TControl {
    Word word = Word::None;
    bool hasParam = false;
    long long param = 0;

    // A toggle's state: on without a number or with one other than 0.
    bool On() const { return !hasParam || param != 0; }
    // The number, or a default when the word has none.
    long long ValueOr(long long otherwise) const { return hasParam ? param : otherwise; }
};

// The entry of a control word; null for a word the reader does not know. Words of a border's line
// style and of other things' borders are known by their prefix.
const TControlWord* FindControlWord(std::string_view name);

} // namespace kv::rtf::parse
