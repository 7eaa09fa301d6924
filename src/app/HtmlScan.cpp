/*
 * Reads a page's markup and its stylesheets by byte offsets, without building a tree. StartTags
 * walks the markup once, skipping comments, declarations, end tags and the raw text of elements
 * such as script and style, and records the span of each start tag and of each attribute value.
 * TStartTag::Value turns a recorded span into text through AttributeValue, so it must get the same
 * markup the tags came from. CssImports records the @import rules of a stylesheet in the same way,
 * and Resolved makes the URLs found absolute against a base. Tag, attribute and keyword names are
 * lowered or compared by ASCII letters only.
 */
#include "HtmlScan.h"

#include <unordered_set>

#include "KvSysUtils.h"

namespace {

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lowers only A to Z and leaves every other byte, non-ASCII ones included, as it is, so the length
// and the offsets stay those of the source.
std::string LowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// The scheme of an absolute URL ("http"), empty for a relative reference (RFC 3986, section 3.1).
std::string_view SchemeOf(std::string_view url)
{
    // A scheme must start with a letter and end at the first colon, and any other sign before that
    // colon makes the string relative: "a/b:c" has no scheme, "mailto:x" gives "mailto", and text
    // with no colon gives none.
    if (url.empty() || !IsAsciiLetter(url[0]))
        return {};
    for (size_t i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':')
            return url.substr(0, i);
        if (!IsAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return {};
    }
    return {};
}

// RFC 3986, section 5.2.4.
std::string WithoutDotSegments(std::string_view path)
{
    std::string out;
    // Moves the path into out one segment at a time, each segment with its leading slash, and a
    // "/.." drops the last segment already in out. Example: "/a/b/../c" first gives out "/a/b";
    // then "/../c" trims out to "/a" and leaves "/c", which ends as "/a/c".
    while (!path.empty()) {
        // A leading "../" or "./" is dropped without touching out.
        if (path.substr(0, 3) == "../")
            path.remove_prefix(3);
        else if (path.substr(0, 2) == "./")
            path.remove_prefix(2);
        else if (path.substr(0, 3) == "/./")
            path.remove_prefix(2);
        else if (path == "/.")
            path = "/";
        else if (path.substr(0, 4) == "/../" || path == "/..") {
            // A bare "/.." becomes "/" so that the final slash survives, while "/../x" keeps "/x".
            // When out has no slash it is emptied, so going above the root stays at the root.
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            const size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            // Takes the segment together with its own leading slash, up to but not including the
            // next slash.
            const size_t next = path.find('/', path.front() == '/' ? 1 : 0);
            const std::string_view segment = path.substr(0, next);
            out.append(segment);
            path.remove_prefix(segment.size());
        }
    }
    return out;
}

} // namespace

// valueFrom and valueTo are offsets into the markup that StartTags scanned, so html must be that
// same text. The raw span, which excludes the quotes, is then decoded.
std::string TStartTag::Value(std::string_view html, const TAttribute& a) const
{
    return AttributeValue(html.substr(a.valueFrom, a.valueTo - a.valueFrom));
}

// Both sides are lowered first, and each run of non-blank bytes is compared as a whole:
// "Stylesheet" is found in "alternate STYLESHEET" but "style" is not, and an empty word never
// matches.
bool HasToken(std::string_view list, std::string_view word)
{
    const std::string words = LowerAscii(list), wanted = LowerAscii(word);
    for (size_t i = 0; i < words.size();) {
        while (i < words.size() && IsHtmlSpace(words[i]))
            ++i;
        const size_t from = i;
        while (i < words.size() && !IsHtmlSpace(words[i]))
            ++i;
        if (i > from && words.compare(from, i - from, wanted) == 0)
            return true;
    }
    return false;
}

