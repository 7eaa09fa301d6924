#include "KvSysUtils.h"
#include "Rtf2Html.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace {

using namespace kv;

std::string Fixture(const std::string& name)
{
    const std::string bytes = kvtest::ReadFileBytes(std::string(KV_TEST_DATA_DIR) + "/rtf/" + name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

const std::string kCourier = "<font style=\"font-size:12pt; font-family:courier\">";

std::string Span(const std::string& style)
{
    return "<span style=\"" + style + "\">";
}
const std::string kArial10 = Span("font-family:Arial;font-size:10pt;color:#000000;");

// The converted fixture, as UTF-8 for comparing with the literals here.
std::string Html(const std::string& name)
{
    return Cp1251ToUtf8(ConvertRtfToHtml(Fixture(name)));
}

// A converted letter without its spans, and without any style attribute unless asked to keep
// them: the structure a case is about.
std::string WithoutSpans(const std::string& html, bool keepStyles = true)
{
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        if (html.compare(i, 5, "<span") == 0) {
            i = html.find('>', i) + 1;
        } else if (html.compare(i, 7, "</span>") == 0) {
            i += 7;
        } else if (!keepStyles && html.compare(i, 8, " style=\"") == 0) {
            i = html.find('"', i + 8) + 1;
        } else {
            out += html[i++];
        }
    }
    return out;
}

std::string Skeleton(const std::string& html)
{
    return WithoutSpans(html, false);
}

// Pieces that converted fixtures must hold.
struct Found {
    const char* fixture;
    std::string text;
};

void ExpectFound(std::initializer_list<Found> cases)
{
    for (const Found& c : cases)
        EXPECT_NE(Html(c.fixture).find(c.text), std::string::npos) << c.fixture << ": " << c.text;
}

// The text that stands outside every span, so in no font of the document's.
std::string TextOutsideSpans(const std::string& html)
{
    std::string out;
    int depth = 0;
    for (std::size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            if (html.compare(i, 5, "<span") == 0)
                ++depth;
            else if (html.compare(i, 7, "</span>") == 0)
                --depth;
            i = html.find('>', i) + 1;
        } else {
            if (depth == 0)
                out += html[i];
            ++i;
        }
    }
    return out;
}

// The converter writes numbers that the browser reads back (lengths, widths, line heights): they
// must read the same under the users' locale, whose decimal sign is a comma, as under C. The
// program sets the locale from the environment at start, so the tests set it as well.
class UnderLocale : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        saved_ = std::setlocale(LC_ALL, nullptr);
        if (!std::setlocale(LC_ALL, GetParam()))
            GTEST_SKIP() << "the locale " << GetParam() << " is not generated here (see scripts/install-deps.sh)";
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

class ConvertRtfToHtmlTest : public UnderLocale {};
class RichTextToHtmlTest : public UnderLocale {};

std::string LocaleName(const testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    for (char& c : name)
        if (c == '.' || c == '-')
            c = '_';
    return name;
}

const char* const kLocales[] = {"C", "ru_RU.UTF-8"};
INSTANTIATE_TEST_SUITE_P(Locales, ConvertRtfToHtmlTest, testing::ValuesIn(kLocales), LocaleName);
INSTANTIATE_TEST_SUITE_P(Locales, RichTextToHtmlTest, testing::ValuesIn(kLocales), LocaleName);

// A minimal document around some rich text, Arial 10 points.
std::string Doc(const std::string& body)
{
    return "{\\rtf1\\ansi\\ansicpg1251{\\fonttbl{\\f0 "
           "Arial;}}{\\colortbl;\\red255\\green255\\blue0;\\red0\\green0\\blue255;}"
           "\\f0\\fs20 " +
           body + "}";
}

TEST_P(ConvertRtfToHtmlTest, PlainTextIsWrappedInTheFixedPitchFont)
{
    EXPECT_EQ(ConvertRtfToHtml("a\r\nb"), kCourier + "a b");
    EXPECT_EQ(ConvertRtfToHtml(""), kCourier);
    EXPECT_EQ(ConvertRtfToHtml("1 < 2 > 0 \"q\" & r"), kCourier + "1 &lt; 2 &gt; 0 &quot;q&quot; &amp; r");
    // The markup marker is the converter's own: one in the file is dropped, and the text
    // between two of them is still escaped.
    EXPECT_EQ(ConvertRtfToHtml("x\x01<b>\x01y"), kCourier + "x&lt;b&gt;y");
    EXPECT_EQ(ConvertRtfToHtml("\x01<img src=x onerror=alert(1)>\x01"),
              kCourier + "&lt;img src=x onerror=alert(1)&gt;");
    EXPECT_EQ(ConvertRtfToHtml("\x01www.a.ru\x01"), kCourier + "<a href=\"http://www.a.ru\">www.a.ru</a>");
    // Letter case counts in the rich-text signature.
    EXPECT_EQ(ConvertRtfToHtml("{\\RTF1 x}"), kCourier + "{\\RTF1 x}");
    EXPECT_EQ(ConvertRtfToHtml("{\\rt"), kCourier + "{\\rt");
}

TEST_P(ConvertRtfToHtmlTest, OneParagraphInArialTenPoints)
{
    // The letter starts with its text, not with an empty line.
    EXPECT_EQ(ConvertRtfToHtml(Fixture("hi-arial-auto.rtf")), kArial10 + "Hi</span>");
    // Explicit black (colour value 0) has no colour part.
    EXPECT_EQ(ConvertRtfToHtml(Fixture("hi-arial-black.rtf")), Span("font-family:Arial;font-size:10pt;") + "Hi</span>");
    EXPECT_EQ(ConvertRtfToHtml("{\\rtf1}"), "");
}

