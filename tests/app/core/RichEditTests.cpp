#include "KvRichEdit.h"
#include "KvStreams.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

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
