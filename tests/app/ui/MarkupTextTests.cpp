// Markup from the browser as program text: every character cp1251 lacks comes back as what reads
// as that character where it stands, and the markup around it keeps its meaning.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include "UiTestSupport.h"
#include "Unit1.h"

using namespace kvtest;

namespace {

TEST(MarkupText, CharactersCp1251LacksReadBackWhereTheyStand)
{
    struct Case {
        const char* what;
        QString markup;
        std::string expected;
    };
    const Case cases[] = {
        {"text", QStringLiteral(u"<p>Путь → цель ✓</p>"), Ansi(u8"<p>Путь &#8594; цель &#10003;</p>")},
        {"characters cp1251 has stay bytes", QStringLiteral(u"€ № «»"), Ansi(u8"€ № «»")},
        {"outside the first plane", QStringLiteral(u"<b>😀</b>"), "<b>&#128512;</b>"},
        {"attribute values of every quoting", QStringLiteral(u"<img alt=\"₽\" title='α' data-x=→>"),
         "<img alt=\"&#8381;\" title='&#945;' data-x=&#8594;>"},
        {"an end tag's text around it", QStringLiteral(u"<i>α</i>β"), "<i>&#945;</i>&#946;"},
        {"a comment, as Outlook's conditional ones hold markup", QStringLiteral(u"<!--[if mso]><p>→</p><![endif]-->"),
         "<!--[if mso]><p>&#8594;</p><![endif]-->"},
        {"text that only looks like a tag", QStringLiteral(u"1 <2 → 3"), "1 <2 &#8594; 3"},
        {"a style sheet takes CSS escapes", QStringLiteral(u"<style>li:before { content: \"→\" }</style>→"),
         "<style>li:before { content: \"\\2192 \" }</style>&#8594;"},
        {"its end tag in any case", QStringLiteral(u"<STYLE media=x>a{}</Style >α"),
         "<STYLE media=x>a{}</Style >&#945;"},
        {"a script takes script escapes", QStringLiteral(u"<script>s = '→😀';</script>"),
         "<script>s = '\\u2192\\uD83D\\uDE00';</script>"},
        {"text of a raw-text element no reference reaches", QStringLiteral(u"<xmp>→</xmp>→"), "<xmp>?</xmp>&#8594;"},
        {"a title reads references", QStringLiteral(u"<title>α</title>"), "<title>&#945;</title>"},
        {"names cannot hold a reference", QStringLiteral(u"<x-α β=\"1\"></x-α>"), "<x-? ?=\"1\"></x-?>"},
        {"nor can the DOCTYPE", QStringLiteral(u"<!DOCTYPE α>α"), "<!DOCTYPE ?>&#945;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::ui::FromQMarkup(c.markup), c.expected) << c.what;
}

TEST(MarkupText, TheBrowserReadsTheConvertedMarkupAsTheOriginal)
{
    // A live document's serialisation, converted, parses back into the same document: the same
    // body and attributes, the same title, the same generated content of its stylesheet.
    TForm1& form = kvtest::MainWindow();
    const QString original = QStringLiteral(
        u"<head><title>Вестник α</title><style>p::after { content: \"→ ✓\"; }</style></head>"
        u"<body><p title=\"₽ 500\" class=\"a b\">Путь → цель, 😀 &amp; &lt;тег&gt;</p>"
        u"<textarea>α &lt; β</textarea><table><tbody><tr><td data-note=\"√\">√2</td></tr></tbody></table></body>");
    const QString probe = QStringLiteral("JSON.stringify([document.title, document.body.innerHTML,"
                                         " getComputedStyle(document.querySelector('p'), '::after').content])");
    form.N22Click();
    form.WebBrowser1->RunScript(
        QStringLiteral("document.documentElement.innerHTML = %1; true;")
            .arg(QString::fromUtf8(QJsonDocument(QJsonArray{original}).toJson(QJsonDocument::Compact))
                     .mid(1)
                     .chopped(1)));
    const QString before = form.WebBrowser1->RunScript(probe).toString();
    const QString serialised =
        form.WebBrowser1->RunScript(QStringLiteral("document.documentElement.innerHTML")).toString();
    ASSERT_FALSE(serialised.isEmpty());

    form.WebBrowser1->LoadFromBytes("<!DOCTYPE html><html>" + kv::ui::FromQMarkup(serialised) + "</html>");
    EXPECT_EQ(form.WebBrowser1->RunScript(probe).toString().toStdString(), before.toStdString());
    EXPECT_NE(before.indexOf(QStringLiteral(u"→ ✓")), -1) << before.toStdString() << "\n" << serialised.toStdString();
    form.N22Click();
}

} // namespace
