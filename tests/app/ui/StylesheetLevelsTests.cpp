// What the editor's request filter reads of a local stylesheet to know at which level of @import
// the stylesheets it names stand: the URLs of the @import rules at its start, as the browser
// reads them (CSS Cascade, section 6.1).
#include <gtest/gtest.h>

#include <QString>
#include <QUrl>

#include <vector>

#include "KvLocalFiles.h"
#include "KvStylesheetLevels.h"

namespace {

std::vector<QString> Imports(const char* css)
{
    return kv::ui::StylesheetImports(QString::fromUtf8(css));
}

} // namespace

TEST(StylesheetImports, AreTheImportRulesAtTheStartOfTheSheet)
{
    using List = std::vector<QString>;
    struct Case {
        const char* css;
        List urls;
    };
    const Case cases[] = {
        {"@import \"a.css\";\n@import url(b.css) screen;\n@import url( 'c.css' ) layer(x);",
         {"a.css", "b.css", "c.css"}},
        {"@charset \"utf-8\";\n/* a comment */ @IMPORT 'a.css'; <!-- @import \"b.css\"; -->", {"a.css", "b.css"}},
        {"@layer base, theme;\n@import \"a.css\";", {"a.css"}},
        {"@import \"a\\\"b.css\"; @import url(c\\)d.css); @import \"\\2713.css\";", {"a\"b.css", "c)d.css", "✓.css"}},
        {"@import url(\"a.css\") supports(display: flex; color: red) print; @import 'b.css';", {"a.css", "b.css"}},
        // What follows a rule counts for nothing, nor does an @import with a block.
        {"p { color: red }\n@import \"a.css\";", {}},
        {"@layer base { p { color: red } }\n@import \"a.css\";", {}},
        {"@import \"a.css\" { p { color: red } }\n@import \"b.css\";", {"b.css"}},
        {"@namespace svg url(http://www.w3.org/2000/svg);\n@import \"a.css\";", {}},
        {"@import;\n@import \"a.css\"", {"a.css"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.css);
        EXPECT_EQ(Imports(c.css), c.urls);
    }
}

TEST(StylesheetLevels, CountFromThePageDown)
{
    kv::ui::TKvStylesheetLevels levels;
    const QUrl a(QStringLiteral("file:///letter/css/a.css"));
    EXPECT_EQ(levels.LevelOf(a), 0) << "a stylesheet no other imports is the page's own";
    levels.Given(0, u"@import \"parts/b.css\"; @import url(../c.css#x);", a);
    const QUrl b(QStringLiteral("file:///letter/css/parts/b.css"));
    EXPECT_EQ(levels.LevelOf(b), 1);
    EXPECT_EQ(levels.LevelOf(QUrl(QStringLiteral("file:///letter/c.css"))), 1) << "a fragment names no other sheet";
    levels.Given(1, u"@import \"../../c.css\"; @import \"d.css\";", b);
    EXPECT_EQ(levels.LevelOf(QUrl(QStringLiteral("file:///letter/c.css"))), 1) << "the lowest level counts";
    EXPECT_EQ(levels.LevelOf(QUrl(QStringLiteral("file:///letter/css/parts/d.css"))), 2);
    levels.Clear();
    EXPECT_EQ(levels.LevelOf(b), 0);
}
