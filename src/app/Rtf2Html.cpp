#include "Rtf2Html.h"

#include "KvRichEdit.h"
#include "KvSysUtils.h"

#include <cstdio>

namespace kv {

namespace {

using rtf::TAlignment;
using rtf::TTextAttributes;

const char* const kPlainTextPrefix = "<font style=\"font-size:12pt; font-family:courier\">";

void EmitTag(std::string& out, std::string_view tag)
{
    out += MarkupMarker;
    out += '<';
    out += tag;
    out += '>';
    out += MarkupMarker;
}

// A value taken from the file and written inside a tag: without this a font name holding a
// double quote or a marker would end the attribute or the markup and let the file's own text
// into the letter's markup.
std::string MarkupValue(std::string_view value)
{
    std::string out;
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 32)
            continue;
        out += HtmlChar(c);
    }
    return out;
}

std::string SpanTag(const TTextAttributes& a)
{
    // Bare declarations: a style attribute in braces is invalid CSS, and browsers and mail
    // readers drop the whole of it.
    std::string tag = "span style=\"font-family:";
    tag += MarkupValue(a.Name);
    tag += ";font-size:";
    tag += IntToStr(a.Size);
    tag += "pt;";
    if (a.Color != 0) {
        tag += "color:";
        tag += ColorToHtml(a.Color);
        tag += ';';
    }
    if (a.Style & rtf::fsBold)
        tag += "font-weight:bold;";
    if (a.Style & rtf::fsItalic)
        tag += "font-style:italic;";
    if (a.Style & rtf::fsUnderline)
        tag += "text-decoration:underline;";
    if (a.Style & rtf::fsStrikeOut)
        tag += "text-decoration:line-through;";
    tag += '"';
    return tag;
}

bool IsLinkEnd(char c)
{
    return c == MarkupMarker || c == '\r' || c == '\n' || c == ' ' || c == '<' || c == '>';
}

bool StartsLink(std::string_view lower)
{
    for (std::string_view prefix : {"http://", "https://", "ftp://", "www."})
        if (lower.substr(0, prefix.size()) == prefix)
            return true;
    return false;
}

} // namespace

bool IsRtfText(std::string_view text)
{
    return text.substr(0, 5) == "{\\rtf";
}

std::string HtmlChar(char c)
{
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '&':
        return "&amp;";
    case '\r':
        return " ";
    case '\n':
        return "";
    default:
        return std::string(1, c);
    }
}

std::string ColorToHtml(std::int32_t color)
{
    const std::uint32_t rgb = static_cast<std::uint32_t>(rtf::ColorToRGB(color));
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%.2X%.2X%.2X", rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
    return buffer;
}

std::string MarkLinks(std::string_view text)
{
    const std::string lower = LowerCase(text);
    std::string out;
    out.reserve(text.size());
    bool markup = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == MarkupMarker)
            markup = !markup;
        if (markup) {
            out += text[i++];
            continue;
        }
        if (StartsLink(std::string_view(lower).substr(i))) {
            std::size_t end = i;
            while (end < text.size() && !IsLinkEnd(lower[end]))
                ++end;
            const std::string_view link = text.substr(i, end - i);
            out += MarkupMarker;
            out += "<a href=\"";
            if (link.find("://") == std::string_view::npos)
                out += "http://";
            // A double quote would close the attribute early and turn the rest of the address
            // into attributes of the link.
            for (char c : link)
                out += c == '"' ? std::string("&quot;") : std::string(1, c);
            out += "\">";
            out += MarkupMarker;
            out += link;
            EmitTag(out, "/a");
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::string RichTextToHtml(std::string_view richText)
{
    rtf::TRichEdit reader;
    reader.LoadFromBytes(richText);
    const std::string& t = reader.Text();

    std::string storedName;
    int storedSize = 0;
    rtf::TColor storedColor = -1;
    rtf::TFontStyles storedStyle = 0;
    bool spanOpen = false;
    bool reopenSpan = false;
    TAlignment alignment = rtf::taLeftJustify;
    bool inList = false;

    std::string out;
    out.reserve(t.size() * 2);
    // A span left open across a division or list item boundary would be closed by the browser
    // at that boundary, and the text after it would lose its font: spans are closed before such
    // a tag and opened again at the next character.
    const auto structural = [&](std::string_view tag) {
        if (spanOpen) {
            EmitTag(out, "/span");
            spanOpen = false;
            reopenSpan = true;
        }
        EmitTag(out, tag);
    };
    for (int p = 1; p <= reader.TextLength(); ++p) {
        const char ch = t[static_cast<std::size_t>(p - 1)];
        const bool printable = static_cast<unsigned char>(ch) >= 32;
        reader.SetSelStart(p);
        const rtf::TCaretPos caret = reader.CaretPos();

        if (caret.X == 0 && reader.Line(caret.Y).empty() && ch == '\r')
            EmitTag(out, "br");

        if (caret.X == 1) {
            const rtf::TParaAttributes& para = reader.Paragraph();
            const bool bulleted = para.Numbering == rtf::nsBullet;
            const bool realign = para.Alignment != alignment;
            const bool listWasOpen = inList;
            // A list lives inside one division: it ends before its division closes, so a
            // paragraph with another alignment never lands inside the list's last item.
            if (inList) {
                structural("/li");
                if (!bulleted || realign) {
                    structural("/ul");
                    inList = false;
                }
            }
            if (realign) {
                if (alignment != rtf::taLeftJustify)
                    structural("/div");
                alignment = para.Alignment;
                if (alignment == rtf::taRightJustify)
                    structural("div align=right");
                else if (alignment == rtf::taCenter)
                    structural("div align=center");
            } else if (!listWasOpen) {
                EmitTag(out, "br");
            }
            if (bulleted && !inList) {
                structural("ul");
                inList = true;
            }
            if (inList)
                structural("li");
        }

        const TTextAttributes& a = reader.SelAttributes();
        const bool same =
            a.Name == storedName && a.Size == storedSize && a.Color == storedColor && a.Style == storedStyle;
        if (!same || (reopenSpan && printable)) {
            if (spanOpen) {
                EmitTag(out, "/span");
                spanOpen = false;
            }
            if (printable) {
                storedName = a.Name;
                storedSize = a.Size;
                storedColor = a.Color;
                storedStyle = a.Style;
                EmitTag(out, SpanTag(a));
                spanOpen = true;
                reopenSpan = false;
            }
        }

        if (printable)
            out += ch;
    }
    if (spanOpen)
        EmitTag(out, "/span");
    if (inList)
        EmitTag(out, "/ul");
    if (alignment != rtf::taLeftJustify)
        EmitTag(out, "/div");
    return out;
}

std::string ConvertRtfToHtml(std::string_view text)
{
    std::string work;
    std::string out;
    if (IsRtfText(text)) {
        work = RichTextToHtml(text);
    } else {
        // The marker is the converter's own: one in the user's file would switch escaping off
        // and let the file's text into the letter as markup.
        work.reserve(text.size());
        for (char c : text)
            if (c != MarkupMarker)
                work += c;
        out = kPlainTextPrefix;
    }
    work = MarkLinks(work);
    out.reserve(out.size() + work.size() + work.size() / 8);
    bool markup = false;
    for (char c : work) {
        if (c == MarkupMarker) {
            markup = !markup;
            continue;
        }
        if (markup)
            out += c;
        else
            out += HtmlChar(c);
    }
    return out;
}

} // namespace kv
