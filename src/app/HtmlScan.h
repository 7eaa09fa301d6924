// What the program reads of a page's markup and stylesheets without a browser: the page's start
// tags with their attributes, as an HTML parser finds them, attribute values, the stylesheets'
// @import rules, and URLs resolved against a base.
// Enough to find the page's links as its bytes stand and write them anew in place; a page that
// defeats it (markup that is not ASCII-compatible) is read as having none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline bool IsHtmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// One start tag of a page, as its bytes stand: where it is, its name and its attributes.
struct TStartTag {
    struct TAttribute {
        std::string name; // lower case
        size_t valueFrom = 0, valueTo = 0;
        bool quoted = false;
    };
    std::string name; // lower case
    size_t from = 0, to = 0;
    std::vector<TAttribute> attributes;
    // The text of an element whose text is no markup (a <style>, a <script>); empty for others.
    size_t textFrom = 0, textTo = 0;

    // The first attribute of the name (lower case); none without one.
    const TAttribute* Attribute(std::string_view attribute) const
    {
        for (const TAttribute& a : attributes)
            if (a.name == attribute)
                return &a;
        return nullptr;
    }
    // What the attribute says in the page the tag was found in (AttributeValue).
    std::string Value(std::string_view html, const TAttribute& a) const;
};

// The start tags of a page as an HTML parser finds them (HTML, section 13.2.5): comments and
// declarations are passed over, and so is the text of the elements whose text is no markup.
std::vector<TStartTag> StartTags(std::string_view html);

// An attribute's value with its character references undone, as far as they name ASCII
// characters (HTML, section 13.2.5.72): the URLs the page names are ASCII or percent-escaped.
std::string AttributeValue(std::string_view raw);

// An @import rule of a stylesheet (CSS Cascading, section 3): where it stands, where its URL
// stands (a string with its quotes, or the inside of url()), and the URL it says.
struct TCssImport {
    size_t ruleFrom = 0, ruleTo = 0;
    size_t urlFrom = 0, urlTo = 0;
    std::string url;
};

// The @import rules of a stylesheet's text, comments and strings passed over.
std::vector<TCssImport> CssImports(std::string_view css);

// Whether a list of words parted by blanks (an attribute such as rel) holds the word, without
// regard to the case of ASCII letters.
bool HasToken(std::string_view list, std::string_view word);

// The reference resolved against the base (RFC 3986, section 5.2.2), without its fragment; empty
// when the base is no hierarchical URL and the reference is relative. Blanks around the reference
// and tabs and line breaks in it are dropped, as browsers drop them.
std::string Resolved(std::string_view base, std::string_view reference);
