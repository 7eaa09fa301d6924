#include "headers/KvHeaderList.h"

#include "KvSysUtils.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

bool IsContinuation(const std::string& line)
{
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The view without the characters of code 32 or below at both ends.
std::string_view TrimmedView(std::string_view s)
{
    size_t first = 0, last = s.size();
    while (first < last && static_cast<unsigned char>(s[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(s[last - 1]) <= ' ')
        --last;
    return s.substr(first, last - first);
}

} // namespace

void AppendHeaderSafe(std::string& out, std::string_view text, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        const char c = text[i];
        if (c == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && (text[i + 2] == ' ' || text[i + 2] == '\t')) {
            out += "\r\n";
            ++i;
        } else if (c == '\r' || c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
}

std::string HeaderSafeValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    AppendHeaderSafe(out, value, 0, value.size());
    return out;
}

std::string HeaderSafeLine(std::string_view value)
{
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return out;
}

void KeepHeaderLinesWhole(TStringList& block)
{
    for (int i = 0; i < block.Count(); ++i) {
        const std::string& line = block[i];
        if (line.find_first_of("\r\n") == std::string::npos && !kv::Trim(line).empty())
            continue;
        const std::string safe = HeaderSafeValue(line);
        std::vector<std::string> pieces;
        size_t start = 0;
        for (;;) {
            const size_t p = safe.find("\r\n", start);
            std::string piece =
                kv::TrimRight(std::string_view(safe).substr(start, p == std::string::npos ? p : p - start));
            if (!piece.empty())
                pieces.push_back(std::move(piece));
            if (p == std::string::npos)
                break;
            start = p + 2;
        }
        block.Delete(i);
        for (size_t k = 0; k < pieces.size(); ++k)
            block.Insert(i + int(k), pieces[k]);
        i += int(pieces.size()) - 1;
    }
}

std::string TKvHeaderList::NameAtLine(int index) const
{
    const std::string& line = Get(index);
    const std::string sep = kv::TrimRight(NameSeparator);
    if (sep.empty())
        return {};
    // Upper-casing changes only letters, so a separator without letters stands at the same place
    // in the line as in its upper case: only the name needs the upper case, not the whole line.
    const bool sepHasLetter =
        std::any_of(sep.begin(), sep.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (CaseSensitiveNames || !sepHasLetter) {
        const size_t p = line.find(sep);
        if (p == std::string::npos)
            return {};
        return CaseSensitiveNames ? line.substr(0, p) : kv::UpperCase(std::string_view(line).substr(0, p));
    }
    std::string upper = kv::UpperCase(line);
    const size_t p = upper.find(sep);
    if (p == std::string::npos)
        return {};
    upper.resize(p);
    return upper;
}

std::string TKvHeaderList::ValueAtLine(int index) const
{
    if (index < 0 || index >= Count())
        return {};
    const std::string& line = Get(index);
    size_t skip = NameAtLine(index).size() + 1;
    const std::string_view first = skip < line.size() ? std::string_view(line).substr(skip) : std::string_view();
    if (!UnfoldLines)
        return kv::Trim(first);
    // The pieces, each trimmed, joined by one space; a piece that trims to nothing adds no space.
    std::string value;
    size_t total = first.size();
    for (int i = index + 1; i < Count() && IsContinuation(Get(i)); ++i)
        total += Get(i).size() + 1;
    value.reserve(total);
    auto append = [&value](std::string_view piece) {
        const std::string_view t = TrimmedView(piece);
        if (t.empty())
            return;
        if (!value.empty())
            value += ' ';
        value += t;
    };
    append(first);
    for (int i = index + 1; i < Count() && IsContinuation(Get(i)); ++i)
        append(Get(i));
    return value;
}

int TKvHeaderList::IndexOfHeader(std::string_view name) const
{
    for (int i = 0; i < Count(); ++i) {
        // RFC 5322 section 4.5: the obsolete syntax lets blanks stand between a field's name
        // and its colon ("Subject :"); they are no part of the name.
        std::string lineName = NameAtLine(i);
        while (!lineName.empty() && (lineName.back() == ' ' || lineName.back() == '\t'))
            lineName.pop_back();
        if (kv::AnsiSameText(lineName, name))
            return i;
    }
    return -1;
}

std::string TKvHeaderList::HeaderValue(std::string_view name) const
{
    return ValueAtLine(IndexOfHeader(name));
}

void TKvHeaderList::SetHeader(std::string_view name, std::string_view value)
{
    int i = IndexOfHeader(name);
    if (!value.empty()) {
        if (i == -1)
            i = Add(std::string());
        std::string line;
        line.reserve(name.size() + NameSeparator.size() + value.size());
        line += name;
        line += NameSeparator;
        AppendHeaderSafe(line, value, 0, value.size());
        if (FoldLines) {
            DeleteContinuationLines(i);
            ReplaceWithFoldedLines(line, i);
        } else {
            Put(i, std::move(line));
        }
    } else if (i != -1) {
        if (FoldLines)
            DeleteContinuationLines(i);
        Delete(i);
    }
}

void TKvHeaderList::PutParametersOnLines(std::string_view name)
{
    const std::string value = HeaderValue(name);
    std::string folded;
    folded.reserve(value.size() + 16);
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"')
            quoted = !quoted;
        folded += c;
        if (c == ';' && !quoted) {
            while (i + 1 < value.size() && (value[i + 1] == ' ' || value[i + 1] == '\t'))
                ++i;
            folded += "\r\n\t";
        }
    }
    SetHeader(name, folded);
}

void TKvHeaderList::DeleteContinuationLines(int index)
{
    if (index + 1 < 0)
        return;
    int end = index + 1;
    while (end < Count() && IsContinuation(Get(end)))
        ++end;
    // From the last one back, so that the lines still to delete are not moved again and again.
    for (int i = end - 1; i > index; --i)
        Delete(i);
}

void TKvHeaderList::ReplaceWithFoldedLines(std::string_view text, int index)
{
    std::vector<std::string> folded = FoldedLines(text);
    const int n = int(folded.size());
    if (n == 0) {
        // Only a text made of line breaks and blanks folds into nothing; it leaves no line behind
        // rather than a header line without a name.
        Delete(index);
        return;
    }
    // In order, each after the one before: only the lines below the header move.
    Put(index, std::move(folded[0]));
    for (int k = 1; k < n; ++k)
        Insert(index + k, std::move(folded[size_t(k)]));
}

std::unique_ptr<TStringList> TKvHeaderList::FoldIntoLines(std::string_view text) const
{
    auto lines = std::make_unique<TStringList>();
    for (std::string& line : FoldedLines(text))
        lines->Add(std::move(line));
    return lines;
}

std::vector<std::string> TKvHeaderList::FoldedLines(std::string_view text) const
{
    // Only blanks and TABs: a break after a comma would add a blank that a reader keeps in an
    // unstructured header ("aaa,bcd" must not come back as "aaa, bcd"); our address lists already
    // hold a blank after every comma.
    // Nor at the blanks between the name's colon and the value: a reader keeps a blank that begins
    // the continuation line as the first character of the value.
    int valueStart = 0;
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
        size_t q = colon + 1;
        while (q < text.size() && (text[q] == ' ' || text[q] == '\t'))
            ++q;
        valueStart = int(q);
    }
    const std::string w = WrapHeaderText(text, "\r\n ", "\t ", FoldLength, valueStart);
    std::vector<std::string> lines;
    auto add = [&](std::string_view piece) {
        std::string trimmed = kv::TrimRight(piece);
        // A line of nothing but blanks would end the header block (or stand as an empty
        // continuation line); only the first line, which holds the name, is always kept.
        if (trimmed.empty() && !lines.empty())
            return;
        lines.push_back(std::move(trimmed));
    };
    size_t start = 0;
    while (start < w.size()) {
        size_t p = w.find("\r\n", start);
        if (p == std::string::npos) {
            add(std::string_view(w).substr(start));
            break;
        }
        add(std::string_view(w).substr(start, p - start));
        start = p + 2;
    }
    return lines;
}

// Positions below count from 1, as the folding rules are stated; at(p) reads Line[p].
//
// A fold must never change the header's text: a reader unfolds by removing the CR LF alone
// (RFC 5322 section 2.2.3). So a break is made only in front of a blank or TAB that already stands
// in the text, which then begins the continuation line, and before the first of a run of them, so
// that the line above keeps no trailing blank to lose. A break character that is no blank (a comma, say) gets the whole
// break text after it, which adds a blank: a caller lists such a character only where that is harmless.
std::string WrapHeaderText(std::string_view line, std::string_view breakText, std::string_view breakChars,
                           int maxColumn, int noBreakUpTo)
{
    const long long len = static_cast<long long>(line.size());
    auto at = [&](long long p) { return line[size_t(p - 1)]; };
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::array<bool, 256> breakTable{};
    for (char b : breakChars)
        breakTable[static_cast<unsigned char>(b)] = true;
    auto isBreakChar = [&](char c) { return breakTable[static_cast<unsigned char>(c)]; };
    auto piece = [&](long long from, long long to) {
        return to < from ? std::string_view() : line.substr(size_t(from - 1), size_t(to - from + 1));
    };

    long long col = 1, pos = 1, linePos = 1, breakPos = 0;
    // A break before the blank at breakPos (true), or after the break character there (false).
    bool breakBefore = true;
    char quote = ' ';
    bool existingBreak = false;
    // Whether a double quote at p opens a quoted string: only when a closing one follows. A lone
    // double quote (an inch mark in a subject) is a character like any other; taken as an opening
    // quote it would keep the rest of the header from ever folding. Once one has no closing quote
    // no later one has either, so the look-ahead reads each character at most once more.
    bool unmatchedQuote = false;
    auto opensQuotedString = [&](long long p) {
        for (long long q = p + 1; !unmatchedQuote && q <= len; ++q) {
            if (at(q) == '\\')
                ++q;
            else if (at(q) == '"')
                return true;
        }
        unmatchedQuote = true;
        return false;
    };
    std::string result;
    result.reserve(line.size() + line.size() / 32 + 8);

    while (pos <= len) {
        const char c = at(pos);
        if (kv::IsLeadByte(static_cast<unsigned char>(c))) {
            ++pos;
            ++col;
        } else if (c == '\r' && quote == ' ') {
            // A line break that is followed by a blank or TAB is a fold of the caller's own.
            existingBreak = pos + 2 <= len && at(pos + 1) == '\n' && isBlank(at(pos + 2));
            if (existingBreak) {
                pos += 2;
                breakPos = pos;
            }
        } else if (c == '"' && (quote == '"' || opensQuotedString(pos))) {
            quote = quote == '"' ? ' ' : '"';
        } else if (c == '\\' && quote == '"') {
            // The character after a backslash in a quoted string is taken as it is (it may be a
            // double quote that does not end the string).
            if (pos < len) {
                ++pos;
                ++col;
            }
        } else if (quote == ' ' && isBlank(c) && isBreakChar(c)) {
            // Reading joins a continuation line to the line above with one space and drops what
            // surrounds it up to the blank, so only a lone space between two other characters
            // folds without changing the text: never a TAB, never inside a run of blanks.
            auto isSpace = [](char x) { return static_cast<unsigned char>(x) <= ' '; };
            if (c == ' ' && pos > noBreakUpTo && pos > 1 && !isSpace(at(pos - 1)) && pos < len &&
                !isSpace(at(pos + 1))) {
                breakPos = pos;
                breakBefore = true;
            }
        } else if (quote == ' ' && isBreakChar(c)) {
            breakPos = pos;
            breakBefore = false;
        }
        ++pos;
        ++col;
        if (quote == '"')
            continue;
        if (existingBreak) {
            col = pos - breakPos;
            result += piece(linePos, breakPos);
            linePos = breakPos + 1;
            existingBreak = false;
            continue;
        }
        if (col > maxColumn && breakPos > linePos) {
            col = pos - breakPos;
            if (breakBefore) {
                result += piece(linePos, breakPos - 1);
                linePos = breakPos;
            } else {
                result += piece(linePos, breakPos);
                linePos = breakPos + 1;
            }
            // A quoted string that passed the column (no break is made inside one) moves to the
            // next line whole, the break in front of it like any other (RFC 5322 section 2.2.3), so
            // that the lines after it fold at the column as the first one does. A break is worth
            // making only when text other than blanks follows the scan position: a quoted string
            // that ends the header (the message's Content-Type with its boundary) stays on its
            // line.
            long long next = pos;
            while (next <= len && (isBreakChar(at(next)) || at(next) == '\r' || at(next) == '\n'))
                ++next;
            pos = next;
            if (next < len)
                result += breakBefore ? std::string_view("\r\n") : breakText;
            breakPos = linePos;
        }
    }
    if (linePos <= len)
        result += line.substr(size_t(linePos - 1));
    return result;
}

std::string CharSpan(unsigned char first, unsigned char last)
{
    std::string r;
    for (int c = first; c <= last; ++c)
        r += static_cast<char>(c);
    return r;
}

std::string AppendHexByte(std::string_view prefix, uint8_t value)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string r(prefix.substr(0, std::min<size_t>(prefix.size(), 253)));
    r += digits[value >> 4];
    r += digits[value & 15];
    return r;
}

void BoundedMove(const TKvShortBuffer& source, int sourceIndex, std::span<uint8_t> dest, int destIndex, int count)
{
    const long long src = sourceIndex, dst = destIndex, n = count;
    if (src < 0 || src > 255 || dst < 0 || dst >= static_cast<long long>(dest.size()))
        throw EKvRangeError();
    if (n <= 0)
        return;
    // A run that leaves either buffer would read or write memory that is not ours.
    if (src + n > static_cast<long long>(source.size()) || dst + n > static_cast<long long>(dest.size()))
        throw EKvRangeError();
    std::memmove(dest.data() + dst, source.data() + src, size_t(n));
}