TEST_P(ConvertRtfToHtmlTest, StyleAttributesHoldBareDeclarations)
{
    for (const char* name :
         {"hi-arial-auto.rtf", "styles.rtf", "bullets-pn.rtf", "align.rtf", "list-then-centre.rtf"}) {
        const std::string html = ConvertRtfToHtml(Fixture(name));
        for (size_t at = html.find("style=\""); at != std::string::npos; at = html.find("style=\"", at + 1)) {
            const size_t end = html.find('"', at + 7);
            ASSERT_NE(end, std::string::npos) << name;
            const std::string value = html.substr(at + 7, end - at - 7);
            EXPECT_EQ(value.find_first_of("{}"), std::string::npos) << name << ": " << value;
            EXPECT_EQ(value.back(), ';') << name << ": " << value;
        }
    }
}

TEST_P(ConvertRtfToHtmlTest, StylesOpenNewSpans)
{
    const std::string base = "font-family:Arial;font-size:10pt;";
    EXPECT_EQ(ConvertRtfToHtml(Fixture("styles.rtf")),
              kArial10 + "plain </span>" + Span(base + "color:#000000;font-weight:bold;") + "bold</span>" + kArial10 +
                  " plain </span>" + Span(base + "color:#FF0000;font-style:italic;") + "red</span>" +
                  Span(base + "color:#0000FF;text-decoration:underline line-through;") + "blue</span>" +
                  Span("font-family:Times New Roman;font-size:12pt;color:#000000;") + " big</span>");
}

TEST_P(ConvertRtfToHtmlTest, BulletedLinesBecomeAList)
{
    // Every item opens its own span: a span left open across /li would end there in the browser,
    // and the next items would lose their font.
    EXPECT_EQ(ConvertRtfToHtml(Fixture("bullets-pn.rtf")), "<ul><li>" + kArial10 + "one</span></li><li>" + kArial10 +
                                                               "two</span></li><li>" + kArial10 + "three</span></ul>");
    // Word's lists: a line after the list gets /li and /ul and no br; numbered lines are a
    // numbered list of their own.
    EXPECT_EQ(ConvertRtfToHtml(Fixture("bullets-list.rtf")),
              kArial10 + "intro<br></span><ul><li>" + kArial10 + "one</span></li><li>" + kArial10 +
                  "two</span></li></ul><ol><li>" + kArial10 + "numbered</span></li></ol>" + kArial10 + "after</span>");
}

TEST_P(ConvertRtfToHtmlTest, AlignmentChangesOpenAndCloseDivisions)
{
    EXPECT_EQ(ConvertRtfToHtml(Fixture("align.rtf")),
              kArial10 + "first</span><div align=right>" + kArial10 + "right</span></div>" + kArial10 +
                  "second</span><div align=center>" + kArial10 + "centre</span></div>");
}

TEST_P(ConvertRtfToHtmlTest, ListsAndDivisionsNestProperly)
{
    const std::string bold = Span("font-family:Arial;font-size:10pt;color:#000000;font-weight:bold;");
    // A centred paragraph after a list: the list ends before the division opens, so the
    // paragraph is not part of the last item.
    EXPECT_EQ(ConvertRtfToHtml(Fixture("list-then-centre.rtf")),
              "<ul><li>" + kArial10 + "one</span></li><li>" + kArial10 + "t</span>" + bold +
                  "wo</span></li></ul><div align=center>" + kArial10 + "centre</span></div>");
    // A centred list: the list closes inside its division, before the division closes.
    EXPECT_EQ(ConvertRtfToHtml(Fixture("centred-list.rtf")),
              "<div align=center><ul><li>" + kArial10 + "one</span></li><li>" + kArial10 +
                  "two</span></li></ul></div>" + kArial10 + "left</span>");
}

TEST_P(ConvertRtfToHtmlTest, EmptyLinesGiveTheirBreak)
{
    EXPECT_EQ(ConvertRtfToHtml("{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 a\\par\\par b\\line c}"),
              kArial10 + "a<br><br>b<br>c</span>");
}

TEST_P(ConvertRtfToHtmlTest, AddressesBecomeLinks)
{
    EXPECT_EQ(ConvertRtfToHtml("see www.a.ru now"), kCourier + "see <a href=\"http://www.a.ru\">www.a.ru</a> now");
    EXPECT_EQ(ConvertRtfToHtml("{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 www.a.ru}"),
              kArial10 + "<a href=\"http://www.a.ru\">www.a.ru</a></span>");
    EXPECT_EQ(ConvertRtfToHtml("x&y http://h/?a=1&b=2"),
              kCourier + "x&amp;y <a href=\"http://h/?a=1&b=2\">http://h/?a=1&amp;b=2</a>");
}

