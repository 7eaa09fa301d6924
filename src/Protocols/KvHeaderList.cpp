/*
 * Keeps header lines of the form name, separator, value in a string list and reads and writes them
 * by name. A line that starts with a blank or tab continues the header above it. Lookups go from
 * NameAtLine through IndexOfHeader to ValueAtLine, which can join continuation lines back into one
 * value. When FoldLines is set, SetHeader drops a header's old continuation lines and puts the
 * text from WrapHeaderText, split by FoldIntoLines, in its place. Small helpers for byte spans,
 * hex bytes and bounded buffer moves follow.
 */
#include "KvHeaderList.h"

#include "KvSysUtils.h"

#include <cstring>

namespace {

// An empty line is never a continuation, so it stops both unfolding and deletion of continuations.
bool IsContinuation(const std::string& line)
{
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

} // namespace

std::string TKvHeaderList::NameAtLine(int index) const
{
    // When names are case-insensitive the name comes back upper-cased, which still matches in
    // IndexOfHeader because AnsiSameText ignores case.
    std::string line = CaseSensitiveNames ? Get(index) : kv::UpperCase(Get(index));
    // Only the separator's trailing blanks are dropped, so with ": " the name ends at the first
    // colon.
    const std::string sep = kv::TrimRight(NameSeparator);
    if (sep.empty())
        return {};
    // For example "Subject: Hi" gives "Subject", or "SUBJECT" when names are case-insensitive; a
    // line without the separator has no name.
    size_t p = line.find(sep);
    if (p == std::string::npos)
        return {};
    line.resize(p);
    return line;
}

std::string TKvHeaderList::ValueAtLine(int index) const
{
    if (index < 0 || index >= Count())
        return {};
    const std::string& line = Get(index);
    // The value starts one character past the name, so for "Subject: Hi" skip is 8, the rest is "
    // Hi", and trimming leaves "Hi".
    size_t skip = NameAtLine(index).size() + 1;
    std::string value = skip < line.size() ? line.substr(skip) : std::string();
    if (UnfoldLines) {
        // Each continuation line is trimmed and joined with one space, so "A: x" followed by "\t
        // y" reads as "x y".
        for (int i = index + 1; i < Count() && IsContinuation(Get(i)); ++i)
            value = kv::Trim(value) + ' ' + kv::Trim(Get(i));
    }
    return kv::Trim(value);
}

int TKvHeaderList::IndexOfHeader(std::string_view name) const
{
    // The first line whose name matches wins; -1 means no header has that name.
    for (int i = 0; i < Count(); ++i)
        if (kv::AnsiSameText(NameAtLine(i), name))
            return i;
    return -1;
}

std::string TKvHeaderList::HeaderValue(std::string_view name) const
{
    // A missing header gives -1, which the range check in ValueAtLine turns into an empty string.
    return ValueAtLine(IndexOfHeader(name));
}

void TKvHeaderList::SetHeader(std::string_view name, std::string_view value)
{
    int i = IndexOfHeader(name);
    // An empty value removes the header. A header that does not exist yet is appended at the end
    // of the list.
    if (!value.empty()) {
        if (i == -1)
            i = Add(std::string());
        std::string line = std::string(name) + NameSeparator + std::string(value);
        if (FoldLines) {
            // The old continuation lines must go first, or they would still be read as part of the
            // new value.
            DeleteContinuationLines(i);
            ReplaceWithFoldedLines(line, i);
        } else {
            Put(i, std::move(line));
        }
    } else if (i != -1) {
        // Continuations are removed while the index still points at the header line, and only then
        // the line itself.
        if (FoldLines)
            DeleteContinuationLines(i);
        Delete(i);
    }
}

void TKvHeaderList::DeleteContinuationLines(int index)
{
    // The loop always deletes index + 1, because each deletion moves the next line up into that
    // place.
    while (index + 1 < Count() && index + 1 >= 0 && IsContinuation(Get(index + 1)))
        Delete(index + 1);
}

void TKvHeaderList::ReplaceWithFoldedLines(std::string_view text, int index)
{
    std::unique_ptr<TStringList> folded = FoldIntoLines(text);
    const int n = folded->Count();
    if (n == 0) {
        // Only a text made of line breaks and blanks folds into nothing; it leaves no line behind
        // rather than a header line without a name.
        Delete(index);
        return;
    }
    // The last piece replaces the header line, and the earlier pieces are inserted at the same
    // index in reverse. For pieces A, B, C: put C, insert B to get B, C, then insert A to get A,
    // B, C.
    Put(index, folded->Get(n - 1));
    for (int k = n - 2; k >= 0; --k)
        Insert(index, folded->Get(k));
}

std::unique_ptr<TStringList> TKvHeaderList::FoldIntoLines(std::string_view text) const
{
    // Each break is CR LF plus a blank, so every piece after the first starts with a blank and
    // reads back as a continuation.
    const std::string w = WrapHeaderText(text, "\r\n ", "\t ,", FoldLength);
    auto lines = std::make_unique<TStringList>();
    size_t start = 0;
    while (start < w.size()) {
        // Each piece loses its trailing blanks but keeps its leading blank, which marks it as a
        // continuation.
        size_t p = w.find("\r\n", start);
        if (p == std::string::npos) {
            lines->Add(kv::TrimRight(std::string_view(w).substr(start)));
            break;
        }
        lines->Add(kv::TrimRight(std::string_view(w).substr(start, p - start)));
        start = p + 2;
    }
    return lines;
}

// Positions below count from 1, as the folding rules are stated; at(p) reads Line[p].
std::string WrapHeaderText(std::string_view line, std::string_view breakText, std::string_view breakChars,
                           int maxColumn)
{
    const long long len = static_cast<long long>(line.size());
    auto at = [&](long long p) { return line[size_t(p - 1)]; };
    auto isBreakChar = [&](char c) { return breakChars.find(c) != std::string_view::npos; };
    auto piece = [&](long long from, long long to) { return line.substr(size_t(from - 1), size_t(to - from + 1)); };

    // col is the current output column, linePos is where the piece not yet written starts, and
    // breakPos is the last allowed break point, with 0 meaning none.
    long long col = 1, pos = 1, linePos = 1, breakPos = 0;
    char quote = ' ';
    bool existingBreak = false;
    std::string result;
    result.reserve(line.size() + line.size() / 32 + 8);

    while (pos <= len) {
        const char c = at(pos);
        // A lead byte also skips its trail byte, so a break never splits a double-byte character.
        if (kv::IsLeadByte(static_cast<unsigned char>(c))) {
            ++pos;
            ++col;
        } else if (!breakText.empty() && c == breakText[0]) {
            if (quote == ' ') {
                // A break text already in the input, compared without case, is kept as a break.
                // pos moves to its last character.
                existingBreak = size_t(len - pos + 1) >= breakText.size() &&
                                kv::SameText(line.substr(size_t(pos - 1), breakText.size()), breakText);
                if (existingBreak) {
                    pos += static_cast<long long>(breakText.size()) - 1;
                    breakPos = pos;
                }
            }
        } else if (isBreakChar(c)) {
            if (quote == ' ')
                breakPos = pos;
        } else if (c == '"') {
            // Each double quote toggles the quote state. Inside quotes no break point is recorded
            // and no wrap happens.
            quote = quote == '"' ? ' ' : '"';
        }
        ++pos;
        ++col;
        if (quote == '"')
            continue;
        // The line wraps at a break already in the input, or once the column passes maxColumn with
        // a break point after the start of the piece. The piece up to the break is written, then
        // break characters and CR or LF are skipped.
        if (existingBreak || (col > maxColumn && breakPos > linePos)) {
            // The column restarts at the number of characters read since the break point.
            col = pos - breakPos;
            result += piece(linePos, breakPos);
            if (c != '"') {
                while (pos <= len && (isBreakChar(at(pos)) || at(pos) == '\r' || at(pos) == '\n'))
                    ++pos;
                if (!existingBreak && pos < len)
                    result += breakText;
            }
            // The next piece starts just after the break point.
            ++breakPos;
            linePos = breakPos;
            existingBreak = false;
        }
    }
    // Whatever follows the last break is written unchanged.
    if (linePos <= len)
        result += line.substr(size_t(linePos - 1));
    return result;
}

// Builds a string of every byte value from first to last inclusive, or an empty one when first >
// last. The int counter cannot wrap at 255.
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
    // The prefix is cut to 253 characters so the result is at most 255. For example "%" and 0x2F
    // give "%2F".
    std::string r(prefix.substr(0, std::min<size_t>(prefix.size(), 253)));
    r += digits[value >> 4];
    r += digits[value & 15];
    return r;
}

void BoundedMove(const TKvShortBuffer& source, int sourceIndex, std::span<uint8_t> dest, int destIndex, int count)
{
    const long long src = sourceIndex, dst = destIndex, n = count;
    // The indexes are checked before the count, so a bad index throws even when count is zero.
    // sourceIndex may only be 0 to 255.
    if (src < 0 || src > 255 || dst < 0 || dst >= static_cast<long long>(dest.size()))
        throw EKvRangeError();
    if (n <= 0)
        return;
    // A run that leaves either buffer would read or write memory that is not ours.
    if (src + n > static_cast<long long>(source.size()) || dst + n > static_cast<long long>(dest.size()))
        throw EKvRangeError();
    std::memmove(dest.data() + dst, source.data() + src, size_t(n));
}
