// Header lines of a message or a part: one list line per physical header line, read with the
// continuation lines joined, found by name without regard to case, set with folding at column 78
// (within the 78 characters a line should keep to, RFC 5322 section 2.1.1).
#pragma once

#include "KvClasses.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TKvHeaderList : public TStringList {
public:
    KV_CLASS_NAME(TKvHeaderList)
    TKvHeaderList() = default;

    // Written between name and value; without its trailing blanks it ends the name on reading.
    std::string NameSeparator = ": ";
    bool CaseSensitiveNames = false;
    bool UnfoldLines = true;
    bool FoldLines = true;
    int FoldLength = 78;

    // Name part of the line (upper-cased unless CaseSensitiveNames); "" when the line holds no
    // separator or starts with it. A bad index raises the list's index error.
    std::string NameAtLine(int index) const;
    // Value of the header starting at the index, continuation lines joined; "" outside the list.
    std::string ValueAtLine(int index) const;
    int IndexOfHeader(std::string_view name) const;
    std::string HeaderValue(std::string_view name) const;
    // Sets or replaces the header in place, or deletes it (and its continuation lines) when the
    // value is empty; a new header goes to the end. The value passes HeaderSafeValue first, so
    // that it can never add a header line of its own.
    void SetHeader(std::string_view name, std::string_view value);

    // Sets the header again with a fold (RFC 5322 section 2.2.3: CR LF and a TAB) after every
    // ";" of its value outside double quotes, the blanks after it dropped: each of its parameters
    // on a line of its own, whatever their length. A header that is not there stays away.
    void PutParametersOnLines(std::string_view name);

    void DeleteContinuationLines(int index);
    void ReplaceWithFoldedLines(std::string_view text, int index);
    std::unique_ptr<TStringList> FoldIntoLines(std::string_view text) const;

private:
    // The folded lines of the text, as FoldIntoLines gives them.
    std::vector<std::string> FoldedLines(std::string_view text) const;
};

// A header value that cannot add a header line: a CR LF followed by a blank or TAB (a fold) stays,
// every other CR or LF becomes a blank.
std::string HeaderSafeValue(std::string_view value);
// Appends text[from, to) made safe the same way (a fold may reach past 'to' into the text).
void AppendHeaderSafe(std::string& out, std::string_view text, size_t from, size_t to);
// The same for text that must stay on one line (a part's header line): every CR or LF becomes
// a blank.
std::string HeaderSafeLine(std::string_view value);

// Every line of a header block stays one header line: a line that holds a line break of its own
// (an extra header line, a received line with a stray CR, a folded parameter) is split at its folds
// (CR LF and a blank or TAB) and its other CR and LF become blanks; a line of nothing but blanks,
// which would end the block early, is deleted.
void KeepHeaderLinesWhole(TStringList& block);

// Folds a line once it has grown past maxColumn, outside double quotes: a break in front of a
// blank or TAB that is among breakChars (the blank then begins the continuation line, so the text
// unfolds unchanged), or breakText after any other break character. A CR LF followed by a blank or
// TAB already in the line is kept and restarts the column count.
// Blanks at positions up to noBreakUpTo (counted from 1) are never break positions.
std::string WrapHeaderText(std::string_view line, std::string_view breakText, std::string_view breakChars,
                           int maxColumn, int noBreakUpTo = 0);

// Every character code from first to last, both included; "" when last is below first.
std::string CharSpan(unsigned char first, unsigned char last);

// The prefix followed by the byte's two upper-case hex digits (a short text: at most 255 chars).
std::string AppendHexByte(std::string_view prefix, uint8_t value);

using TKvShortBuffer = std::array<uint8_t, 256>;

// Copies count bytes from source[sourceIndex] to dest[destIndex], overlap allowed. Raises
// EKvRangeError before copying when an index, or the run it starts, lies outside its buffer.
void BoundedMove(const TKvShortBuffer& source, int sourceIndex, std::span<uint8_t> dest, int destIndex, int count);