TEST_P(ConvertRtfToHtmlTest, TablesKeepTheirRowsAndEachCellsAlignmentAndFont)
{
    struct Case {
        const char* fixture;
        std::string skeleton;
    };
    const std::string rows = "<table><tr><td>Город</td><td><div align=right>Число</div></td><td><div "
                             "align=center>Сумма</div></td></tr><tr><td>Москва</td><td><div align=right>120</div></"
                             "td><td><div align=center>1 500</div></td></tr></table>";
    const Case cases[] = {
        {"lo-table.rtf", rows + "<div>После</div>"},
        {"abiword-table.rtf", rows + "<div>После</div>"},
        // pandoc ends each cell's text with \par before \cell: a break at the end of the first cell's
        // text, which shows nothing; the empty paragraph after the table keeps its line.
        {"pandoc-table.rtf",
         "<table><tr><td>Город<br></td><td><div align=right>Число</div></td><td><div "
         "align=center>Сумма</div></td></tr><tr><td>Москва<br></td><td><div "
         "align=right>120</div></td><td><div align=center>1 500</div></td></tr></table><div><br></div>"},
        // A merged cell spans the columns it covers.
        {"lo-merged.rtf", "<table><tr><td>Бумага</td><td><div align=right>10</div></td><td><div align=right>3 "
                          "500</div></td></tr><tr><td colspan=2>Итого</td><td><div align=right>3 "
                          "500</div></td></tr></table><div><br></div>"},
        // A table in a cell stays in that cell; the row after it is the outer table's.
        {"lo-nested.rtf", "<table><tr><td>внешняя<table><tr><td>в1</td><td>в2</td></tr></table></td><td></td><td></"
                          "td></tr><tr><td>низ</td><td>конец</td></tr></table><div>после</div>"},
    };
    for (const auto& c : cases) {
        const std::string html = Html(c.fixture);
        EXPECT_EQ(Skeleton(html), c.skeleton) << c.fixture;
        // Every cell has its text in its own font.
        EXPECT_EQ(TextOutsideSpans(html).find_first_not_of(" "), std::string::npos) << c.fixture << ": " << html;
    }

    const std::string lo = Html("lo-table.rtf");
    EXPECT_NE(lo.find("<td style=\"width:43.55pt;border-top:1px solid #808080;border-right:1px solid #808080;"
                      "border-bottom:1px solid #808080;border-left:1px solid #808080;vertical-align:middle;\">"),
              std::string::npos);
    EXPECT_NE(lo.find("font-weight:bold;\">Сумма</span>"), std::string::npos);
    EXPECT_NE(lo.find("font-style:italic;\">1 500</span>"), std::string::npos);
    const std::string abiword = Html("abiword-table.rtf");
    EXPECT_NE(abiword.find(Span("font-family:Liberation Serif;font-size:12pt;") + "Москва</span>"), std::string::npos);
    // pandoc rules the header row off with a bottom border only.
    const std::string pandoc = Html("pandoc-table.rtf");
    EXPECT_NE(pandoc.find("<td style=\"width:144pt;border-bottom:1px solid #000000;vertical-align:top;\">"),
              std::string::npos);
    EXPECT_NE(pandoc.find("<td style=\"width:144pt;vertical-align:top;\">"), std::string::npos);
}

