#include "KvEMailAddress.h"

#include "KvSysUtils.h"

#include <array>
#include <typeinfo>

namespace {

bool InSet(std::string_view set, char c)
{
    return set.find(c) != std::string_view::npos;
}

// A backslash in front of every backslash and double quote, for the inside of a quoted string.
std::string EscapeQuoted(std::string_view s)
{
    std::string r;
    r.reserve(s.size() + 2);
    for (char c : s) {
        if (InSet(QuotedSpecials, c))
            r += '\\';
        r += c;
    }
    return r;
}

// Both parsers scan the text from stop character to stop character. The rest still to read starts at
// a cursor that only moves forward, so a long list costs no more per address than a short one.
// A set of stop characters, looked up by the character's code.
class StopSet {
public:
    constexpr explicit StopSet(std::string_view chars)
    {
        for (char c : chars)
            in_[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool Has(char c) const { return in_[static_cast<unsigned char>(c)]; }

private:
    std::array<bool, 256> in_{};
};

class TextCursor {
public:
    explicit TextCursor(std::string_view text) : text_(text) {}

    // The rest of the text, from the cursor on.
    std::string_view Rest() const { return text_.substr(pos_); }
    // Offset from the cursor of the first of the characters, npos when none follows.
    size_t Find(const StopSet& stops) const
    {
        for (size_t p = pos_; p < text_.size(); ++p)
            if (stops.Has(text_[p]))
                return p - pos_;
        return std::string_view::npos;
    }
    // The n characters that follow the cursor.
    std::string_view Ahead(size_t n) const { return text_.substr(pos_, n); }
    char At(size_t offset) const { return text_[pos_ + offset]; }
    size_t Left() const { return text_.size() - pos_; }
    // Moves past n characters (at most to the end).
    void Skip(size_t n) { pos_ += n < Left() ? n : Left(); }
    // Moves past the characters of code 32 or below.
    void SkipBlanks()
    {
        while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ')
            ++pos_;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

std::string Bracketed(const std::string& s)
{
    std::string r;
    r.reserve(s.size() + 2);
    r += '<';
    r += s;
    r += '>';
    return r;
}

bool IsEmptyAddressText(const std::string& text)
{
    std::string t = kv::Trim(text);
    return t.empty() || t == "<>";
}

} // namespace

int PosOfAny(std::string_view chars, std::string_view text)
{
    size_t p = text.find_first_of(chars);
    return p == std::string_view::npos ? 0 : int(p) + 1;
}

int PosNotIn(std::string_view set, std::string_view text)
{
    if (text.empty())
        return 0;
    if (set.empty())
        return 1;
    size_t p = text.find_first_not_of(set);
    return p == std::string_view::npos ? 0 : int(p) + 1;
}

std::string TrimCharSet(std::string_view set, std::string_view text)
{
    size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(set);
    return std::string(text.substr(first, last - first + 1));
}

// ---- TKvEMailAddressItem -----------------------------------------------------------------------

void TKvEMailAddressItem::Assign(const TPersistent* source)
{
    if (source && typeid(*source) == typeid(*this)) {
        const auto* other = static_cast<const TKvEMailAddressItem*>(source);
        address_ = other->address_;
        name_ = other->name_;
        return;
    }
    TCollectionItem::Assign(source);
}

std::string TKvEMailAddressItem::AddressPart() const
{
    if (address_.empty())
        return name_.empty() ? std::string() : std::string("<>");
    size_t at = address_.rfind('@');
    std::string local = at == std::string::npos ? address_ : address_.substr(0, at);
    std::string domain = at == std::string::npos ? std::string() : address_.substr(at);
    // Only the first character outside the atom set decides: a dot there leaves the local part as
    // it is, so dotted local parts are never quoted.
    int j = PosNotIn(AtomChars, local);
    if (j == 0 || local[size_t(j - 1)] == '.') {
        std::string r = local + domain;
        return name_.empty() ? r : Bracketed(r);
    }
    std::string quoted = "\"";
    quoted += EscapeQuoted(local);
    quoted += '"';
    quoted += domain;
    return Bracketed(quoted);
}

std::string TKvEMailAddressItem::Text() const
{
    // A name that merely repeats the address in capitals carries nothing.
    if (name_.empty() || name_ == kv::UpperCase(address_))
        return AddressPart();
    if (PosNotIn(AtomCharsWithSpace, name_) == 0)
        return name_ + " " + AddressPart();
    std::string r = "\"";
    r += EscapeQuoted(name_);
    r += "\" ";
    r += AddressPart();
    return r;
}

void TKvEMailAddressItem::SetText(std::string_view text)
{
    address_.clear();
    name_.clear();
    const std::string trimmed = kv::Trim(text);
    if (trimmed.empty())
        return;
    if (PosOfAny("(\"< @\t", trimmed) == 0) {
        address_ = trimmed;
        return;
    }
    TextCursor r(trimmed);

    int commentDepth = 0;
    bool inQuote = false;
    bool inBracket = false; // stays set after the closing ">"
    bool inAddress = false;
    bool afterAt = false;
    // Set once an escaped character of the open quoted string has been taken: the text after it
    // continues the string, so its leading blanks are content.
    bool afterEscape = false;

    for (;;) {
        static constexpr StopSet inComment("()\\"), inQuoted("\"\\"), bracketedDomain(".>("), bareDomain(".( "),
            bracketedLocal("\"(@>"), outside("(\"< @\t");
        const StopSet* stops;
        if (commentDepth > 0)
            stops = &inComment;
        else if (inQuote)
            stops = &inQuoted;
        else if (afterAt && inBracket)
            stops = &bracketedDomain;
        else if (afterAt)
            stops = &bareDomain;
        else if (inAddress)
            stops = &bracketedLocal;
        else
            stops = &outside;
        const size_t found = r.Find(*stops);
        if (found == std::string_view::npos)
            break;
        // p: the 1-based position of the stop character in the rest.
        const size_t p = found + 1;
        const std::string_view piece = r.Ahead(found);
        const char c = r.At(found);
        switch (c) {
        case ' ':
        case '\t':
            if (p > 1) {
                if (afterAt)
                    address_ += kv::Trim(piece);
                else {
                    name_ += piece;
                    name_ += c;
                }
            }
            r.Skip(p);
            break;
        case '(':
            ++commentDepth;
            // Text in front of a nested "(" is comment text and goes nowhere.
            if (p > 1 && commentDepth == 1) {
                if (inAddress)
                    address_ += kv::Trim(piece);
                else
                    name_ += piece;
            }
            r.Skip(p);
            break;
        case ')':
            --commentDepth;
            r.Skip(p);
            break;
        case '"':
            if (inQuote) {
                const std::string text = afterEscape ? kv::TrimRight(piece) : kv::Trim(piece);
                if (inBracket)
                    address_ += text;
                else
                    name_ += text;
                inQuote = false;
                afterEscape = false;
            } else if (p > 1) {
                // Characters glued to the front of a quoted string belong to the same word, so
                // they go where the quoted text will go.
                if (inBracket)
                    address_ += kv::Trim(piece);
                else
                    name_ += piece;
                inQuote = true;
            } else {
                inQuote = true;
            }
            r.Skip(p);
            break;
        case '<':
            if (p > 1)
                name_ += piece;
            name_ = kv::Trim(name_);
            inBracket = true;
            inAddress = true;
            r.Skip(p);
            break;
        case '>':
            inAddress = false;
            afterAt = false;
            address_ += kv::Trim(piece);
            r.Skip(p);
            break;
        case '@':
            afterAt = true;
            if (!inAddress && inBracket)
                throw EKvEmailParseError("@ Outside address");
            inAddress = true;
            address_ += piece;
            address_ += '@';
            r.Skip(p);
            break;
        case '.':
            if (inBracket) {
                // Blanks around the dots of a bracketed domain are dropped.
                address_ += kv::Trim(piece);
                address_ += '.';
                r.Skip(p);
                r.SkipBlanks();
            } else {
                address_ += piece;
                address_ += '.';
                r.Skip(p);
            }
            break;
        case '\\':
            if (inQuote) {
                if (p >= r.Left())
                    throw EKvRangeError();
                std::string& target = inAddress ? address_ : name_;
                target += afterEscape ? piece : kv::TrimLeft(piece);
                target += r.At(p);
                afterEscape = true;
            }
            r.Skip(p + 1);
            break;
        default:
            break;
        }
    }
    if (inAddress && !inBracket)
        address_ += kv::Trim(r.Rest());
}

std::string TKvEMailAddressItem::User() const
{
    size_t at = address_.rfind('@');
    return at == std::string::npos ? std::string() : address_.substr(0, at);
}

std::string TKvEMailAddressItem::Domain() const
{
    size_t at = address_.rfind('@');
    return at == std::string::npos ? std::string() : address_.substr(at + 1);
}

void TKvEMailAddressItem::SetUser(std::string_view user)
{
    size_t at = address_.find('@');
    std::string rest = at == std::string::npos ? address_ : address_.substr(at + 1);
    address_ = std::string(user) + "@" + rest;
}

void TKvEMailAddressItem::SetDomain(std::string_view domain)
{
    size_t at = address_.find('@');
    std::string rest = at == std::string::npos ? address_ : address_.substr(0, at);
    address_ = rest + "@" + std::string(domain);
}

// ---- TKvEMailAddressList -----------------------------------------------------------------------

std::string TKvEMailAddressList::JoinedText() const
{
    std::string r;
    for (int i = 0; i < Count(); ++i) {
        std::string t = GetItem(i)->Text();
        if (r.empty())
            r = t;
        else
            r += ", " + t;
    }
    return r;
}

void TKvEMailAddressList::ParseAddressList(std::string_view text)
{
    auto isBlankOnly = [](std::string_view s) {
        for (char ch : s)
            if (static_cast<unsigned char>(ch) > ' ')
                return false;
        return true;
    };

    Clear();
    if (isBlankOnly(text))
        return;
    if (PosOfAny(":;(\", \t", text) == 0) {
        Add()->SetText(kv::TrimLeft(text));
        return;
    }

    // Each item is in the list before its text is parsed, so an item whose parse fails stays.
    auto addParsed = [this, &isBlankOnly](const std::string& entry, bool dropEmpty) {
        TKvEMailAddressItem* item = Add();
        item->SetText(entry);
        // An address with a character above the blanks stands in the text form (quoted when it
        // is made of angle brackets), so only an item without one needs its text form built.
        // The new item is the last one: nothing else is added while it parses.
        if (dropEmpty && isBlankOnly(item->Address()) && IsEmptyAddressText(item->Text()))
            Delete(Count() - 1);
    };

    std::string cur;
    TextCursor r(text);
    int commentDepth = 0;
    bool inQuote = false;
    for (;;) {
        static constexpr StopSet inComment("()\\"), inQuoted("\"\\"), separators(":;(\", \t");
        const size_t found = r.Find(commentDepth > 0 ? inComment : inQuote ? inQuoted : separators);
        if (found == std::string_view::npos)
            break;
        // p: the 1-based position of the stop character in the rest.
        const size_t p = found + 1;
        const std::string_view piece = r.Ahead(found);
        const char c = r.At(found);
        switch (c) {
        case ' ':
        case '\t':
        case '"':
        case '(':
        case ')':
            cur += piece;
            cur += c;
            if (c == '"')
                inQuote = !inQuote;
            else if (c == '(')
                ++commentDepth;
            else if (c == ')')
                --commentDepth;
            r.Skip(p);
            break;
        case ',':
            cur += piece;
            addParsed(cur, true);
            cur.clear();
            r.Skip(p);
            break;
        case ':':
            // A group's display name, and whatever came since the last separator, is dropped.
            cur.clear();
            r.Skip(p);
            break;
        case ';':
            cur += piece;
            if (!isBlankOnly(cur)) {
                addParsed(kv::TrimLeft(cur), false);
                cur.clear();
            }
            r.Skip(p);
            break;
        case '\\':
            cur += piece;
            cur += '\\';
            if (p < r.Left())
                cur += r.At(p);
            r.Skip(p + 1);
            break;
        default:
            break;
        }
    }
    if (!isBlankOnly(cur) || !isBlankOnly(r.Rest())) {
        cur += r.Rest();
        addParsed(kv::TrimLeft(cur), true);
    }
}
