// The form in which the editor shows a web archive: a part that the page names both as a
// stylesheet and otherwise is shown under a location of its own for the stylesheet, and a
// stylesheet link that names no stylesheet is left out; every other archive of the web shows as
// it is.
#include "ShownArchive.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "HtmlScan.h"
#include "MhtArchive.h"
#include "TestFiles.h"
#include "coders/KvCoderMIME.h"

namespace {

std::string Fixture(const std::string& name)
{
    return kvtest::ReadFileBytes(std::string(KV_TEST_DATA_DIR) + "/letters/" + name);
}

const std::string kGif = Fixture("gold-2x3.gif");
const std::string kCss = "p { color: rgb(200, 0, 0) }\r\n";

struct Part {
    std::string type, location, bytes;
};

// An archive of the page (first) and the parts, pictures in Base64.
std::string Archive(const std::string& pageLocation, const std::string& page, const std::vector<Part>& parts)
{
    std::string a = "MIME-Version: 1.0\r\nContent-Type: multipart/related; type=\"text/html\"; boundary=\"b\"\r\n\r\n"
                    "--b\r\nContent-Type: text/html\r\nContent-Location: " +
                    pageLocation + "\r\n\r\n" + page + "\r\n";
    for (const Part& p : parts) {
        const bool text = p.type.rfind("text/", 0) == 0;
        a += "--b\r\nContent-Type: " + p.type + "\r\nContent-Location: " + p.location +
             (text ? "\r\n\r\n" + p.bytes
                   : "\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                         NewComponent<TKvEncoderMIME>()->EncodeText(p.bytes) + "\r\n");
    }
    return a + "--b--\r\n";
}

// The text of the page's stylesheet link's address in the shown form, or "" without one.
std::string SheetHref(const std::string& page)
{
    std::string lower = page;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t link = lower.find("<link");
    if (link == std::string::npos)
        return {};
    const size_t href = lower.find("href=\"", link);
    return page.substr(href + 6, page.find('"', href + 6) - href - 6);
}

// An attribute's text as the URL it says.
std::string Unescaped(const std::string& said)
{
    std::string value;
    for (size_t i = 0; i < said.size(); ++i) {
        value += said[i];
        if (said.compare(i, 5, "&amp;") == 0)
            i += 4;
    }
    return value;
}

TEST(ShownArchive, AStylesheetNamedAlsoOtherwiseStandsAtALocationOfItsOwn)
{
    const std::string host(TMhtArchive::kShownHost);
    struct Case {
        const char* what;
        std::string pageLocation, page;
        Part part;
        // The page's part as it is shown, with @HREF@ for where its link leads.
        std::string shownPage;
    };
    const std::string web = "http://example.invalid/";
    const Case cases[] = {
        {"a stylesheet that an <img> names too, relatively",
         web + "page.html",
         "<p>Text</p><img src=\"p.css\"><link rel=\"stylesheet\" href=\"p.css\">",
         {"text/css", web + "p.css", kCss},
         "<p>Text</p><img src=\"p.css\"><link rel=\"stylesheet\" href=\"@HREF@\">"},
        {"named absolutely, the link first, in the head, its attributes unquoted and in capitals",
         web + "a/page.html",
         "<HEAD><LINK REL=Stylesheet HREF=http://example.invalid/css/p.css></HEAD><img src=\"../css/p.css\">",
         {"text/css", web + "css/p.css", kCss},
         "<HEAD><LINK REL=Stylesheet HREF=\"@HREF@\"></HEAD><img src=\"../css/p.css\">"},
        {"a stylesheet that another stylesheet's url() names",
         web + "page.html",
         "<link rel=\"alternate stylesheet\" href=\"./p.css?v=1\"><div style=\"background: url(p.css?v=1)\"></div>",
         {"text/css", web + "p.css?v=1", kCss},
         "<link rel=\"alternate stylesheet\" href=\"@HREF@\"><div style=\"background: url(p.css?v=1)\"></div>"},
        {"a page saved from the disk, its stylesheet under a base",
         "file:///home/u/page.html",
         "<base href=\"file:///home/u/page_files/\"><link rel=\"stylesheet\" href=\"p.css\"><img src=\"p.css\">",
         {"text/css", "file:///home/u/page_files/p.css", kCss},
         "<base href=\"file:///home/u/page_files/\"><link rel=\"stylesheet\" href=\"@HREF@\"><img src=\"p.css\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto shown = TMhtArchive::FromBytes(ShownArchive(*TMhtArchive::FromBytes(
            Archive(c.pageLocation, c.page, {{"image/gif", web + "other.gif", kGif}, c.part}))));
        ASSERT_EQ(shown->Parts().size(), 4u);
        const std::string& page = *shown->Parts()[0].bytes;
        const std::string said = SheetHref(page);
        const std::string href = Unescaped(said);
        std::string expected = c.shownPage;
        expected.replace(expected.find("@HREF@"), 6, said);
        EXPECT_EQ(page, expected + "\r\n");
        // The page's other mention still finds the part where it stood; the link, its copy.
        const TMhtArchive::TPart* sheet = shown->Find(href);
        ASSERT_NE(sheet, nullptr) << href;
        EXPECT_EQ(*sheet->bytes, kCss);
        EXPECT_EQ(sheet->contentType, "text/css");
        EXPECT_NE(sheet, &shown->Parts()[2]);
        const std::string location = shown->Parts()[2].location;
        EXPECT_EQ(href.substr(0, location.size()), location) << "beside the part, so its references lead alike";
        EXPECT_NE(href, location);
    }
}