std::vector<TStartTag> StartTags(std::string_view html)
{
    // Elements whose content is read as raw text: a '<' inside them starts no tag, so their whole
    // content is stepped over once the start tag is recorded.
    static const std::unordered_set<std::string> kTextOnly = {"script", "style",   "textarea", "title",    "xmp",
                                                              "iframe", "noembed", "noframes", "plaintext"};
    std::vector<TStartTag> tags;
    size_t i = 0;
    const size_t n = html.size();
    // Moves i just past the next occurrence of end, or to the end of the markup when there is
    // none, so an unclosed comment takes up the rest of the page.
    auto skipPast = [&](std::string_view end) {
        const size_t at = html.find(end, i);
        i = at == std::string_view::npos ? n : at + end.size();
    };
    while ((i = html.find('<', i)) != std::string_view::npos) {
        // from keeps the position of the '<', and i now points at the byte after it.
        const size_t from = i++;
        // i is set to just after "<!--" so that "<!-->" does not close itself; the comment runs to
        // the next "-->".
        if (html.substr(from, 4) == "<!--") {
            i = from + 4;
            skipPast("-->");
            continue;
        }
        // End tags, declarations such as "<!DOCTYPE" and processing instructions are skipped to
        // the next '>', and none of them is recorded.
        if (i < n && (html[i] == '!' || html[i] == '/' || html[i] == '?')) {
            skipPast(">");
            continue;
        }
        // A '<' followed by anything but a letter, as in "a < b", is plain text, and scanning goes
        // on from the byte after it.
        if (i >= n || !IsAsciiLetter(html[i]))
            continue;
        TStartTag tag;
        tag.from = from;
        const size_t nameFrom = i;
        // The name runs to a blank, a '/' or a '>', so "<br/>" gives "br".
        while (i < n && !IsHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>')
            ++i;
        tag.name = LowerAscii(html.substr(nameFrom, i - nameFrom));
        // Each pass reads one attribute, and blanks and stray slashes between attributes are
        // stepped over.
        while (i < n && html[i] != '>') {
            if (IsHtmlSpace(html[i]) || html[i] == '/') {
                ++i;
                continue;
            }
            TStartTag::TAttribute a;
            const size_t attributeFrom = i++;
            // The first byte always joins the name, even when it is '=', so "<p =x>" records an
            // attribute named "=x".
            while (i < n && !IsHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
                ++i;
            a.name = LowerAscii(html.substr(attributeFrom, i - attributeFrom));
            // j only looks ahead past blanks for an '='. When there is none, i stays at the end of
            // the name, so "<input checked value=1>" records checked with an empty value and then
            // reads value.
            size_t j = i;
            while (j < n && IsHtmlSpace(html[j]))
                ++j;
            if (j < n && html[j] == '=') {
                i = j + 1;
                while (i < n && IsHtmlSpace(html[i]))
                    ++i;
                if (i < n && (html[i] == '"' || html[i] == '\'')) {
                    // A quoted value runs to the same kind of quote, so a '>' inside it does not
                    // end the tag; without a closing quote it runs to the end of the markup.
                    const size_t close = html.find(html[i], i + 1);
                    a.quoted = true;
                    a.valueFrom = i + 1;
                    a.valueTo = close == std::string_view::npos ? n : close;
                    i = close == std::string_view::npos ? n : close + 1;
                } else {
                    // An unquoted value ends only at a blank or a '>', so a '/' belongs to it: in
                    // "<a href=x/>" the value is "x/".
                    a.valueFrom = i;
                    while (i < n && !IsHtmlSpace(html[i]) && html[i] != '>')
                        ++i;
                    a.valueTo = i;
                }
            } else {
                // An attribute without a value gets an empty span at the end of its name.
                a.valueFrom = a.valueTo = i;
            }
            tag.attributes.push_back(std::move(a));
        }
        // i steps past the '>', or stays at the end of an unclosed tag, so to is exclusive and the
        // tag's bytes are html[from, to).
        i = std::min(n, i + 1);
        tag.to = i;
        // The name is copied because the tag is moved into the vector on the next line.
        const std::string name = tag.name;
        tags.push_back(std::move(tag));
        if (kTextOnly.count(name) != 0) {
            // Up to the element's end tag: "</" and its name, then a space, "/" or ">"; without
            // one, to the end of the page.
            size_t end = n;
            // The name after each "</" is compared without regard to case, and the byte after it
            // must end the name: "<title>a</TITLE >" gives the text "a", while "</titlex" is
            // passed over.
            for (size_t at = i; (at = html.find("</", at)) != std::string_view::npos; at += 2) {
                const size_t after = at + 2 + name.size();
                if (LowerAscii(html.substr(at + 2, name.size())) == name &&
                    (after >= n || IsHtmlSpace(html[after]) || html[after] == '/' || html[after] == '>')) {
                    end = at;
                    break;
                }
            }
            // The text of plaintext is set to run to the end of the markup, whatever the search
            // found.
            if (name == "plaintext")
                end = n;
            // The raw content's span is stored on the tag just pushed. Scanning goes on at the end
            // tag, which the next pass then skips as a "</" construct.
            tags.back().textFrom = i;
            tags.back().textTo = end;
            i = end;
        }
    }
    return tags;
}

namespace {

// Past a CSS string that begins at i (a quote), its escapes included (CSS Syntax, section 4.3.5).
size_t PastString(std::string_view css, size_t i)
{
    // Starts at the opening quote. A backslash makes the next byte ordinary, so an escaped quote
    // or line break does not end the string. The result is one past the closing quote or the
    // unescaped line break, capped at the size of the text.
    const char quote = css[i++];
    while (i < css.size() && css[i] != quote && css[i] != '\n') {
        if (css[i] == '\\')
            ++i;
        ++i;
    }
    return std::min(css.size(), i + 1);
}

// A CSS string's or url()'s contents with its escapes of single characters undone.
std::string CssUnescaped(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash makes the next byte literal, so \" gives ", and a backslash as the very last
        // byte is kept.
        if (s[i] == '\\' && i + 1 < s.size())
            ++i;
        out += s[i];
    }
    return out;
}

bool IsCssSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

} // namespace

std::vector<TCssImport> CssImports(std::string_view css)
{
    std::vector<TCssImport> imports;
    const size_t n = css.size();
    // Comments and strings are jumped over whole, so an "@import" inside them is never seen, and
    // an unclosed comment ends the scan.
    for (size_t i = 0; i < n;) {
        if (css.substr(i, 2) == "/*") {
            const size_t end = css.find("*/", i + 2);
            i = end == std::string_view::npos ? n : end + 2;
            continue;
        }
        if (css[i] == '"' || css[i] == '\'') {
            i = PastString(css, i);
            continue;
        }
        // Matches "@import" in any ASCII case. No blank is needed after it, so the keyword counts
        // only when a string or url( follows.
        if (css[i] != '@' || LowerAscii(css.substr(i + 1, 6)) != "import") {
            ++i;
            continue;
        }
        TCssImport rule;
        rule.ruleFrom = i;
        // A string URL: urlFrom and urlTo span the string with its quotes, and url holds its
        // contents with the escapes undone.
        const auto isQuote = [&](size_t at) { return at < n && (css[at] == '"' || css[at] == '\''); };
        const auto quoted = [&](size_t at) {
            rule.urlFrom = at;
            rule.urlTo = PastString(css, at);
            rule.url = CssUnescaped(css.substr(at + 1, rule.urlTo - at - 2));
        };
        // j starts just past "@import", and CSS blanks, form feed included, are skipped before the
        // URL.
        size_t j = i + 7;
        while (j < n && IsCssSpace(css[j]))
            ++j;
        if (isQuote(j)) {
            quoted(j);
        } else if (LowerAscii(css.substr(j, 4)) == "url(") {
            size_t k = j + 4;
            while (k < n && IsCssSpace(css[k]))
                ++k;
            if (isQuote(k)) {
                quoted(k);
            } else {
                // An unquoted url( runs to a ')' or a blank, and its span is the inside without
                // the parentheses. A backslash takes the next byte with it, so k may overshoot by
                // one and is capped.
                rule.urlFrom = k;
                while (k < n && css[k] != ')' && !IsCssSpace(css[k]))
                    k += css[k] == '\\' ? 2 : 1;
                k = std::min(k, n);
                rule.urlTo = k;
                rule.url = CssUnescaped(css.substr(rule.urlFrom, k - rule.urlFrom));
            }
        } else {
            // When neither a string nor url( follows, there is no import rule, and scanning goes
            // on after the keyword.
            i = j;
            continue;
        }
        // The rule ends at its semicolon, outside strings, or where the text does.
        size_t end = rule.urlTo;
        // Strings after the URL, such as in media queries, are skipped so that a ';' inside them
        // does not end the rule. Example: in @import url("a.css") screen; urlFrom is at the
        // opening quote, urlTo is just past the closing one, url is a.css, and ruleTo is just past
        // the ';'.
        while (end < n && css[end] != ';') {
            if (css[end] == '"' || css[end] == '\'')
                end = PastString(css, end);
            else
                ++end;
        }
        rule.ruleTo = std::min(n, end + 1);
        imports.push_back(std::move(rule));
        // Scanning goes on after the rule, so each rule is recorded once.
        i = imports.back().ruleTo;
    }
    return imports;
}

std::string AttributeValue(std::string_view raw)
{
    // Only these names are decoded, each with its semicolon. Any other '&' is kept, so "&copy;"
    // stays as written, and so does "&amp" without a ';'.
    static const std::pair<std::string_view, char> kNamed[] = {
        {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}, {"lt;", '<'}, {"gt;", '>'}, {"Tab;", '\t'}, {"NewLine;", '\n'}};
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        // rest starts after the '&'. On a match, i moves to the last byte of the reference, so the
        // loop's ++i lands just after it.
        const std::string_view rest = raw.substr(i + 1);
        bool done = false;
        for (const auto& [name, c] : kNamed) {
            if (rest.substr(0, name.size()) == name) {
                out += c;
                i += name.size();
                done = true;
                break;
            }
        }
        // A numeric reference, either decimal or hex after x or X, reads at most six digits and
        // may leave out the semicolon: "&#65;" and "&#x41" both give 'A'.
        if (!done && rest.size() > 1 && rest[0] == '#') {
            const bool hex = rest[1] == 'x' || rest[1] == 'X';
            size_t j = hex ? 2 : 1;
            unsigned value = 0;
            const size_t first = j;
            for (; j < rest.size() && j < first + 6; ++j) {
                const int d =
                    hex ? kv::HexDigitValue(rest[j]) : (rest[j] >= '0' && rest[j] <= '9' ? rest[j] - '0' : -1);
                if (d < 0)
                    break;
                value = value * (hex ? 16 : 10) + unsigned(d);
            }
            // Only values from 1 to 127 are decoded, so each output byte stands for one ASCII
            // character. "&#0;" or "&#233;" are kept byte for byte.
            if (j > first && value > 0 && value < 128) {
                out += char(value);
                // j counts from the byte after the '&', so i + j is the last digit, and one more
                // skips a following ';'.
                i += j + (j < rest.size() && rest[j] == ';' ? 1 : 0);
                done = true;
            }
        }
        if (!done)
            out += '&';
    }
    return out;
}

