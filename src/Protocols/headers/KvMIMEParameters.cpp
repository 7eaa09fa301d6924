#include "headers/KvMIMEParameters.h"

#include "KvSysUtils.h"
#include "KvSystem.h"
#include "headers/KvCoderHeader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace {

// Continuations are numbered from 0 without a gap (RFC 2231 section 3); a sender claiming more
// pieces than a header line can hold is not followed.
constexpr int kMaxSection = 9999;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// "%XX" stands for the byte XX (RFC 2231 section 4); a "%" without two hex digits stands for
// itself.
std::string PercentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && kv::HexDigitValue(text[i + 1]) >= 0 &&
            kv::HexDigitValue(text[i + 2]) >= 0) {
            out.push_back(char(kv::HexDigitValue(text[i + 1]) * 16 + kv::HexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// An extended value's "charset'language'" head, split off; without both quotes the whole text is
// the value and there is no charset.
std::string_view SplitCharset(std::string_view value, std::string& charset)
{
    const size_t first = value.find('\'');
    const size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
    if (second == std::string_view::npos) {
        charset.clear();
        return value;
    }
    charset.assign(value.substr(0, first));
    return value.substr(second + 1);
}

// The bytes of a value in a named charset as the program's text (RFC 2231 section 4); a value in
// a charset the system does not know, or without one, keeps its bytes.
std::string FromCharset(std::string_view charset, std::string bytes, char replacement)
{
    std::string text;
    if (!charset.empty() && kv::sys::CharsetToAnsi(charset, bytes, text, replacement))
        return text;
    return bytes;
}

struct RawValue {
    std::string text;
    bool quoted = false;
};

// Calls visit(name, value) for each "name=value" of the list, in order. A quoted value ends at
// its closing quote; inside it \" and \\ stand for " and \ and any other backslash for itself,
// so a Windows path sent without escapes keeps its separators.
template <class Visit> void ForEachParameter(std::string_view list, Visit&& visit)
{
    const size_t n = list.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && (IsBlank(list[i]) || list[i] == ';'))
            ++i;
        if (i >= n)
            break;
        const size_t nameStart = i;
        while (i < n && list[i] != '=' && list[i] != ';')
            ++i;
        const std::string_view name = TrimBlanks(list.substr(nameStart, i - nameStart));
        if (i >= n || list[i] == ';')
            continue;
        ++i;
        while (i < n && (list[i] == ' ' || list[i] == '\t'))
            ++i;
        RawValue value;
        if (i < n && list[i] == '"') {
            value.quoted = true;
            ++i;
            while (i < n && list[i] != '"') {
                if (list[i] == '\\' && i + 1 < n && (list[i + 1] == '"' || list[i + 1] == '\\')) {
                    value.text.push_back(list[i + 1]);
                    i += 2;
                    continue;
                }
                value.text.push_back(list[i++]);
            }
            while (i < n && list[i] != ';')
                ++i;
        } else {
            const size_t start = i;
            while (i < n && list[i] != ';')
                ++i;
            value.text.assign(TrimBlanks(list.substr(start, i - start)));
        }
        visit(name, std::move(value));
    }
}

bool AllDigits(std::string_view s)
{
    if (s.empty() || s.size() > 4)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

std::string_view MIMEParameterList(std::string_view headerValue)
{
    const size_t semi = headerValue.find(';');
    return semi == std::string_view::npos ? std::string_view() : headerValue.substr(semi + 1);
}

TKvMIMEParameter FindMIMEParameter(std::string_view parameterList, std::string_view name, char replacement)
{
    bool havePlain = false, haveExtended = false;
    RawValue plain;
    std::string extended;
    // Section number -> (text, extended).
    std::map<int, std::pair<std::string, bool>> sections;

    ForEachParameter(parameterList, [&](std::string_view raw, RawValue value) {
        if (raw.size() < name.size() || !kv::SameText(raw.substr(0, name.size()), name))
            return;
        std::string_view rest = raw.substr(name.size());
        if (rest.empty()) {
            if (!havePlain) {
                havePlain = true;
                plain = std::move(value);
            }
            return;
        }
        if (rest.front() != '*')
            return;
        rest.remove_prefix(1);
        if (rest.empty()) {
            if (!haveExtended) {
                haveExtended = true;
                extended = std::move(value.text);
            }
            return;
        }
        bool sectionExtended = false;
        if (rest.back() == '*') {
            sectionExtended = true;
            rest.remove_suffix(1);
        }
        if (!AllDigits(rest))
            return;
        const int number = kv::StrToIntDef(rest, -1);
        if (number < 0 || number > kMaxSection)
            return;
        sections.try_emplace(number, std::move(value.text), sectionExtended);
    });

    TKvMIMEParameter result;
    if (haveExtended) {
        std::string charset;
        const std::string_view text = SplitCharset(extended, charset);
        result.found = true;
        result.extended = true;
        result.value = FromCharset(charset, PercentDecoded(text), replacement);
        return result;
    }
    if (sections.count(0) > 0) {
        std::string charset;
        std::string bytes;
        bool anyExtended = false;
        for (int k = 0;; ++k) {
            const auto it = sections.find(k);
            if (it == sections.end())
                break;
            const auto& [text, isExtended] = it->second;
            if (!isExtended) {
                bytes += text;
                continue;
            }
            anyExtended = true;
            std::string_view piece = text;
            if (k == 0)
                piece = SplitCharset(piece, charset);
            bytes += PercentDecoded(piece);
        }
        result.found = true;
        result.extended = anyExtended;
        result.value = FromCharset(charset, std::move(bytes), replacement);
        return result;
    }
    if (havePlain) {
        result.found = true;
        result.quoted = plain.quoted;
        result.value = std::move(plain.text);
    }
    return result;
}

std::string BoundaryOfContentType(std::string_view contentType)
{
    const size_t at = kv::UpperCase(contentType).find("BOUNDARY");
    if (at == std::string::npos)
        return {};
    std::string rest = kv::Trim(contentType.substr(at + 8));
    if (!rest.empty() && rest.front() == '=')
        rest = kv::Trim(std::string_view(rest).substr(1));
    if (!rest.empty() && rest.front() == '"') {
        const size_t close = rest.find('"', 1);
        return rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    // An unquoted boundary is a token: it ends where the next parameter or a blank begins,
    // otherwise the reader looks for a boundary line that never comes.
    return rest.substr(0, rest.find_first_of("; \t"));
}

std::string ReceivedBoundaryOfContentType(std::string_view contentType)
{
    const TKvMIMEParameter p = FindMIMEParameter(MIMEParameterList(contentType), "boundary");
    if (p.found && !p.value.empty()) {
        // An unquoted boundary is a token: a blank ends it.
        if (!p.extended && !p.quoted)
            return p.value.substr(0, p.value.find_first_of(" \t"));
        return p.value;
    }
    return BoundaryOfContentType(contentType);
}

// ---- Writing ------------------------------------------------------------------------------------

namespace {

constexpr const char* kParamIndent = "        ";

// A name that can stand between double quotes as it is: printable ASCII without a double quote.
bool IsPlainParameterValue(std::string_view name)
{
    for (unsigned char c : name)
        if (c < 32 || c > 126 || c == '"')
            return false;
    return true;
}

// RFC 2231 attribute characters, which stand for themselves in an extended parameter value.
bool IsAttributeChar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    return std::strchr("!#$&+-.^_`|~", c) != nullptr && c != 0;
}

std::string PercentEncode(std::string_view bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        if (IsAttributeChar(c)) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

} // namespace

std::vector<std::string> NameParameterLines(std::string_view parameter, std::string_view name, bool extended,
                                            TTransfer transfer, const std::string& charSet)
{
    std::vector<std::string> lines;
    if (IsPlainParameterValue(name)) {
        lines.push_back(std::string(kParamIndent) + std::string(parameter) + "=\"" + std::string(name) + "\"");
        return lines;
    }
    const std::string bytes = transfer == iso2022jp ? EncodeToISO2022JP(name) : std::string(name);
    const std::string cs = charSet.empty() ? std::string("us-ascii") : charSet;
    if (!extended) {
        const std::string words = EncodeWordRun(bytes, "=?" + cs + "?B?", KvHeaderEncodingBase64, TKvByteSet());
        lines.push_back(std::string(kParamIndent) + std::string(parameter) + "=\"" + words + "\"");
        return lines;
    }
    const std::string value = PercentEncode(bytes);
    const std::string head = cs + "''";
    constexpr size_t kPiece = 60;
    if (head.size() + value.size() <= kPiece + 10) {
        lines.push_back(std::string(kParamIndent) + std::string(parameter) + "*=" + head + value);
        return lines;
    }
    // Pieces never split a %XX escape.
    size_t from = 0;
    for (int index = 0; from < value.size(); ++index) {
        size_t end = std::min(value.size(), from + kPiece);
        if (end < value.size()) {
            if (end >= 1 && value[end - 1] == '%')
                end -= 1;
            else if (end >= 2 && value[end - 2] == '%')
                end -= 2;
        }
        std::string line = std::string(kParamIndent) + std::string(parameter) + "*" + kv::IntToStr(index) + "*=";
        if (index == 0)
            line += head;
        line.append(value, from, end - from);
        from = end;
        if (from < value.size())
            line += ";";
        lines.push_back(std::move(line));
    }
    return lines;
}
