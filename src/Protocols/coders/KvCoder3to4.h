// The 3-to-4 family: three bytes become four characters of a 64-character alphabet, a last group
// of one or two bytes is completed with a fill character. Base64, uuencode, xxencode and BinHex
// share this arithmetic and differ in alphabet, fill character and what surrounds the groups.
#pragma once

#include "coders/KvCoder.h"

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

    // Streaming: the groups of all chunks as one run of alphabet characters, the last group of one
    // or two bytes completed with the fill character at Finish. With a line length set, a CR LF
    // follows every LineLength characters and Finish ends a last, shorter line with CR LF.
    void Encode(const uint8_t* data, size_t size, std::string& out) override;
    using TKvEncoder::Encode;
    void Finish(std::string& out) override;

    // Characters per line of the streaming form, a multiple of 4 (other values are rounded down;
    // 0, the default, writes no line breaks). Set it before a job starts, not during one.
    size_t LineLength() const { return lineLength_; }
    void SetLineLength(size_t chars) { lineLength_ = chars / 4 * 4; }

    // Exactly 4 * ((n + 2) / 3) alphabet characters for n >= 1 bytes, no line breaks. Raises
    // EKvRangeError for no bytes and EKvAssertionFailed without an alphabet.
    TKvBytes EncodeGroups(std::span<const uint8_t> bytes);

    const std::string& CodingTable() const { return codingTable_; }
    char FillChar() const { return fillChar_; }
    void SetFillChar(char c) { fillChar_ = c; }

protected:
    // Only InitializeComponent of a subclass sets the alphabet (64 one-byte characters).
    void SetCodingTable(std::string_view table);
    // Appends the groups of n >= 1 bytes (with fill characters), as EncodeGroups makes them.
    void AppendGroups(const uint8_t* in, size_t n, std::string& out);

private:
    // What a streaming job keeps between calls: up to two bytes of a group and how many characters
    // the current line holds.
    struct TStreamState {
        uint8_t group[3] = {};
        size_t groupLength = 0;
        size_t lineChars = 0;
    };

    // Writes the groups of n >= 1 bytes to out, which holds exactly 4 * ((n + 2) / 3) bytes.
    void EncodeGroupsInto(const uint8_t* in, size_t n, char* out, size_t outLen);
    // Appends the groups of n bytes, a multiple of 3, with the line layout of lineLength.
    void AppendWholeGroups(const uint8_t* in, size_t n, size_t lineLength, bool pairs, TStreamState& state,
                           std::string& out);
    void EncodeInto(const uint8_t* data, size_t size, size_t lineLength, TStreamState& state, std::string& out);
    void FinishInto(size_t lineLength, TStreamState& state, std::string& out);
    void PreparePairTable();

    TStreamState state_;
    size_t lineLength_ = 0;

    std::string codingTable_;
    char fillChar_ = '=';
    // Two output characters per 12 input bits, made from codingTable_ for long inputs.
    std::vector<uint16_t> pairTable_;
    std::string pairTableSource_;
};

class TKvDecoder4to3 : public TKvDecoder {
public:
    KV_CLASS_NAME(TKvDecoder4to3)
    explicit TKvDecoder4to3(TComponent* owner = nullptr) : TKvDecoder(owner)
    {
        reverseTable_.fill(255);
        BuildLookup();
    }

    void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) override;

    // Streaming: the chunks decode as their joined text decodes in one DecodeInto(text, 1, -1):
    // complete groups of four as they come, a partial group kept for the next chunk, no more
    // groups after the first whose third or fourth character is the fill character. A group with
    // a character of code 0 or above 127 raises EKvRangeError (bytes of earlier chunks stay
    // written). FinishDecoding drops a last partial group and writes what the stop leaves.
    void Decode(std::string_view chunk) override;
    void FinishDecoding() override;

    // Leaves every CR and LF out of the streaming form's text, so that data may be fed with its
    // line ends. Off by default: they are then characters outside the alphabet, as DecodeInto
    // takes them.
    bool IgnoreLineBreaks = false;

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
    void SetReverseTable(const TKvDecodeTable& table)
    {
        reverseTable_ = table;
        BuildLookup();
    }

    // What a streaming job keeps between chunks: a partial group, the characters and bytes so far,
    // and after a fill group its cut bytes, which only more text after it brings out.
    struct TStreamState {
        uint8_t group[4] = {};
        size_t groupLength = 0;
        int64_t chars = 0;
        int64_t bytes = 0;
        bool stopped = false;
        int cut = 0;
        uint8_t cutBytes[2] = {};
    };
    // Decodes one chunk into the state and writes its bytes in one piece.
    void DecodeChunk(std::string_view chunk, bool ignoreLineBreaks, TStreamState& state);
    // Writes what a stop leaves and clears the state.
    void EndStream(TStreamState& state);

private:
    void BuildLookup();
    // Decodes the characters of one run (no line breaks left out) to out from o on; out has room
    // for three bytes per group and one more.
    void DecodeRun(const uint8_t* chars, size_t n, TStreamState& state, uint8_t* out, size_t& o);

    TKvDecodeTable reverseTable_;
    char fillChar_ = '=';
    // Every byte value: its 6-bit value, 255 outside the alphabet, bit 8 for codes without an entry.
    std::array<uint16_t, 256> lookup_{};
    TStreamState state_;
    TKvBytes work_;
};