TEST(ShownArchive, ALinkNamingNoStylesheetIsLeftOutWhenThePageNamesItsPartOtherwise)
{
    for (const std::string location : {"http://example.invalid/p.gif", "file:///proc/self/environ"}) {
        SCOPED_TRACE(location);
        const std::string named =
            "<p>Text</p><img src=\"" + location + "\"><link rel=stylesheet href=\"" + location + "\"><p>After</p>";
        const auto shown = TMhtArchive::FromBytes(ShownArchive(*TMhtArchive::FromBytes(
            Archive("http://example.invalid/page.html", named, {{"image/gif", location, kGif}}))));
        ASSERT_EQ(shown->Parts().size(), 2u);
        EXPECT_EQ(shown->Parts()[0].bytes->find("<link"), std::string::npos) << *shown->Parts()[0].bytes;
        EXPECT_NE(shown->Parts()[0].bytes->find("<p>After</p>"), std::string::npos);
        EXPECT_EQ(*shown->Find(shown->Parts()[1].location)->bytes, kGif);
    }
}

// An @import asks for a stylesheet as a link does, from a page's <style> or from a stylesheet.
TEST(ShownArchive, AnImportedStylesheetNamedAlsoOtherwiseStandsAtALocationOfItsOwn)
{
    const std::string web = "http://example.invalid/";
    const std::string sheet = "/* @import \"p.css\"; */ @import url( 'p.css' ) screen;\r\nb { color: red }\r\n";
    struct Case {
        const char* what;
        std::string page;
        std::vector<Part> parts;
        size_t importsIn; // the part whose @import is written anew
    };
    const Case cases[] = {
        {"a page's <style>", "<style>" + sheet + "</style><img src=\"p.css\">", {{"text/css", web + "p.css", kCss}}, 0},
        {"a stylesheet's own",
         "<link rel=\"stylesheet\" href=\"a.css\"><img src=\"p.css\">",
         {{"text/css", web + "a.css", sheet}, {"text/css", web + "p.css", kCss}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto shown =
            TMhtArchive::FromBytes(ShownArchive(*TMhtArchive::FromBytes(Archive(web + "page.html", c.page, c.parts))));
        ASSERT_EQ(shown->Parts().size(), c.parts.size() + 2);
        const std::string& text = *shown->Parts()[c.importsIn].bytes;
        const std::string own = shown->Parts().back().location;
        EXPECT_NE(text.find("/* @import \"p.css\"; */ @import url( \"" + own + "\" ) screen;"), std::string::npos)
            << text;
        EXPECT_EQ(own.rfind(web + "p.css?", 0), 0u) << own;
        EXPECT_EQ(*shown->Find(own)->bytes, kCss);
        EXPECT_NE(shown->Parts()[0].bytes->find("<img src=\"p.css\">"), std::string::npos);
    }
    // An @import of a part that is no stylesheet goes, rule and all.
    const auto shown = TMhtArchive::FromBytes(ShownArchive(
        *TMhtArchive::FromBytes(Archive(web + "page.html", "<style>@import \"p.gif\";b{}</style><img src=\"p.gif\">",
                                        {{"image/gif", web + "p.gif", kGif}}))));
    EXPECT_EQ(*shown->Parts()[0].bytes, "<style>b{}</style><img src=\"p.gif\">\r\n");
}

TEST(ShownArchive, AnArchiveWhosePartsEachHaveOneUseShowsAsItIs)
{
    const std::string web = "http://example.invalid/";
    const std::string texts[] = {
        "<link rel=\"stylesheet\" href=\"p.css\"><img src=\"p.gif\">",
        "<link rel=\"stylesheet\" href=\"p.css\"><link rel=\"stylesheet\" href=\"http://example.invalid/p.css\">",
        // Mentions in comments, which no browser fetches.
        "<link rel=\"stylesheet\" href=\"p.css\"><style>/* from p.css */</style><!-- p.css -->",
        // A link that is no stylesheet's, and one in a comment.
        "<link rel=\"icon\" href=\"p.gif\"><img src=\"p.gif\"><!-- <link rel=\"stylesheet\" href=\"p.gif\"> -->",
        // A link to a stylesheet the archive does not hold.
        "<link rel=\"stylesheet\" href=\"missing.css\"><img src=\"missing.css\">",
    };
    for (const std::string& page : texts) {
        SCOPED_TRACE(page);
        const std::string archive =
            Archive(web + "page.html", page, {{"text/css", web + "p.css", kCss}, {"image/gif", web + "p.gif", kGif}});
        EXPECT_EQ(ShownArchive(*TMhtArchive::FromBytes(archive)), "");
    }
    EXPECT_EQ(ShownArchive(*TMhtArchive::FromBytes(Fixture("newsletter.mht"))), "");
    EXPECT_EQ(ShownArchive(*TMhtArchive::FromBytes(Fixture("styled.mht"))), "");
}

// RFC 3986, section 5.4.1 (the normal examples) and 5.4.2 (the abnormal ones), fragments left out.
TEST(HtmlScan, ResolvesReferencesAsRfc3986Says)
{
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {" \tg\n ", "http://a/b/c/g"},
    };
    for (const auto& [reference, resolved] : cases)
        EXPECT_EQ(Resolved("http://a/b/c/d;p?q", reference), resolved) << reference;
    EXPECT_EQ(Resolved("file:///home/u/page.html", "page_files/a.css"), "file:///home/u/page_files/a.css");
    EXPECT_EQ(Resolved("cid:page@x", "a.css"), "") << "no hierarchy to resolve against";
    EXPECT_EQ(Resolved("cid:page@x", "cid:a@x"), "cid:a@x");
}

TEST(HtmlScan, FindsTheImportsOfAStylesheet)
{
    const std::string css = "@import \"a.css\";/* @import 'b.css'; */ p { content: '@import \"c.css\"' }\n"
                            "@IMPORT url(d\\(1\\).css) print; @import url( \"e.css\" );@import url(f.css)";
    std::vector<std::string> urls, rules;
    for (const TCssImport& i : CssImports(css)) {
        urls.push_back(i.url);
        rules.push_back(css.substr(i.ruleFrom, i.ruleTo - i.ruleFrom));
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"a.css", "d(1).css", "e.css", "f.css"}));
    EXPECT_EQ(rules, (std::vector<std::string>{"@import \"a.css\";", "@IMPORT url(d\\(1\\).css) print;",
                                               "@import url( \"e.css\" );", "@import url(f.css)"}));
}