TEST_P(ConvertRtfToHtmlTest, CellsMergedDownAColumnSpanTheirRows)
{
    // Rows of two cells, the first cell's merge given: \\clvmgf starts a merge, \\clvmrg continues it.
    const auto row = [](const std::string& merge, const std::string& first, const std::string& second) {
        return "\\trowd" + merge + "\\cellx1000\\cellx2000\\pard\\intbl " + first + "\\cell " + second + "\\cell\\row";
    };
    struct Case {
        std::string rtf, skeleton;
    };
    const Case cases[] = {
        // As LibreOffice and AbiWord write a cell merged over three rows.
        {row("\\clvmgf", "a", "1") + row("\\clvmrg", "", "2") + row("\\clvmrg", "", "3") + row("", "b", "4"),
         "<table><tr><td rowspan=3>a</td><td>1</td></tr><tr><td>2</td></tr><tr><td>3</td></tr><tr><td>b</td><td>4</"
         "td></tr></table>"},
        // A cell below with text of its own keeps it, and ends the merge.
        {row("\\clvmgf", "a", "1") + row("\\clvmrg", "c", "2"),
         "<table><tr><td>a</td><td>1</td></tr><tr><td>c</td><td>2</td></tr></table>"},
        // A continuation without a first cell above it is a cell as any other.
        {row("\\clvmrg", "", "1"), "<table><tr><td></td><td>1</td></tr></table>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Skeleton(Cp1251ToUtf8(ConvertRtfToHtml(Doc(c.rtf)))), c.skeleton) << c.rtf;
}

TEST_P(ConvertRtfToHtmlTest, UnfinishedTablesCloseWhereTheirTextEnds)
{
    struct Case {
        std::string rtf, skeleton;
    };
    const Case cases[] = {
        // Text after the last cell mark is one more cell of the row.
        {Doc("\\trowd\\cellx1000\\cellx2000\\pard\\intbl a\\cell b\\row\\pard c\\par"),
         "<table><tr><td>a</td><td>b</td></tr></table>c"},
        // The document ends inside a row.
        {Doc("\\trowd\\cellx1000\\pard\\intbl a\\cell b"), "<table><tr><td>a</td><td>b</td></tr></table>"},
        // A row end without any cell ends nothing; the paragraph after it leaves the table.
        {Doc("\\trowd\\cellx1000\\pard\\intbl a\\cell\\row\\trowd\\row\\pard b"),
         "<table><tr><td>a</td></tr></table>b"},
        // Two paragraphs in one cell, a line break in the second.
        {Doc("\\trowd\\cellx1000\\pard\\intbl a\\par b\\line c\\cell\\row"),
         "<table><tr><td>a<br>b<br>c</td></tr></table>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Skeleton(Cp1251ToUtf8(ConvertRtfToHtml(c.rtf))), c.skeleton) << c.rtf;
}

TEST_P(ConvertRtfToHtmlTest, TabsLeaveAGap)
{
    ExpectFound({
        {"lo-tabs.rtf", "Имя:&emsp;Иван<br>Город:&emsp;Москва"},
        {"abiword-tabs.rtf", "Имя:&emsp;Иван"},
        // pandoc's list markers: the number or bullet, a tab, the item.
        {"pandoc-lists.rtf", "1.&emsp;первый"},
        {"pandoc-lists.rtf", "•&emsp;точка"},
    });
}

TEST_P(ConvertRtfToHtmlTest, ListsKeepTheirNumbersAndNestedLevels)
{
    const std::string numbered = "<ol><li>первый</li><li>второй<ol><li>вложенный</li><li>ещё</li></ol></li><li>"
                                 "третий</li></ol>";
    EXPECT_EQ(Skeleton(Html("lo-lists.rtf")),
              numbered + "<ul><li>точка</li><li>точка два<ul><li>глубже</ul></li></ul>");
    // AbiWord's list texts hold no numbers: the list numbers its items itself.
    EXPECT_EQ(Skeleton(Html("abiword-lists.rtf")),
              numbered + "<ul><li>точка</li><li>точка два<ul><li>глубже</li></ul></li></ul><br><br>");
    // pandoc writes the numbers as text; the nested item sits one indent deeper.
    const std::string pandoc = Html("pandoc-lists.rtf");
    EXPECT_EQ(Skeleton(pandoc), "<div>1.&emsp;первый</div><div>2.&emsp;второй</div><div>1.&emsp;вложенный</div><div>3."
                                "&emsp;третий</div><div>•&emsp;точка</div><div>–&emsp;глубже</div>");
    EXPECT_NE(pandoc.find("<div style=\"margin-left:18pt;text-indent:-18pt;\">"), std::string::npos);
    EXPECT_NE(pandoc.find("<div style=\"margin-bottom:9pt;margin-left:36pt;text-indent:-18pt;\">"), std::string::npos);

    const std::string table =
        "{\\*\\listtable{\\list{\\listlevel\\levelnfc4\\levelstartat3}{\\listlevel\\levelnfc2}"
        "\\listid7}{\\list{\\listlevel\\levelnfc0}\\listid8}}{\\*\\listoverridetable{\\listoverride"
        "\\listid7\\ls1}{\\listoverride\\listid8\\ls2}}";
    struct Case {
        std::string rtf, skeleton;
    };
    const Case cases[] = {
        // The format and first number of a level from the list table.
        {table + "\\pard\\ls1 a\\par\\pard\\ls1\\ilvl1 b\\par",
         "<ol type=a start=3><li>a<ol type=i><li>b</ol></li></ol>"},
        // A list resumed after a paragraph starts at the number its list text shows.
        {table + "{\\listtext 1.\\tab}\\pard\\ls2 a\\par\\pard x\\par{\\listtext 2.\\tab}\\pard\\ls2 b\\par",
         "<ol><li>a</li></ol>x<br><ol start=2><li>b</ol>"},
        // Another list at the same level is a list of its own.
        {table + "\\pard\\ls1 a\\par\\pard\\ls2 b\\par", "<ol type=a start=3><li>a</li></ol><ol><li>b</ol>"},
        // The older numbering: its level, format and first number.
        {"{\\*\\pn\\pnlvlbody\\pnlcrm\\pnstart2}a\\par{\\*\\pn\\pnlvl2\\pndec}b\\par",
         "<ol type=i start=2><li>a<ol><li>b</ol></li></ol>"},
        // A level the document skips gets a list without an item of its own.
        {table + "\\pard\\ls2 a\\par\\pard\\ls2\\ilvl2 b\\par", "<ol><li>a<ol><ol><li>b</ol></li></ol></li></ol>"},
        // A line break inside an item stays in that item.
        {table + "\\pard\\ls2 a\\line b\\par\\pard c", "<ol><li>a<br>b</li></ol>c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Skeleton(Cp1251ToUtf8(ConvertRtfToHtml(Doc(c.rtf)))), c.skeleton) << c.rtf;

    // A number of several levels keeps the numbers above it, as LibreOffice's list text gives it;
    // a number of one level, or a list text of other signs, shows the level's own.
    const std::string levels = table + "{\\listtext 1.\\tab}\\pard\\ls2 a\\par{\\listtext 1.2.\\tab}\\pard\\ls2\\ilvl1 "
                                       "b\\par{\\listtext II.3\\tab}\\pard\\ls2\\ilvl1 c\\par{\\listtext "
                                       "1)-4\\tab}\\pard\\ls2\\ilvl1 d\\par";
    EXPECT_EQ(
        WithoutSpans(Cp1251ToUtf8(ConvertRtfToHtml(Doc(levels)))),
        "<ol><li>a<ol start=2><li style=\"list-style-type:'1.2. ';\">b</li><li style=\"list-style-type:'II.3 ';\">c</"
        "li><li>d</ol></li></ol>");
}

TEST_P(ConvertRtfToHtmlTest, HyperlinkFieldsLinkTheirResultText)
{
    for (const char* fixture : {"lo-link.rtf", "pandoc-link.rtf", "abiword-link.rtf"}) {
        const std::string html = Html(fixture);
        EXPECT_NE(html.find("<a href=\"https://example.org/news\"><span"), std::string::npos) << fixture;
        EXPECT_NE(html.find(">новости</span></a>"), std::string::npos) << fixture;
        // The bare address leaves the sentence's full stop outside its link.
        EXPECT_NE(html.find(" и <a href=\"https://example.org/news\">https://example.org/news</a>. конец"),
                  std::string::npos)
            << fixture;
    }
    struct Case {
        std::string rtf, html;
    };
    const Case cases[] = {
        {"{\\field{\\*\\fldinst HYPERLINK \\\\l \"part\"}{\\fldrslt here}}",
         "<a href=\"#part\">" + kArial10 + "here</span></a>"},
        {"{\\field{\\*\\fldinst HYPERLINK \"http://a.ru/\" \\\\o \"tip\" \\\\l \"x\"}{\\fldrslt a}}",
         "<a href=\"http://a.ru/#x\">" + kArial10 + "a</span></a>"},
        // A result that is an address itself is linked once.
        {"{\\field{\\*\\fldinst{HYPERLINK \"https://a.ru/x\"}}{\\fldrslt{https://a.ru/x}}}",
         "<a href=\"https://a.ru/x\">" + kArial10 + "https://a.ru/x</span></a>"},
        // Other fields show their result without a link.
        {"p{\\field{\\*\\fldinst PAGE}{\\fldrslt 7}}", kArial10 + "p7</span>"},
        // The target cannot leave its attribute.
        {"{\\field{\\*\\fldinst HYPERLINK x\"><b>}{\\fldrslt y}}",
         "<a href=\"x&quot;&gt;&lt;b&gt;\">" + kArial10 + "y</span></a>"},
        // A link ends with its result; the text after it has its own span again.
        {"{\\field{\\*\\fldinst HYPERLINK \"u\"}{\\fldrslt a}}b",
         "<a href=\"u\">" + kArial10 + "a</span></a>" + kArial10 + "b</span>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConvertRtfToHtml(Doc(c.rtf)), c.html) << c.rtf;
}

TEST_P(ConvertRtfToHtmlTest, BackgroundsRaisedTextAndCapitalsAreCss)
{
    const std::string lo = Html("lo-chars.rtf");
    const std::string loBase = "font-family:Liberation Serif;font-size:12pt;color:#000000;";
    EXPECT_NE(lo.find(Span(loBase + "background-color:#FFFF00;") + "жёлтый фон</span>"), std::string::npos);
    EXPECT_NE(lo.find(Span(loBase + "vertical-align:-1pt;") + "2</span>"), std::string::npos); // \dn2
    EXPECT_NE(lo.find(Span(loBase + "vertical-align:4pt;") + "2</span>"), std::string::npos);  // \up8
    const std::string abiword = Html("abiword-chars.rtf");
    EXPECT_NE(abiword.find(Span("font-family:Liberation Serif;font-size:12pt;background-color:#FFFF00;") + "жёлтый"),
              std::string::npos);
    for (const std::string& html : {abiword, Html("pandoc-chars.rtf")}) {
        EXPECT_NE(html.find("font-size:8pt;"), std::string::npos);
        EXPECT_NE(html.find("vertical-align:sub;\">2</span>"), std::string::npos);
        EXPECT_NE(html.find("vertical-align:super;\">2</span>"), std::string::npos);
    }

    struct Case {
        std::string rtf, style;
    };
    const Case cases[] = {
        {"{\\highlight1 x}", "background-color:#FFFF00;"},
        {"{\\cb2\\chcbpat2\\highlight1 x}", "background-color:#FFFF00;"}, // highlight shows over shading
        {"{\\cb1\\chcbpat2 x}", "background-color:#0000FF;"},             // shading over background
        {"{\\cb2 x}", "background-color:#0000FF;"},
        {"{\\highlight0\\chcbpat0 x}", ""},
        {"{\\super\\nosupersub x}", ""},
        {"{\\up x}", "vertical-align:3pt;"}, // six half-points by default
        {"{\\dn3 x}", "vertical-align:-1.5pt;"},
        {"{\\fs24\\super x}", "vertical-align:super;"},
        // Capitals and spaced letters as LibreOffice writes them; the text stays as typed.
        {"{\\caps x}", "text-transform:uppercase;"},
        {"{\\scaps x}", "font-variant:small-caps;"},
        {"{\\caps\\caps0 x}", ""},
        {"{\\expnd11\\expndtw57 x}", "letter-spacing:2.85pt;"},
        {"{\\expnd-4 x}", "letter-spacing:-1pt;"},
    };
    for (const auto& c : cases) {
        const std::string size = c.rtf.find("fs24") != std::string::npos ? "8pt;" : "10pt;";
        EXPECT_EQ(ConvertRtfToHtml(Doc(c.rtf)),
                  Span("font-family:Arial;font-size:" + size + "color:#000000;" + c.style) + "x</span>")
            << c.rtf;
    }
}

TEST_P(ConvertRtfToHtmlTest, APageColourShownByTheDocumentIsTheBodysBackground)
{
    // LibreOffice's page colour and Word's page background: a shape behind the text whose fill
    // is the colour (blue, green, red from the highest byte), shown when \viewbksp1 says so.
    const std::string body = "<body style=\"background-color:#FFF4D6;\">";
    const std::string lo = Html("lo-page-colour.rtf");
    EXPECT_EQ(lo.substr(0, body.size()), body) << lo;
    EXPECT_NE(lo.find("кремовой</span>"), std::string::npos) << lo;
    const std::string word = Html("word-page-colour.rtf");
    EXPECT_EQ(word, body + kArial10 + "Page colour</span>");

    const std::string shape = "{\\*\\background{\\shp{\\*\\shpinst{\\sp{\\sn fillColor}{\\sv 14087423}}";
    struct Case {
        std::string rtf;
        const char* colour; // of the body; null for none
    };
    const Case cases[] = {
        {"\\viewbksp1" + shape + "}}}x", "#FFF4D6"},
        {shape + "}}}\\viewbksp1 x", "#FFF4D6"}, // the words in either order
        {"\\viewbksp1{\\*\\background{\\shp{\\*\\shpinst{\\sp{\\sn fillColor}{\\sv 255}}}}}x", "#FF0000"},
        {"\\viewbksp1{\\*\\background{\\shp{\\*\\shpinst{\\sp{\\sn fillColor}{\\sv 0}}}}}x", "#000000"},
        // A background the document does not show, or none at all: the page stays white.
        {shape + "}}}x", nullptr},
        {"\\viewbksp0" + shape + "}}}x", nullptr},
        {"\\viewbksp1 x", nullptr},
        {"\\viewbksp1{\\*\\background{\\shp{\\*\\shpinst{\\sp{\\sn shapeType}{\\sv 1}}}}}x", nullptr},
        // Fills that are not one plain colour, and colours of the word processor's scheme.
        {"\\viewbksp1" + shape + "{\\sp{\\sn fFilled}{\\sv 0}}}}}x", nullptr},
        {"\\viewbksp1" + shape + "{\\sp{\\sn fillType}{\\sv 7}}}}}x", nullptr},
        {"\\viewbksp1{\\*\\background{\\shp{\\*\\shpinst{\\sp{\\sn fillColor}{\\sv 134217728}}}}}x", nullptr},
        {"\\viewbksp1{\\*\\background{\\shp{\\*\\shpinst{\\sp{\\sn fillColor}{\\sv red}}}}}x", nullptr},
        // A shape in the text is no page background.
        {"\\viewbksp1{\\shp{\\*\\shpinst{\\sp{\\sn fillColor}{\\sv 14087423}}}}x", nullptr},
    };
    for (const Case& c : cases) {
        const std::string html = ConvertRtfToHtml(Doc(c.rtf));
        const std::string expected =
            c.colour ? "<body style=\"background-color:" + std::string(c.colour) + ";\">" : std::string();
        EXPECT_EQ(html, expected + kArial10 + "x</span>") << c.rtf;
    }

    // The background's own text and pictures are not the document's.
    const std::string picture =
        "{\\sp{\\sn pib}{\\sv{\\pict\\pngblip 89504e47}}}{\\sp{\\sn fillBlip}{\\sv{\\pict\\pngblip "
        "89504e47}}}";
    EXPECT_EQ(ConvertRtfToHtml(Doc("\\viewbksp1" + shape + picture + "{\\shprslt text}}}}x")),
              body + kArial10 + "x</span>");
}

TEST_P(ConvertRtfToHtmlTest, ParagraphsKeepJustificationSpacingAndIndents)
{
    ExpectFound({
        // Both set their lines 1.15 apart, as a multiple of single spacing.
        {"lo-para.rtf", "<div style=\"text-align:justify;margin-bottom:7pt;line-height:1.32;\">"},
        {"lo-para.rtf",
         "<div style=\"margin-top:12pt;margin-bottom:18pt;line-height:1.32;margin-left:36pt;text-indent:18pt;\">"},
        {"abiword-para.rtf", "<div style=\"text-align:justify;margin-bottom:6.95pt;line-height:1.32;\">"},
        {"abiword-para.rtf", "<div style=\"margin-top:11.95pt;margin-bottom:18pt;line-height:1.32;margin-left:36pt;"
                             "text-indent:18pt;\">"},
        {"pandoc-chars.rtf", "<div style=\"margin-bottom:9pt;margin-left:36pt;\">"}, // the block quote
    });

    struct RtfCase {
        std::string rtf, skeleton;
    };
    const RtfCase rtfCases[] = {
        // Justified paragraphs without spacing share a division, as right-aligned ones do.
        {"\\qj a\\par b\\par\\pard c", "<div style=\"text-align:justify;\">a<br>b</div>c"},
        // A paragraph with spacing has its own division, its alignment in the style.
        {"\\qr\\sb240 a\\par b",
         "<div style=\"text-align:right;margin-top:12pt;\">a</div><div style=\"text-align:right;"
         "margin-top:12pt;\">b</div>"},
        // An empty paragraph with spacing keeps its line.
        {"\\sa100 a\\par\\par b",
         "<div style=\"margin-bottom:5pt;\">a</div><div style=\"margin-bottom:5pt;\"><br></div><div "
         "style=\"margin-bottom:5pt;\">b</div>"},
        {"\\li-100\\fi1 a", "<div style=\"margin-left:-5pt;text-indent:0.05pt;\">a</div>"},
        {"\\ri1134 a", "<div style=\"margin-right:56.7pt;\">a</div>"},
        // Line spacing: one and a half lines, exactly 16 points; an at-least distance and single
        // spacing leave the lines as the font makes them.
        {"\\sl360\\slmult1 a", "<div style=\"line-height:1.72;\">a</div>"},
        {"\\sl-320\\slmult0 a", "<div style=\"line-height:16pt;\">a</div>"},
        {"\\sl320\\slmult0 a\\par\\pard\\sl240\\slmult1 b", "a<br>b"},
        // A paragraph's own borders and shading, as LibreOffice frames a heading; a page's border
        // is no paragraph's.
        {"\\box\\brdrs\\brdrw10\\brdrcf2\\cbpat1 a",
         "<div style=\"border-top:1px solid #0000FF;border-right:1px solid #0000FF;border-bottom:1px solid #0000FF;"
         "border-left:1px solid #0000FF;background-color:#FFFF00;\">a</div>"},
        {"\\brdrb\\brdrs a", "<div style=\"border-bottom:1px solid #000000;\">a</div>"},
        {"\\brdrb\\brdrs\\pgbrdrt\\brdrdb\\brdrcf2 a", "<div style=\"border-bottom:1px solid #000000;\">a</div>"},
        {"\\brdrl\\brdrnone a", "a"},
        // Every blank of a run shows, as in the editor of rich text.
        {"a  b\\par   c", "a &nbsp;b<br>&nbsp;&nbsp;c"},
        // List items take the spacing; the list does the indenting.
        {"{\\*\\pn\\pnlvlblt}\\li720\\fi-360\\sa60 a", "<ul><li style=\"margin-bottom:3pt;\">a</ul>"},
    };
    for (const auto& c : rtfCases)
        EXPECT_EQ(WithoutSpans(Cp1251ToUtf8(ConvertRtfToHtml(Doc(c.rtf)))), c.skeleton) << c.rtf;
}

TEST_P(ConvertRtfToHtmlTest, FootnotesFollowTheTextWithTheirNumbers)
{
    struct Case {
        std::string rtf, skeleton;
    };
    const Case cases[] = {
        // As pandoc writes a note: the number raised in the text, the note's paragraphs after the
        // document's, each starting with its number.
        {"a{\\super\\chftn}{\\*\\footnote\\chftn\\~\\plain\\pard {\\pard \\f0 n\\par}} b\\par c",
         "a1 b<br>c<br>1\u00A0n"},
        // As a word processor writes two, the second with a paragraph left open; a note in a note
        // has no place.
        {"a{\\super\\chftn}{\\footnote\\pard\\plain{\\super\\chftn} n\\par}b{\\super\\chftn}{\\footnote\\pard\\plain{"
         "\\super\\chftn} m{\\footnote x}}\\par",
         "a1b2<br>1 n<br>2 m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WithoutSpans(Cp1251ToUtf8(ConvertRtfToHtml(Doc(c.rtf)))), c.skeleton) << c.rtf;
    const std::string raised = ConvertRtfToHtml(Doc(cases[0].rtf));
    EXPECT_NE(raised.find("vertical-align:super;\">1</span>"), std::string::npos) << raised;
}

TEST_P(ConvertRtfToHtmlTest, PicturesBecomeDataUrisWithTheirSize)
{
    const std::string png =
        "data:image/"
        "png;base64,"
        "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAGCAIAAABxZ0isAAAAEklEQVR4nGP4z8CAFWEXpZMEADMoL9HswQX5AAAAAElFTkSuQmCC";
    struct Case {
        const char* fixture;
        std::vector<std::string> images;
    };
    const Case cases[] = {
        // The \nonshppict copy of each picture is not shown twice.
        {"lo-picture.rtf", {"<img src=\"" + png + "\" width=32 height=24>", "<img src=\"data:image/jpeg;base64,/9j/"}},
        {"abiword-picture.rtf", {"<img src=\"" + png + "\" width=42 height=32>", "\" width=21 height=16>"}},
        {"pandoc-chars.rtf", {"<img src=\"" + png + "\" width=11 height=8>"}},
        // A floating picture stands where it is anchored.
        {"lo-float.rtf", {"color:#000000;\"><img src=\"" + png + "\" width=32 height=24>Текст"}},
    };
    for (const auto& c : cases) {
        const std::string html = Html(c.fixture);
        std::size_t count = 0;
        for (std::size_t at = html.find("<img "); at != std::string::npos; at = html.find("<img ", at + 1))
            ++count;
        EXPECT_EQ(count, c.images.size()) << c.fixture;
        for (const std::string& image : c.images)
            EXPECT_NE(html.find(image), std::string::npos) << c.fixture << ": " << image;
    }

    struct RtfCase {
        std::string rtf, html;
    };
    const RtfCase rtfCases[] = {
        {"{\\pict\\pngblip\\picw2\\pich1 \\bin3 abc}", "<img src=\"data:image/png;base64,YWJj\" width=2 height=1>"},
        {"{\\pict\\jpegblip\\picwgoal300\\pichgoal150\\picscalex50 616263}",
         "<img src=\"data:image/jpeg;base64,YWJj\" width=10 height=10>"},
        {"{\\pict\\wmetafile8\\picw2\\pich1 616263}", ""}, // metafiles are left out
        {"{\\pict\\pngblip\\picw2\\pich1 }", ""},          // no data, no picture
        {"{\\*\\shppict{\\pict\\pngblip 6162 63}}{\\nonshppict{\\pict\\pngblip 78}}",
         "<img src=\"data:image/png;base64,YWJj\">"},
        // A shape's picture once, not again from the result kept for old readers; no other
        // property of the shape shows.
        {"{\\shp{\\*\\shpinst{\\sp{\\sn shapeType}{\\sv 75}}{\\sp{\\sn pib}{\\sv{\\pict\\pngblip 616263}}}}"
         "{\\shprslt{\\*\\shppict{\\pict\\pngblip 78}}}}",
         "<img src=\"data:image/png;base64,YWJj\">"},
        {"{\\shp{\\*\\shpinst{\\sp{\\sn fillBlip}{\\sv{\\pict\\pngblip 78}}}}}", ""},
    };
    for (const auto& c : rtfCases) {
        const std::string html = ConvertRtfToHtml(Doc("x" + c.rtf));
        EXPECT_EQ(html, kArial10 + "x" + c.html + "</span>") << c.rtf;
    }
}

TEST_P(ConvertRtfToHtmlTest, CharactersOutsideCp1251BecomeReferences)
{
    for (const char* fixture : {"lo-chars.rtf", "pandoc-chars.rtf", "abiword-chars.rtf"})
        EXPECT_NE(Html(fixture).find("&#8594; &#10003; &#8381; € &#945;"), std::string::npos) << fixture;
    EXPECT_NE(Html("lo-chars.rtf").find("&#945; &#128512;"), std::string::npos); // a surrogate pair
    struct Case {
        std::string rtf, text;
    };
    const Case cases[] = {
        {"{\\fonttbl{\\f1\\fcharset0 Times;}}\\f1 \\'e9\\'80", "&#233;\x88"}, // cp1252 e acute, euro
        {"\\u55357? x", "? x"},                                               // half a pair has no code point
        {"a?b\\u63?", "a?b?"},
        {"\\u8594?<", "&#8594;&lt;"},
    };
    for (const auto& c : cases) {
        const std::string html = ConvertRtfToHtml(Doc(c.rtf));
        const std::size_t open = html.find('>') + 1;
        EXPECT_EQ(html.substr(open, html.rfind("</span>") - open), c.text) << c.rtf;
    }
}

TEST(MarkLinks, FindsTheFourPrefixesInAnyCaseAndEndsAtTheSeparators)
{
    const auto link = [](const std::string& href, const std::string& text) {
        return "\x01<a href=\"" + href + "\">\x01" + text + "\x01</a>\x01";
    };
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"www.a.ru", link("http://www.a.ru", "www.a.ru")},
        {"http://a.ru/x", link("http://a.ru/x", "http://a.ru/x")},
        {"https://a.ru", link("https://a.ru", "https://a.ru")},
        {"ftp://a.ru", link("ftp://a.ru", "ftp://a.ru")},
        {"HTTP://A.RU", link("HTTP://A.RU", "HTTP://A.RU")},
        {"WWW.A.RU", link("http://WWW.A.RU", "WWW.A.RU")},
        {"www.a.ru/x://y", link("www.a.ru/x://y", "www.a.ru/x://y")}, // "://" anywhere: no prefix
        {"(www.a.ru) x", std::string("(") + link("http://www.a.ru", "www.a.ru") + ") x"},
        // Punctuation that ends the sentence is not part of the address.
        {"https://example.org/news.", link("https://example.org/news", "https://example.org/news") + "."},
        {"www.a.ru, www.b.ru; x",
         link("http://www.a.ru", "www.a.ru") + ", " + link("http://www.b.ru", "www.b.ru") + "; x"},
        {"www.a.ru/?q=1!?", link("http://www.a.ru/?q=1", "www.a.ru/?q=1") + "!?"},
        {"\xABwww.a.ru\xBB.", std::string("\xAB").append(link("http://www.a.ru", "www.a.ru")).append("\xBB.")},
        {"www.a.ru/x_(y)) z", link("http://www.a.ru/x_(y)", "www.a.ru/x_(y)") + ") z"},
        {"www.a.ru/a.b", link("http://www.a.ru/a.b", "www.a.ru/a.b")},
        {"a www.b\r\nc", std::string("a ") + link("http://www.b", "www.b") + "\r\nc"},
        {"www.b<i>", link("http://www.b", "www.b") + "<i>"},
        {"www.b>", link("http://www.b", "www.b") + ">"},
        {"www.b\x01<br>\x01", link("http://www.b", "www.b") + "\x01<br>\x01"},
        {"www.b\tc", link("http://www.b\tc", "www.b\tc")},
        {"\x01<a title=www.x>\x01", "\x01<a title=www.x>\x01"}, // markup is left alone
        {"wwwx http:/ ftp:", "wwwx http:/ ftp:"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarkLinks(c.in), c.out) << c.in;
}

TEST(MarkLinks, DoubleQuoteCannotLeaveTheLinkTarget)
{
    EXPECT_EQ(ConvertRtfToHtml("www.a\"onclick=\"x"),
              kCourier + "<a href=\"http://www.a&quot;onclick=&quot;x\">www.a&quot;onclick=&quot;x</a>");
}

TEST_P(RichTextToHtmlTest, FontNamesCannotBreakOutOfTheSpanTag)
{
    const std::string html = ConvertRtfToHtml("{\\rtf1{\\fonttbl{\\f0 Ev\\'01il\"><b>;}}\\f0\\fs20 x}");
    EXPECT_EQ(html, Span("font-family:Evil&quot;&gt;&lt;b&gt;;font-size:10pt;color:#000000;") + "x</span>");
}

TEST_P(RichTextToHtmlTest, TagsAreMarkedAndControlCharactersDropped)
{
    const std::string m(1, MarkupMarker);
    EXPECT_EQ(RichTextToHtml("{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 a\\tab b}"),
              m + kArial10 + m + "a" + m + "&emsp;" + m + "b" + m + "</span>" + m);
    // A control character with other attributes (the bold line break) closes the span without
    // opening one; the text after it, in the stored attributes, still gets its span back.
    EXPECT_EQ(ConvertRtfToHtml("{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 a{\\b\\line}b}"),
              kArial10 + "a</span><br>" + kArial10 + "b</span>");
}

TEST(HtmlChar, SixKeyedCharacters)
{
    EXPECT_EQ(HtmlChar('<'), "&lt;");
    EXPECT_EQ(HtmlChar('>'), "&gt;");
    EXPECT_EQ(HtmlChar('"'), "&quot;");
    EXPECT_EQ(HtmlChar('&'), "&amp;");
    EXPECT_EQ(HtmlChar('\r'), " ");
    EXPECT_EQ(HtmlChar('\n'), "");
    EXPECT_EQ(HtmlChar('\xC9'), "\xC9");
    EXPECT_EQ(HtmlChar('\t'), "\t");
}

TEST(ColorToHtml, RedIsTheLowestByteAndSystemColoursAreResolved)
{
    EXPECT_EQ(ColorToHtml(255), "#FF0000");
    EXPECT_EQ(ColorToHtml(0), "#000000");
    EXPECT_EQ(ColorToHtml(0x0A0B0C), "#0C0B0A");
    EXPECT_EQ(ColorToHtml(static_cast<std::int32_t>(0x80000008u)), "#000000");
}

TEST(IsRtfText, ExactSignature)
{
    EXPECT_TRUE(IsRtfText("{\\rtf"));
    EXPECT_TRUE(IsRtfText("{\\rtf1\\ansi"));
    EXPECT_FALSE(IsRtfText("{\\rtF1"));
    EXPECT_FALSE(IsRtfText(" {\\rtf1"));
    EXPECT_FALSE(IsRtfText("{\\rt"));
    EXPECT_FALSE(IsRtfText(""));
}

} // namespace
