#include "Rtf2Html.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fstream>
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

TEST(ConvertRtfToHtml, PlainTextIsWrappedInTheFixedPitchFont)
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

TEST(ConvertRtfToHtml, OneParagraphInArialTenPoints)
{
    // The letter starts with its text, not with an empty line.
    EXPECT_EQ(ConvertRtfToHtml(Fixture("hi-arial-auto.rtf")), kArial10 + "Hi</span>");
    // Explicit black (colour value 0) has no colour part.
    EXPECT_EQ(ConvertRtfToHtml(Fixture("hi-arial-black.rtf")), Span("font-family:Arial;font-size:10pt;") + "Hi</span>");
    EXPECT_EQ(ConvertRtfToHtml("{\\rtf1}"), "");
}

TEST(ConvertRtfToHtml, StyleAttributesHoldBareDeclarations)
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

TEST(ConvertRtfToHtml, StylesOpenNewSpans)
{
    const std::string base = "font-family:Arial;font-size:10pt;";
    EXPECT_EQ(ConvertRtfToHtml(Fixture("styles.rtf")),
              kArial10 + "plain </span>" + Span(base + "color:#000000;font-weight:bold;") + "bold</span>" + kArial10 +
                  " plain </span>" + Span(base + "color:#FF0000;font-style:italic;") + "red</span>" +
                  Span(base + "color:#0000FF;text-decoration:underline;text-decoration:line-through;") + "blue</span>" +
                  Span("font-family:Times New Roman;font-size:12pt;color:#000000;") + " big</span>");
}

TEST(ConvertRtfToHtml, BulletedLinesBecomeAList)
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

TEST(ConvertRtfToHtml, AlignmentChangesOpenAndCloseDivisions)
{
    EXPECT_EQ(ConvertRtfToHtml(Fixture("align.rtf")),
              kArial10 + "first</span><div align=right>" + kArial10 + "right</span></div>" + kArial10 +
                  "second</span><div align=center>" + kArial10 + "centre</span></div>");
}

TEST(ConvertRtfToHtml, ListsAndDivisionsNestProperly)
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

TEST(ConvertRtfToHtml, EmptyLinesGiveTheirBreak)
{
    EXPECT_EQ(ConvertRtfToHtml("{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 a\\par\\par b\\line c}"),
              kArial10 + "a<br><br>b<br>c</span>");
}

TEST(ConvertRtfToHtml, AddressesBecomeLinks)
{
    EXPECT_EQ(ConvertRtfToHtml("see www.a.ru now"), kCourier + "see <a href=\"http://www.a.ru\">www.a.ru</a> now");
    EXPECT_EQ(ConvertRtfToHtml("{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 www.a.ru}"),
              kArial10 + "<a href=\"http://www.a.ru\">www.a.ru</a></span>");
    EXPECT_EQ(ConvertRtfToHtml("x&y http://h/?a=1&b=2"),
              kCourier + "x&amp;y <a href=\"http://h/?a=1&b=2\">http://h/?a=1&amp;b=2</a>");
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

TEST(RichTextToHtml, FontNamesCannotBreakOutOfTheSpanTag)
{
    const std::string html = ConvertRtfToHtml("{\\rtf1{\\fonttbl{\\f0 Ev\\'01il\"><b>;}}\\f0\\fs20 x}");
    EXPECT_EQ(html, Span("font-family:Evil&quot;&gt;&lt;b&gt;;font-size:10pt;color:#000000;") + "x</span>");
}

TEST(RichTextToHtml, TagsAreMarkedAndControlCharactersDropped)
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
