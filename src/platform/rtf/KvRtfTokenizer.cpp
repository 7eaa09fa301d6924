/*
 * Next reads one byte at pos_ and returns a brace, a plain byte or, after a backslash, whatever
 * ControlSequence makes of what follows; it skips line ends. ControlSequence reads a hex escape, a
 * control symbol, or a word with an optional signed value and one delimiting space, and for \bin
 * takes the bytes after it as a view. GroupRest looks ahead without moving pos_.
 */
#include "KvRtfTokenizer.h"

#include <algorithm>

namespace kv::rtf::parse {

bool TTokenizer::Next(TToken& token)
{
    while (pos_ < data_.size()) {
        const unsigned char c = At(pos_++);
        switch (c) {
        case '{':
            token.kind = TToken::OpenGroup;
            return true;
        case '}':
            token.kind = TToken::CloseGroup;
            return true;
        case '\\':
            // A backslash that ends the data stands for nothing.
            if (pos_ >= data_.size())
                break;
            // pos_ is already past the backslash and, by the check above, still within the data.
            ControlSequence(token);
            return true;
        case '\r':
        case '\n':
            break; // line ends of the RTF text itself are not document text
        default:
            token.kind = TToken::Byte;
            token.symbol = c;
            return true;
        }
    }
    token.kind = TToken::End;
    return false;
}

void TTokenizer::ControlSequence(TToken& token)
{
    const unsigned char c = At(pos_);
    if (!IsLetter(c)) {
        ++pos_;
        if (c == '\'') {
            token.kind = TToken::Hex;
            token.value = 0;
            token.digits = 0;
            // At most two digits: "\'4x" gives value 4 and digits 1, leaving "x" as text; "\'zz"
            // gives digits 0.
            for (; token.digits < 2 && pos_ < data_.size() && HexValue(At(pos_)) >= 0; ++token.digits, ++pos_)
                token.value = token.value * 16 + HexValue(At(pos_));
            return;
        }
        token.kind = TToken::Symbol;
        token.symbol = c;
        return;
    }
    token.kind = TToken::Word;
    token.word.clear();
    while (pos_ < data_.size() && IsLetter(At(pos_))) {
        // Letters past the limit are still consumed, so a long word yields one token.
        if (token.word.size() < kMaxWordLength)
            token.word += static_cast<char>(At(pos_));
        ++pos_;
    }
    token.hasParam = false;
    token.param = 0;
    bool negative = false;
    // A minus counts only when a digit follows, so "\li-x" leaves "-" as text.
    if (pos_ + 1 < data_.size() && At(pos_) == '-' && IsDigit(At(pos_ + 1))) {
        negative = true;
        ++pos_;
    }
    while (pos_ < data_.size() && IsDigit(At(pos_))) {
        token.hasParam = true;
        // Once the value reaches kMaxParam, further digits are consumed but ignored; the largest
        // value stays below ten times the limit.
        if (token.param < kMaxParam)
            token.param = token.param * 10 + (At(pos_) - '0');
        ++pos_;
    }
    if (negative)
        token.param = -token.param;
    if (pos_ < data_.size() && At(pos_) == ' ')
        ++pos_;
    // \bin data: its count of bytes, clipped to what is there, whatever the destination.
    token.binary = {};
    if (token.word == "bin" && token.param > 0) {
        const std::size_t left = data_.size() - pos_;
        const std::size_t n =
            static_cast<std::size_t>(token.param) < left ? static_cast<std::size_t>(token.param) : left;
        token.binary = data_.substr(pos_, n);
        pos_ += n;
    }
}

std::string TTokenizer::GroupRest() const
{
    // The tokenizer stands inside the open group, so one closing brace ends it.
    int depth = 1;
    std::size_t end = pos_;
    for (; end < data_.size(); ++end) {
        if (data_[end] == '\\')
            ++end; // an escaped brace counts for nothing
        else if (data_[end] == '{')
            ++depth;
        else if (data_[end] == '}' && --depth == 0)
            break;
    }
    // A backslash as the last byte leaves end past the data, and an unclosed group runs to the
    // end; the min covers both.
    return std::string(data_.substr(pos_, std::min(end, data_.size()) - pos_));
}

} // namespace kv::rtf::parse
