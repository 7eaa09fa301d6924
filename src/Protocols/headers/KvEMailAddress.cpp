#include "headers/KvEMailAddress.h"

#include "KvSysUtils.h"

#include <array>
#include <optional>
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

// The one tokenizer of both parsers: it walks the text from stop character to stop character and
// keeps the state they share. Inside a comment the stops are "(", ")" and "\\", inside a quoted
// string "\"" and "\\", elsewhere the caller's set. A "(" opens one more comment level, a ")" closes
// one, a "\"" opens or closes the quoted string, and a "\\" takes the character after it along.
// The rest still to read starts at a cursor that only moves forward, so a long list costs no more
// per address than a short one.
class AddressTokenizer {
public:
    struct Stop {
        std::string_view piece; // the text from the cursor up to the stop character
        char c;                 // the stop character
        bool inQuote;           // the state at the stop, before the stop character takes effect
        int commentDepth;
        bool hasEscaped; // for a backslash: whether a character follows it
        char escaped;    // that character
    };

    explicit AddressTokenizer(std::string_view text) : text_(text) {}

    // The next stop; the cursor moves past it (and past the character a backslash takes along).
    // Empty when no stop character follows: the cursor stays.
    std::optional<Stop> Next(const StopSet& outside)
    {
        static constexpr StopSet inComment("()\\"), inQuoted("\"\\");
        const StopSet& stops = commentDepth_ > 0 ? inComment : inQuote_ ? inQuoted : outside;
        size_t p = pos_;
        while (p < text_.size() && !stops.Has(text_[p]))
            ++p;
        if (p == text_.size())
            return std::nullopt;
        Stop s{text_.substr(pos_, p - pos_), text_[p], inQuote_, commentDepth_, false, '\0'};
        pos_ = p + 1;
        switch (s.c) {
        case '(':
            ++commentDepth_;
            break;
        case ')':
            --commentDepth_;
            break;
        case '"':
            inQuote_ = !inQuote_;
            break;
        case '\\':
            if (pos_ < text_.size()) {
                s.hasEscaped = true;
                s.escaped = text_[pos_++];
            }
            break;
        default:
            break;
        }
        return s;
    }

    // The rest of the text, from the cursor on.
    std::string_view Rest() const { return text_.substr(pos_); }
    // Moves past the characters of code 32 or below.
    void SkipBlanks()
    {
        while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ')
            ++pos_;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    int commentDepth_ = 0;
    bool inQuote_ = false;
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
    AddressTokenizer r(trimmed);

    bool inBracket = false; // stays set after the closing ">"
    bool inAddress = false;
    bool afterAt = false;
    // Set once an escaped character of the open quoted string has been taken: the text after it
    // continues the string, so its leading blanks are content.
    bool afterEscape = false;
    // The part of the name that came from quoted strings keeps its blanks (RFC 5322 section
    // 3.2.4: the quoted text is the content): the name starts with quoted text, and its length
    // after the last quoted text.
    bool nameStartsQuoted = false;
    size_t quotedNameEnd = 0;

    for (;;) {
        static constexpr StopSet bracketedDomain(".>("), bareDomain(".( "), bracketedLocal("\"(@>"),
            outside("(\"< @\t");
        const StopSet& stops = afterAt && inBracket ? bracketedDomain
                               : afterAt            ? bareDomain
                               : inAddress          ? bracketedLocal
                                                    : outside;
        const std::optional<AddressTokenizer::Stop> stop = r.Next(stops);
        if (!stop)
            break;
        const std::string_view piece = stop->piece;
        switch (stop->c) {
        case ' ':
        case '\t':
            if (!piece.empty()) {
                if (afterAt)
                    address_ += kv::Trim(piece);
                else {
                    name_ += piece;
                    name_ += stop->c;
                }
            }
            break;
        case '(':
            // Text in front of a nested "(" is comment text and goes nowhere.
            if (!piece.empty() && stop->commentDepth == 0) {
                if (inAddress)
                    address_ += kv::Trim(piece);
                else
                    name_ += piece;
            }
            break;
        case '"':
            if (stop->inQuote) {
                if (inBracket) {
                    address_ += afterEscape ? kv::TrimRight(piece) : kv::Trim(piece);
                } else {
                    if (name_.empty() && !piece.empty())
                        nameStartsQuoted = true;
                    name_ += piece;
                    quotedNameEnd = name_.size();
                }
                afterEscape = false;
            } else if (!piece.empty()) {
                // Characters glued to the front of a quoted string belong to the same word, so
                // they go where the quoted text will go.
                if (inBracket)
                    address_ += kv::Trim(piece);
                else
                    name_ += piece;
            }
            break;
        case '<':
            name_ += piece;
            while (name_.size() > quotedNameEnd && static_cast<unsigned char>(name_.back()) <= 32)
                name_.pop_back();
            if (!nameStartsQuoted)
                name_ = kv::TrimLeft(name_);
            inBracket = true;
            inAddress = true;
            break;
        case '>':
            inAddress = false;
            afterAt = false;
            address_ += kv::Trim(piece);
            break;
        case '@':
            afterAt = true;
            if (!inAddress && inBracket)
                throw EKvEmailParseError("@ Outside address");
            inAddress = true;
            address_ += piece;
            address_ += '@';
            break;
        case '.':
            if (inBracket) {
                // Blanks around the dots of a bracketed domain are dropped.
                address_ += kv::Trim(piece);
                address_ += '.';
                r.SkipBlanks();
            } else {
                address_ += piece;
                address_ += '.';
            }
            break;
        case '\\':
            // Inside a comment the escaped character goes with the comment.
            if (stop->inQuote) {
                if (!stop->hasEscaped)
                    throw EKvRangeError();
                if (inAddress) {
                    address_ += afterEscape ? piece : kv::TrimLeft(piece);
                    address_ += stop->escaped;
                } else {
                    if (name_.empty())
                        nameStartsQuoted = true;
                    name_ += piece;
                    name_ += stop->escaped;
                    quotedNameEnd = name_.size();
                }
                afterEscape = true;
            }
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
    AddressTokenizer r(text);
    static constexpr StopSet separators(":;(\", \t");
    while (const std::optional<AddressTokenizer::Stop> stop = r.Next(separators)) {
        switch (stop->c) {
        case ' ':
        case '\t':
        case '"':
        case '(':
        case ')':
            cur += stop->piece;
            cur += stop->c;
            break;
        case ',':
            cur += stop->piece;
            addParsed(cur, true);
            cur.clear();
            break;
        case ':':
            // A group's display name, and whatever came since the last separator, is dropped.
            cur.clear();
            break;
        case ';':
            cur += stop->piece;
            if (!isBlankOnly(cur)) {
                addParsed(kv::TrimLeft(cur), false);
                cur.clear();
            }
            break;
        case '\\':
            // The escape stays for the item's own parse.
            cur += stop->piece;
            cur += '\\';
            if (stop->hasEscaped)
                cur += stop->escaped;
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
