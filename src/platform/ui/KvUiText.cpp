#include "KvUiText.h"

#include <cstdio>

namespace kv::ui {

namespace {

bool IsAsciiLetter(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsMarkupSpace(char32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char32_t LowerAscii(char32_t c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Elements whose text the markup carries as it is: no character reference is read inside them.
enum class TRawKind { None, Style, Script, Other };

TRawKind RawKindOf(const std::u32string& tag)
{
    if (tag == U"style")
        return TRawKind::Style;
    if (tag == U"script")
        return TRawKind::Script;
    if (tag == U"xmp" || tag == U"iframe" || tag == U"noembed" || tag == U"noframes" || tag == U"plaintext")
        return TRawKind::Other;
    return TRawKind::None;
}

void AppendFormatted(std::string& out, const char* format, unsigned value)
{
    char buffer[16];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    out.append(buffer, size_t(n));
}

} // namespace

std::string FromQMarkup(const QString& markup)
{
    const std::u16string_view in(reinterpret_cast<const char16_t*>(markup.utf16()), size_t(markup.size()));
    // One byte per character, a surrogate pair included: the walk below reads both side by side.
    const std::string bytes = kv::Utf16ToCp1251(in, '?');

    enum class TState { Data, Comment, Declaration, TagName, InTag, AttributeName, BeforeValue, Quoted, Unquoted, Raw };
    TState state = TState::Data;
    std::u32string tag;    // the name of the tag being read, lower case
    bool endTag = false;   // the tag being read closes an element
    char16_t quote = 0;    // the quote of the attribute value being read
    std::u32string rawTag; // the raw-text element we are inside
    TRawKind raw = TRawKind::None;

    // The character at a UTF-16 index (a pair as one), and its length in units.
    const auto at = [&](size_t i, size_t& units) -> char32_t {
        const char16_t u = in[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            units = 2;
            return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(in[i + 1]) - 0xDC00);
        }
        units = 1;
        return u;
    };
    const auto startsHere = [&](size_t i, std::u16string_view what, bool anyCase) {
        if (in.size() - i < what.size())
            return false;
        for (size_t k = 0; k < what.size(); ++k) {
            const char16_t a = anyCase ? char16_t(LowerAscii(in[i + k])) : in[i + k];
            if (a != what[k])
                return false;
        }
        return true;
    };
    const auto endOfTag = [&] {
        raw = endTag ? TRawKind::None : RawKindOf(tag);
        if (raw != TRawKind::None) {
            rawTag = tag;
            state = TState::Raw;
        } else {
            state = TState::Data;
        }
    };

    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    size_t j = 0;
    for (size_t i = 0; i < in.size(); ++j) {
        size_t units = 1;
        const char32_t c = at(i, units);
        const bool lacking = bytes[j] == '?' && c != U'?';

        switch (state) {
        case TState::Data:
            if (c == U'<' && i + 1 < in.size()) {
                const char16_t next = in[i + 1];
                if (startsHere(i, u"<!--", false)) {
                    out += "<!--";
                    i += 4;
                    j += 3;
                    state = TState::Comment;
                    continue;
                }
                if (next == u'!' || next == u'?') {
                    state = TState::Declaration;
                } else if (IsAsciiLetter(next) || (next == u'/' && i + 2 < in.size() && IsAsciiLetter(in[i + 2]))) {
                    endTag = next == u'/';
                    tag.clear();
                    state = TState::TagName;
                    if (endTag) {
                        out += "</";
                        i += 2;
                        ++j;
                        continue;
                    }
                }
            }
            break;
        case TState::Comment:
            if (startsHere(i, u"-->", false)) {
                out += "-->";
                i += 3;
                j += 2;
                state = TState::Data;
                continue;
            }
            break;
        case TState::Declaration:
            if (c == U'>')
                state = TState::Data;
            break;
        case TState::TagName:
            if (c == U'>') {
                endOfTag();
            } else if (IsMarkupSpace(c) || c == U'/') {
                state = TState::InTag;
            } else if (c != U'<') {
                tag += LowerAscii(c);
            }
            break;
        case TState::InTag:
        case TState::AttributeName:
            if (c == U'>')
                endOfTag();
            else if (c == U'=')
                state = TState::BeforeValue;
            else if (IsMarkupSpace(c) || c == U'/')
                state = TState::InTag;
            else
                state = TState::AttributeName;
            break;
        case TState::BeforeValue:
            if (c == U'"' || c == U'\'') {
                quote = char16_t(c);
                state = TState::Quoted;
            } else if (c == U'>') {
                endOfTag();
            } else if (!IsMarkupSpace(c)) {
                state = TState::Unquoted;
            }
            break;
        case TState::Quoted:
            if (c == quote)
                state = TState::InTag;
            break;
        case TState::Unquoted:
            if (c == U'>')
                endOfTag();
            else if (IsMarkupSpace(c))
                state = TState::InTag;
            break;
        case TState::Raw:
            if (c == U'<' && raw != TRawKind::None && rawTag != U"plaintext" && i + 2 + rawTag.size() <= in.size() &&
                in[i + 1] == u'/') {
                bool same = true;
                for (size_t k = 0; k < rawTag.size() && same; ++k)
                    same = LowerAscii(in[i + 2 + k]) == rawTag[k];
                const size_t after = i + 2 + rawTag.size();
                if (same &&
                    (after == in.size() || IsMarkupSpace(in[after]) || in[after] == u'/' || in[after] == u'>')) {
                    out += "</";
                    i += 2;
                    ++j;
                    endTag = true;
                    tag.clear();
                    state = TState::TagName;
                    continue;
                }
            }
            break;
        }

        if (!lacking) {
            out += bytes[j];
        } else {
            switch (state) {
            case TState::Data:
            case TState::Comment:
            case TState::Quoted:
            case TState::Unquoted:
                AppendFormatted(out, "&#%u;", unsigned(c));
                break;
            case TState::Raw:
                if (raw == TRawKind::Style) {
                    AppendFormatted(out, "\\%X ", unsigned(c));
                } else if (raw == TRawKind::Script) {
                    for (size_t k = 0; k < units; ++k)
                        AppendFormatted(out, "\\u%04X", unsigned(in[i + k]));
                } else {
                    out += '?';
                }
                break;
            default:
                out += '?';
                break;
            }
        }
        i += units;
    }
    return out;
}

} // namespace kv::ui
