// The RTF reader's tokenizer: cuts rich text into group braces, control words with their values,
// control symbols, hexadecimal bytes and plain bytes. It knows nothing of destinations; the
// reader dispatches each token by the destination it stands in. Internal to the RTF reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::rtf::parse {

// Control words longer than this are cut (no RTF word is), so a malformed one stays small.
constexpr std::size_t kMaxWordLength = 32;
// Values beyond this stop growing: a run of digits cannot overflow.
constexpr long long kMaxParam = 1000000000LL;

// ASCII classes, whatever the user's locale: RTF's syntax is ASCII.
inline bool IsLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
// The value of a hexadecimal digit; -1 for any other byte.
inline int HexValue(unsigned char c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct TToken {
    enum TKind {
        End,        // the data is used up
        OpenGroup,  // "{"
        CloseGroup, // "}"
        Word,       // a control word: word, hasParam, param; \bin's bytes in binary
        Symbol,     // a control symbol other than \': symbol
        Hex,        // \' and up to two hexadecimal digits: value, digits (0 when none followed)
        Byte        // any other byte but a line end of the RTF text itself: symbol
    };
    TKind kind = End;
    std::string word;
    bool hasParam = false;
    long long param = 0;
    unsigned char symbol = 0;
    int value = 0;
    int digits = 0;
    std::string_view binary;
};

class TTokenizer {
public:
    explicit TTokenizer(std::string_view data) : data_(data) {}

    // The next token into token; false, with an End token, when the data is used up.
    bool Next(TToken& token);
    // The rest of the open group from where the tokenizer stands, up to its closing brace.
    std::string GroupRest() const;

private:
    unsigned char At(std::size_t i) const { return static_cast<unsigned char>(data_[i]); }
    void ControlSequence(TToken& token);

    std::string_view data_;
    std::size_t pos_ = 0;
};

} // namespace kv::rtf::parse
