#include "KvRichEdit.h"
#include "KvStreams.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace kv::rtf;

std::string Fixture(const std::string& name)
{
    const std::string bytes = kvtest::ReadFileBytes(std::string(KV_TEST_DATA_DIR) + "/rtf/" + name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

TRichEdit Loaded(std::string_view data)
{
    TRichEdit r;
    r.LoadFromBytes(data);
    return r;
}

TEST(RichEditPlainText, LineEndsBecomeCrLfAndCaretCountsBothCharacters)
{
    TRichEdit r;
    r.LoadFromBytes("a\r\nbc\n\rd\re");
    EXPECT_EQ(r.Text(), "a\r\nbc\r\n\r\nd\r\ne");
    ASSERT_EQ(r.LineCount(), 5);
    EXPECT_EQ(r.Line(0), "a");
    EXPECT_EQ(r.Line(1), "bc");
    EXPECT_EQ(r.Line(2), "");
    EXPECT_EQ(r.Line(4), "e");
    EXPECT_EQ(r.Line(5), "");
    EXPECT_EQ(r.Line(-1), "");

    struct Case {
        int index, line, column;
    };
    // Between CR and LF the caret is still on the line the break ends.
    for (const Case c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{2, 0, 2}, Case{3, 1, 0}, Case{4, 1, 1}, Case{7, 2, 0},
                         Case{8, 2, 1}, Case{9, 3, 0}, Case{14, 4, 1}, Case{99, 4, 1}}) {
        r.SetSelStart(c.index);
        EXPECT_EQ(r.CaretPos().Y, c.line) << c.index;
        EXPECT_EQ(r.CaretPos().X, c.column) << c.index;
    }
    EXPECT_EQ(r.SelStart(), r.TextLength());
    EXPECT_EQ(r.LineIndex(1), 3);
    EXPECT_EQ(r.LineIndex(9), -1);

    r.SetSelStart(3);
    r.SetSelLength(100);
    EXPECT_EQ(r.SelText(), "bc\r\n\r\nd\r\ne");
    EXPECT_EQ(r.SelAttributes().Name, kDefaultFontName);
    EXPECT_EQ(r.SelAttributes().Size, kDefaultFontSize);
    EXPECT_EQ(r.SelAttributes().Color, clWindowText);
    EXPECT_EQ(r.Paragraph(), TParaAttributes{});
}

TEST(RichEditPlainText, EmptyDataAndStreams)
{
    TRichEdit r;
    r.LoadFromBytes("");
    EXPECT_EQ(r.Text(), "");
    EXPECT_EQ(r.LineCount(), 1);
    r.SetSelStart(5);
    EXPECT_EQ(r.SelStart(), 0);
    EXPECT_EQ(r.SelAttributes().Name, kDefaultFontName);

    TStringStream stream(std::string("{\\rtf1 x\\par y}"));
    r.LoadFromStream(stream);
    EXPECT_EQ(r.Text(), "x\r\ny");
    // Letter case counts, as for the control: this is plain text.
    r.LoadFromBytes("{\\RTF1 x}");
    EXPECT_EQ(r.Text(), "{\\RTF1 x}");
}

TEST(RichEditRtf, CharacterAttributesFollowTheFormatting)
{
    const TRichEdit r = Loaded(Fixture("styles.rtf"));
    EXPECT_EQ(r.Text(), "plain bold plain redblue big\r\n");
    struct Case {
        int index;
        const char* font;
        int size;
        TColor color;
        TFontStyles style;
    };
    const Case cases[] = {
        {0, "Arial", 10, clWindowText, 0},
        {6, "Arial", 10, clWindowText, fsBold},
        {10, "Arial", 10, clWindowText, 0},
        {17, "Arial", 10, 0x0000FF, fsItalic},
        {20, "Arial", 10, 0xFF0000, fsUnderline | fsStrikeOut},
        {24, "Times New Roman", 12, clWindowText, 0}, // \fs25: 12.5 points, fraction dropped
        {29, "Times New Roman", 12, clWindowText, 0}, // the paragraph's line break
    };
    for (const auto& c : cases) {
        const TTextAttributes& a = r.AttributesAt(c.index);
        EXPECT_EQ(a.Name, c.font) << c.index;
        EXPECT_EQ(a.Size, c.size) << c.index;
        EXPECT_EQ(a.Color, c.color) << c.index;
        EXPECT_EQ(a.Style, c.style) << c.index;
    }
    TRichEdit caret = Loaded(Fixture("styles.rtf"));
    caret.SetSelStart(7); // after "b" of bold: the character before the caret counts
    EXPECT_EQ(caret.SelAttributes().Style, fsBold);
    caret.SetSelStart(6); // after the blank before "bold"
    EXPECT_EQ(caret.SelAttributes().Style, 0u);
    caret.SetSelLength(1);
    EXPECT_EQ(caret.SelAttributes().Style, fsBold);
}

TEST(RichEditRtf, AutomaticColourIsTheWindowTextColourAndExplicitBlackIsZero)
{
    EXPECT_EQ(Loaded(Fixture("hi-arial-auto.rtf")).AttributesAt(0).Color, clWindowText);
    EXPECT_EQ(Loaded(Fixture("hi-arial-black.rtf")).AttributesAt(0).Color, 0);
    EXPECT_NE(clWindowText, 0);
    EXPECT_EQ(ColorToRGB(clWindowText), 0);
    EXPECT_EQ(ColorToRGB(0x123456), 0x123456);
}

TEST(RichEditRtf, ParagraphAlignmentAndBullets)
{
    TRichEdit r = Loaded(Fixture("align.rtf"));
    EXPECT_EQ(r.Text(), "first\r\nright\r\nsecond\r\ncentre\r\n");
    const TAlignment expected[] = {taLeftJustify, taRightJustify, taLeftJustify, taCenter};
    for (int line = 0; line < 4; ++line) {
        r.SetSelStart(r.LineIndex(line) + 1);
        EXPECT_EQ(r.Paragraph().Alignment, expected[line]) << line;
    }

    TRichEdit pn = Loaded(Fixture("bullets-pn.rtf"));
    EXPECT_EQ(pn.Text(), "one\r\ntwo\r\nthree\r\n"); // the bullet text is not document text
    for (int line = 0; line < 3; ++line)
        EXPECT_EQ(pn.ParagraphAt(pn.LineIndex(line)).Numbering, nsBullet) << line;

    TRichEdit ls = Loaded(Fixture("bullets-list.rtf"));
    EXPECT_EQ(ls.Text(), "intro\r\none\r\ntwo\r\nnumbered\r\nafter\r\n");
    const TNumberingStyle numbering[] = {nsNone, nsBullet, nsBullet, nsNumbering, nsNone};
    for (int line = 0; line < 5; ++line)
        EXPECT_EQ(ls.ParagraphAt(ls.LineIndex(line)).Numbering, numbering[line]) << line;
}

TEST(RichEditRtf, BytesAreReadInTheFontsCharsetAndConvertedToCp1251)
{
    const TRichEdit r = Loaded(Fixture("charsets.rtf"));
    ASSERT_EQ(r.LineCount(), 6);
    EXPECT_EQ(r.Line(0), "W? \x93q\x94 \xA9"); // cp1252: e acute has no cp1251 form
    EXPECT_EQ(r.Line(1), "\xCF\xF0\xE8");      // cp1251 as it stands
    EXPECT_EQ(r.Line(2), "???\xA7");           // cp1250: only the section sign exists in cp1251
    EXPECT_EQ(r.Line(3), "\xCF");              // a font without charset: the program's code page
    EXPECT_EQ(r.Line(4), "\xCF\xF0\xE8?x");    // \u with \uc fallbacks skipped; a surrogate pair
    // Each "?" that stands for a character cp1251 lacks keeps that character's code point.
    const int e = r.LineIndex(0) + 1;
    EXPECT_EQ(r.CodePointAt(e), 0xE9u);
    EXPECT_EQ(r.CodePointAt(e - 1), 0u);
    EXPECT_EQ(r.CodePointAt(r.LineIndex(2)), 0x0105u); // cp1250 a ogonek and S caron
    EXPECT_EQ(r.CodePointAt(r.LineIndex(2) + 1), 0x0160u);
    EXPECT_EQ(r.CodePointAt(r.LineIndex(4) + 3), 0x1F600u);
    EXPECT_EQ(r.CodePointAt(r.LineIndex(4) + 4), 0u);
}

TEST(RichEditRtf, DocumentCodePageAndFontNamesInTheirCharset)
{
    // Without \fcharset the document's \ansicpg decides; a font name is read in its own charset.
    const TRichEdit r =
        Loaded("{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset204 \\'c0\\'f0\\'e8\\'e0"
               "\\'eb;}}\\f0 \\'a9\\'e9\\f1 \\'e9}");
    EXPECT_EQ(r.Text(), "\xA9?\xE9");
    EXPECT_EQ(r.AttributesAt(0).Name, "Arial");
    EXPECT_EQ(r.AttributesAt(2).Name, "\xC0\xF0\xE8\xE0\xEB");
}

TEST(RichEditRtf, TableCellsAreParagraphsThatKnowTheirCellAndRow)
{
    const TRichEdit r = Loaded(Fixture("lo-table.rtf"));
    ASSERT_EQ(r.LineCount(), 8);
    EXPECT_EQ(r.Line(3), "\xCC\xEE\xF1\xEA\xE2\xE0"); // no tab or empty line between cells
    struct Case {
        int line;
        bool cellEnd, rowEnd;
        int width;
        bool top;
    };
    const Case cases[] = {{0, true, false, 871, true},
                          {2, true, true, 842, true},
                          {3, true, false, 871, false},
                          {5, true, true, 842, false},
                          {6, false, false, 0, false}};
    for (const auto& c : cases) {
        const TParaAttributes& p = r.ParagraphAt(r.LineIndex(c.line));
        EXPECT_EQ(p.TableDepth, c.line < 6 ? 1 : 0) << c.line;
        EXPECT_EQ(p.CellEnd, c.cellEnd) << c.line;
        EXPECT_EQ(p.RowEnd, c.rowEnd) << c.line;
        EXPECT_EQ(p.Cell.Width, c.width) << c.line;
        EXPECT_EQ(p.Cell.Top.Visible, c.top) << c.line;
        EXPECT_EQ(p.Cell.Left.Visible, c.line < 6) << c.line;
    }
    EXPECT_EQ(r.ParagraphAt(r.LineIndex(1)).Alignment, taRightJustify);
    EXPECT_EQ(r.ParagraphAt(r.LineIndex(0)).Cell.Left.Color, 0x808080);
    EXPECT_EQ(r.ParagraphAt(r.LineIndex(0)).Cell.VerticalAlignment, cvCenter);

    // Nested cells: their depth, and the row the nested table's properties end.
    const TRichEdit n = Loaded(Fixture("lo-nested.rtf"));
    const TParaAttributes& inner = n.ParagraphAt(n.LineIndex(2));
    EXPECT_EQ(n.Line(2), "\xE2"
                         "2");
    EXPECT_EQ(inner.TableDepth, 2);
    EXPECT_TRUE(inner.CellEnd);
    EXPECT_TRUE(inner.RowEnd);
    EXPECT_EQ(n.ParagraphAt(n.LineIndex(0)).TableDepth, 1);
    EXPECT_FALSE(n.ParagraphAt(n.LineIndex(0)).CellEnd);
}

TEST(RichEditRtf, ListParagraphsKnowTheirLevelListAndNumber)
{
    const TRichEdit r = Loaded(Fixture("lo-lists.rtf"));
    struct Case {
        TNumberingStyle numbering;
        int level, list, number;
    };
    const Case cases[] = {{nsNumbering, 0, 1, 1}, {nsNumbering, 0, 1, 2}, {nsNumbering, 1, 1, 1},
                          {nsNumbering, 1, 1, 2}, {nsNumbering, 0, 1, 3}, {nsBullet, 0, 2, 1},
                          {nsBullet, 0, 2, 1},    {nsBullet, 1, 2, 1}};
    ASSERT_GE(r.LineCount(), 8);
    for (int line = 0; line < 8; ++line) {
        const TParaAttributes& p = r.ParagraphAt(r.LineIndex(line));
        EXPECT_EQ(p.Numbering, cases[line].numbering) << line;
        EXPECT_EQ(p.ListLevel, cases[line].level) << line;
        EXPECT_EQ(p.ListId, cases[line].list) << line;
        EXPECT_EQ(p.Number, cases[line].number) << line;
    }
    // AbiWord writes both numberings; the list table's wins (its nested level is \pnlvl9).
    const TRichEdit a = Loaded(Fixture("abiword-lists.rtf"));
    EXPECT_EQ(a.ParagraphAt(a.LineIndex(2)).ListLevel, 1);
    EXPECT_EQ(a.ParagraphAt(a.LineIndex(2)).Numbering, nsNumbering);
}

TEST(RichEditRtf, LinksPicturesAndLineBreaksInTheText)
{
    const TRichEdit link = Loaded(Fixture("abiword-link.rtf"));
    const int at = static_cast<int>(link.Text().find("\xED\xEE\xE2")); // the field's result is text
    ASSERT_GE(at, 0);
    EXPECT_EQ(link.AttributesAt(at).Link, "https://example.org/news");
    EXPECT_EQ(link.AttributesAt(at - 1).Link, "");
    EXPECT_EQ(link.AttributesAt(at + 7).Link, "");

    const TRichEdit pictures = Loaded(Fixture("lo-picture.rtf"));
    const std::string& t = pictures.Text();
    ASSERT_EQ(std::count(t.begin(), t.end(), kObjectChar), 2);
    const TPicture* png = pictures.PictureAt(static_cast<int>(t.find(kObjectChar)));
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(png->Format, pfPng);
    EXPECT_EQ(png->Data, kvtest::ReadFileBytes(std::string(KV_TEST_DATA_DIR) + "/rtf/red.png"));
    EXPECT_EQ(png->Width, 480); // \picwgoal120 at \picscalex400
    EXPECT_EQ(png->Height, 360);
    const TPicture* jpeg = pictures.PictureAt(static_cast<int>(t.rfind(kObjectChar)));
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->Format, pfJpeg);
    EXPECT_EQ(jpeg->Data, kvtest::ReadFileBytes(std::string(KV_TEST_DATA_DIR) + "/rtf/blue.jpg"));
    EXPECT_EQ(pictures.PictureAt(0), nullptr);

    const TRichEdit lines = Loaded("{\\rtf1 a\\line b\\par c}");
    EXPECT_EQ(lines.ParagraphStartAt(3), 0); // "b" is in the first paragraph
    EXPECT_EQ(lines.ParagraphStartAt(6), 6);
}