TEST(HtmlScan, FindsStartTagsAsAParserDoes)
{
    const std::string html = "<!DOCTYPE html><!-- <link href=a> --><LINK Rel=\"Alternate  StyleSheet\" href=b.css>"
                             "<script>var s = '<link href=c>';</script><title><link href=d></title>"
                             "<p class='x' hidden data-x = y>t</p><img src=\"e&amp;f\"/>";
    const std::vector<TStartTag> tags = StartTags(html);
    std::vector<std::string> names;
    for (const TStartTag& t : tags)
        names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"link", "script", "title", "p", "img"}));
    ASSERT_EQ(tags.size(), 5u);
    EXPECT_EQ(tags[0].Value(html, *tags[0].Attribute("href")), "b.css");
    EXPECT_TRUE(HasToken(tags[0].Value(html, *tags[0].Attribute("rel")), "stylesheet"));
    EXPECT_FALSE(HasToken("stylesheets", "stylesheet"));
    EXPECT_EQ(html.substr(tags[0].from, tags[0].to - tags[0].from), "<LINK Rel=\"Alternate  StyleSheet\" href=b.css>");
    EXPECT_EQ(tags[3].Value(html, *tags[3].Attribute("class")), "x");
    ASSERT_NE(tags[3].Attribute("hidden"), nullptr);
    EXPECT_EQ(tags[3].Value(html, *tags[3].Attribute("data-x")), "y");
    EXPECT_EQ(tags[4].Value(html, *tags[4].Attribute("src")), "e&f");
    EXPECT_EQ(html.substr(tags[1].textFrom, tags[1].textTo - tags[1].textFrom), "var s = '<link href=c>';");
    EXPECT_EQ(AttributeValue("a&#47;b&#x2F;c&lt;&unknown;"), "a/b/c<&unknown;");
}

} // namespace
