// The 3-to-4 family: three bytes become four characters of a 64-character alphabet, a last group
// of one or two bytes is completed with a fill character. Base64, uuencode, xxencode and BinHex
// share this arithmetic and differ in alphabet, fill character and what surrounds the groups.
#pragma once

#include "KvCoder.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One entry per character code 1..127 (code c at index c - 1): the character's 6-bit value in the
// alphabet, or 255 for a character outside it. Codes 0 and 128..255 have no entry.
using TKvDecodeTable = std::array<uint8_t, 127>;

class TKvEncoder3to4 : public TKvEncoder {
public:
    KV_CLASS_NAME(TKvEncoder3to4)
    explicit TKvEncoder3to4(TComponent* owner = nullptr) : TKvEncoder(owner) {}

    std::string EncodeStream(TStream& source, int32_t byteCount) override;

    // Exactly 4 * ((n + 2) / 3) alphabet characters for n >= 1 bytes, no line breaks. Raises
    // EKvRangeError for no bytes and EKvAssertionFailed without an alphabet.
    TKvBytes EncodeGroups(std::span<const uint8_t> bytes);

    const std::string& CodingTable() const { return codingTable_; }
    char FillChar() const { return fillChar_; }
    void SetFillChar(char c) { fillChar_ = c; }

protected:
    // Only InitializeComponent of a subclass sets the alphabet (64 one-byte characters).
    void SetCodingTable(std::string_view table);

private:
    // Writes the groups of n >= 1 bytes to out, which holds exactly 4 * ((n + 2) / 3) bytes.
    void EncodeGroupsInto(const uint8_t* in, size_t n, char* out, size_t outLen);
    void PreparePairTable();

    std::string codingTable_;
    char fillChar_ = '=';
    // Two output characters per 12 input bits, made from codingTable_ for long inputs.
    std::vector<uint16_t> pairTable_;
    std::string pairTableSource_;
};

class TKvDecoder4to3 : public TKvDecoder {
public:
    KV_CLASS_NAME(TKvDecoder4to3)
    explicit TKvDecoder4to3(TComponent* owner = nullptr) : TKvDecoder(owner) { reverseTable_.fill(255); }

    void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) override;

    // Decodes the complete groups of four from startPos (1-based) on. wantedCount -1 stops after
    // the first group whose third or fourth character is the fill character; another count is the
    // number of bytes wanted. Raises EKvRangeError for a character of code 0 or above 127, for a
    // group that has no room in the output and for a start before the text or a count below -1.
    TKvBytes DecodeGroups(std::span<const uint8_t> chars, int32_t startPos, int32_t wantedCount) const;

    // Fills the table from the alphabet; a character of code 0 or above 127 raises EKvRangeError.
    static void BuildDecodeTable(std::string_view alphabet, TKvDecodeTable& table);

    const TKvDecodeTable& ReverseTable() const { return reverseTable_; }
    char FillChar() const { return fillChar_; }
    void SetFillChar(char c) { fillChar_ = c; }

protected:
    // InitializeComponent of a subclass copies its alphabet's table here.
    void SetReverseTable(const TKvDecodeTable& table) { reverseTable_ = table; }

private:
    TKvDecodeTable reverseTable_;
    char fillChar_ = '=';
};