TEST(RichEditRtf, DestinationsWithoutDocumentTextAreSkipped)
{
    const TRichEdit r = Loaded(Fixture("skipped.rtf"));
    EXPECT_EQ(r.Text(), "ABCDlinkEF\r\n"); // the braces inside the \\bin data are data
}

TEST(RichEditRtf, SymbolsAndSpecialWords)
{
    const TRichEdit r =
        Loaded("{\\rtf1 a\\tab b\\line c\\~d\\-e\\_f\\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote"
               "\\\\\\{\\}}");
    EXPECT_EQ(r.Text(), "a\tb\r\nc\xA0"
                        "de-f\x97\x96\x95\x91\x92\x93\x94\\{}");
    EXPECT_EQ(r.LineCount(), 2);
}

TEST(RichEditRtf, HostileInputStaysInsideTheData)
{
    // Each of these ends in the middle of something; none may read past the end or crash.
    const char* const cases[] = {
        "{\\rtf",
        "{\\rtf1 a\\",
        "{\\rtf1 a\\'",
        "{\\rtf1 a\\'4",
        "{\\rtf1 a\\bin",
        "{\\rtf1 \\bin9",
        "{\\rtf1 \\bin-5 x}",
        "{\\rtf1 \\bin99999999999999999999 x}",
        "{\\rtf1 \\u",
        "{\\rtf1 \\u-",
        "{\\rtf1 \\u99999999999 x}",
        "{\\rtf1 \\uc999999 \\u1055 abc}",
        "{\\rtf1 {\\fonttbl{\\f",
        "{\\rtf1 {\\colortbl\\red999;",
        "{\\rtf1 \\cf99 x \\f-7 y \\fs-3 z}",
        "{\\rtf1 }}}}x",
        "{\\rtf1 {\\pict\\pngblip 0",
        "{\\rtf1 {\\pict\\pngblip\\picwgoal-99\\picscalex99999999999 00}}",
        "{\\rtf1 {\\pict\\jpegblip\\bin99999999 ab}}",
        "{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"",
        "{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \\\\l}{\\fldrslt x}}}",
        "{\\rtf1 {\\fldrslt x}\\row\\nestrow\\cell\\nestcell}",
        "{\\rtf1 {\\*\\nesttableprops\\nestrow}\\itap99999 x\\nestcell\\itap-3 y\\cell\\row}",
        "{\\rtf1 \\trowd\\cellx-5\\clbrdrt\\brdrcf999\\brdrs\\clcbpat-1\\cellx99999999999\\intbl a\\cell}",
        "{\\rtf1 \\ls99\\ilvl-5 a\\par{\\*\\pn\\pnlvl99\\pnstart-4}b\\par{\\listtext 99999999999999}c\\par}",
        "{\\rtf1 \\u-10179",
        "{\\rtf1 \\uc0\\u-10179\\u-10179\\u-8704\\u-8704}",
        "{\\rtf1 \\sb99999999999\\fi-99999999999\\up-99999999999 x}",
    };
    for (const char* c : cases) {
        TRichEdit r;
        r.LoadFromBytes(c);
        for (int i = 0; i <= r.TextLength(); ++i) {
            r.SetSelStart(i);
            (void)r.SelAttributes();
            (void)r.Paragraph();
            (void)r.Line(r.CaretPos().Y);
        }
    }
    EXPECT_EQ(Loaded("{\\rtf1 a\\'4").Text(), "a\x04");
    EXPECT_EQ(Loaded("{\\rtf1 \\bin-5 x}").Text(), "x");
    EXPECT_EQ(Loaded("{\\rtf1 a}b").Text(), "a"); // nothing after the document's group

    // Deep nesting is bounded but keeps its text and formatting rules.
    std::string deep = "{\\rtf1 ";
    for (int i = 0; i < 100000; ++i)
        deep += "{\\b ";
    deep += "x";
    for (int i = 0; i < 100000; ++i)
        deep += "}";
    deep += "y}";
    const TRichEdit r = Loaded(deep);
    EXPECT_EQ(r.Text(), "xy");
    EXPECT_EQ(r.AttributesAt(0).Style, fsBold);
    EXPECT_EQ(r.AttributesAt(1).Style, 0u);
}

} // namespace
