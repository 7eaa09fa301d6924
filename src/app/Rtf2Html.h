// Turns an imported ".RTF" file into the HTML that the letter editor loads as its document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Every tag the converter writes is wrapped in this character, so that the last pass can tell
// markup from text (and escape only the text).
inline constexpr char MarkupMarker = '\x01';

// ConvertRtfToHtml: the letter editor's import entry point. Takes the whole text of the imported
// file as read (8-bit cp1251 bytes, lines joined with CR LF) and returns the HTML text, also 8-bit
// cp1251, ready to be split into lines and loaded into the document. Text that starts with
// "{\rtf" (exact case) is read as rich text through the hidden rich-text reader and becomes
// markup with the text's fonts, sizes, colours, styles, backgrounds and raised or lowered text
// (span), alignment, spacing and indents (div), bulleted and numbered lists to their nesting
// (ul, ol, li), tables (table, tr, td), hyperlinks (a), PNG and JPEG pictures (img with a data:
// URI), tabs as a gap, the colour of the page, when the document shows one, as the background of
// the body (a body tag first) and characters cp1251 lacks as numeric character references; any
// other text is kept as it is behind a fixed-pitch font tag, less any MarkupMarker character it
// holds (that character is the converter's own). Web addresses become links and the text is made
// safe for HTML. Stateless, raises nothing, never touches a window.
std::string ConvertRtfToHtml(std::string_view text);

// True when the text begins with "{\rtf" (letter case counts).
bool IsRtfText(std::string_view text);
// Rich text to marked HTML: every tag wrapped in MarkupMarker, text characters unescaped.
std::string RichTextToHtml(std::string_view richText);
// Web addresses (http://, https://, ftp://, www.) of a marked text turned into marked link tags;
// punctuation that ends the sentence after an address stays outside it, and text inside the
// document's own links is left as it is.
std::string MarkLinks(std::string_view markedText);
// The replacement of one text character: the four HTML-special characters as references, CR as
// a blank, LF as nothing, every other character as itself.
std::string HtmlChar(char c);
// "#RRGGBB" of a colour value (red in the lowest byte); system colours are resolved first.
std::string ColorToHtml(std::int32_t color);

} // namespace kv