std::string Resolved(std::string_view base, std::string_view reference)
{
    std::string ref;
    for (const char c : reference)
        if (c != '\t' && c != '\n' && c != '\r')
            ref += c;
    // Any byte up to the space, control bytes included, counts as a blank at either end.
    while (!ref.empty() && static_cast<unsigned char>(ref.back()) <= ' ')
        ref.pop_back();
    size_t lead = 0;
    while (lead < ref.size() && static_cast<unsigned char>(ref[lead]) <= ' ')
        ++lead;
    ref.erase(0, lead);
    // The fragment is cut before the scheme test, so a reference of only "#x" becomes empty and
    // resolves to the base itself.
    ref = ref.substr(0, ref.find('#'));
    // A reference with a scheme of its own is returned as it stands, without dot-segment removal.
    if (!SchemeOf(ref).empty())
        return ref;
    const std::string_view scheme = SchemeOf(base);
    if (scheme.empty() || base.substr(scheme.size() + 1, 2) != "//")
        return {};
    base = base.substr(0, base.find('#'));
    const size_t authorityEnd = base.find_first_of("/?", scheme.size() + 3);
    const std::string_view origin = base.substr(0, authorityEnd);
    const std::string_view basePath =
        authorityEnd == std::string_view::npos ? std::string_view() : base.substr(authorityEnd);
    const std::string_view pathOnly = basePath.substr(0, basePath.find('?'));
    // A network-path reference such as "//h/x" keeps only the base's scheme.
    if (ref.substr(0, 2) == "//")
        return std::string(scheme) + ":" + ref;
    if (ref.empty())
        return std::string(base);
    // A reference that is only a query replaces the base's query and keeps its path.
    if (ref.front() == '?')
        return std::string(origin) + std::string(pathOnly) + ref;
    const size_t query = ref.find('?');
    const std::string refPath = ref.substr(0, query);
    const std::string refQuery = query == std::string::npos ? std::string() : ref.substr(query);
    std::string merged;
    if (!refPath.empty() && refPath.front() == '/') {
        merged = refPath;
    } else {
        const size_t slash = pathOnly.rfind('/');
        merged =
            (slash == std::string_view::npos ? std::string("/") : std::string(pathOnly.substr(0, slash + 1))) + refPath;
    }
    // The reference's own query, if it has one, follows the cleaned path.
    return std::string(origin) + WithoutDotSegments(merged) + refQuery;
}
