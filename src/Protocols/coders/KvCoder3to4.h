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
    // EKvCoderRangeError for no bytes and EKvAssertionFailed without an alphabet.
    TKvBytes EncodeGroups(std::span<const uint8_t> bytes);

    const std::string& CodingTable() const { return codingTable_; }
    char FillChar() const { return fillChar_; }
    void SetFillChar(char c) { fillChar_ = c; }

protected:
    // Only InitializeComponent of a subclass sets the alphabet (64 one-byte characters).
    void SetCodingTable(std::string_view table);
    // Appends the groups of the bytes as one job of their own, the last group completed with the
    // fill character, no line breaks: the one-shot forms' way through the streaming core.
    void EncodeAll(const uint8_t* in, size_t n, std::string& out);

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
    void AppendWholeGroups(const uint8_t* in, size_t n, size_t lineLength, TStreamState& state, std::string& out);
    void EncodeInto(const uint8_t* data, size_t size, size_t lineLength, TStreamState& state, std::string& out);
    void FinishInto(size_t lineLength, TStreamState& state, std::string& out);

    TStreamState state_;
    size_t lineLength_ = 0;

    std::string codingTable_;
    char fillChar_ = '=';
    // Two output characters per 12 input bits, made with the alphabet.
    std::vector<uint16_t> pairTable_;
};

// The reverse table of an alphabet, as BuildDecodeTable fills it: what each coder's process-wide
// table is made from, once.
TKvDecodeTable KvDecodeTableOf(std::string_view alphabet);

class TKvDecoder4to3 : public TKvDecoder {
public:
    KV_CLASS_NAME(TKvDecoder4to3)
    explicit TKvDecoder4to3(TComponent* owner = nullptr) : TKvDecoder(owner)
    {
        reverseTable_.fill(255);
        BuildLookup();
    }

    // Decodes the complete groups of four from startPos (1-based) on, as DecodeGroups does, and
    // writes the bytes: all of them with wantedCount -1, else at most wantedCount.
    void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) override;
    // Also begins a new job: the streaming state and the input offset start afresh.
    void StartDecoding(TStream& destination) override;

    // Streaming: the chunks decode as their joined text decodes in one DecodeInto(text, 1, -1):
    // complete groups of four as they come, a partial group kept for the next chunk, no more
    // groups after the first whose third or fourth character is the fill character. A group with
    // a character of code 0 or above 127 raises EKvCoderRangeError (bytes of earlier chunks stay
    // written). FinishDecoding drops a last partial group and writes what the stop leaves.
    void Decode(std::string_view chunk) override;
    void FinishDecoding() override;

    // Leaves every CR and LF out of the streaming form's text, so that data may be fed with its
    // line ends. Off by default: they are then characters outside the alphabet, as DecodeInto
    // takes them.
    bool IgnoreLineBreaks = false;
    // Reads the streaming form's text as received mail carries Base64 (RFC 2045 section 6.8):
    // every character outside the alphabet (blanks, line ends, 8-bit bytes, anything else) is left
    // out wherever it stands, and the data ends at the first fill character, which completes the
    // group it stands in when that group has two or three characters (one alone gives no byte).
    // FinishDecoding decodes a last incomplete group in the same way. Nothing in the text fails.
    // Off by default; it includes IgnoreLineBreaks.
    bool IgnoreNoise = false;

    // Where the text of the next call stands in the caller's whole input; the offset that an
    // EKvCoderRangeError names counts from the start of that input. 0 from StartDecoding on, and
    // every call moves it on by its text, so a streaming job counts through all its chunks. A
    // caller that hands over pieces of a larger text (lines without their line ends) sets it to
    // where each piece stands.
    int64_t InputOffset() const { return inputOffset_; }
    void SetInputOffset(int64_t offset) { inputOffset_ = offset; }

    // Decodes the complete groups of four from startPos (1-based) on. wantedCount -1 stops after
    // the first group whose third or fourth character is the fill character; another count is the
    // number of bytes wanted. The result has room for every complete group of the whole text (or
    // the count, rounded up to whole groups) less the bytes a stop cuts, zero where no group
    // wrote. Raises EKvCoderRangeError for a character of code 0 or above 127 (its offset in
    // chars), for a group that has no room in the output and for a start before the text or a
    // count below -1.
    TKvBytes DecodeGroups(std::span<const uint8_t> chars, int32_t startPos, int32_t wantedCount) const;

    // Fills the table from the alphabet; a character of code 0 or above 127 raises
    // EKvCoderRangeError with its index in the alphabet.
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

    // How a job reads its text: every character in groups (characters outside the alphabet take
    // the value 255), the same with CR and LF left out, or as received Base64 (IgnoreNoise).
    enum class TKvTextForm : uint8_t { Strict, WithoutLineBreaks, WithoutNoise };

    // What a job keeps between chunks: a partial group and where its characters stand, the
    // characters and bytes so far, and after a stop its cut bytes, which only more text after it
    // brings out.
    struct TStreamState {
        TKvTextForm form = TKvTextForm::Strict;
        // The number of bytes a counted job wants (Strict only); -1: the data ends at a fill group.
        int64_t wanted = -1;
        uint8_t group[4] = {};
        int64_t groupAt[4] = {};
        size_t groupLength = 0;
        // Characters that count for the room of the output (without the ones left out).
        int64_t chars = 0;
        // Bytes of the groups decoded, the held-back ones included.
        int64_t bytes = 0;
        bool stopped = false;
        int cut = 0;
        uint8_t cutBytes[2] = {};
    };
    // Decodes one chunk, whose first character stands at `at` in the input, into the state, and
    // writes its bytes in one piece.
    void DecodeChunk(std::string_view chunk, int64_t at, TStreamState& state);
    // Writes what the end of the job leaves and clears the state.
    void EndStream(TStreamState& state);
    // The form the streaming flags ask for.
    TKvTextForm StreamForm() const
    {
        return IgnoreNoise        ? TKvTextForm::WithoutNoise
               : IgnoreLineBreaks ? TKvTextForm::WithoutLineBreaks
                                  : TKvTextForm::Strict;
    }
    // The one-shot core: the whole text as one job of the state's form, the first `skipped`
    // counted characters passed over (they still count for the room), into bytes with what the
    // end leaves.
    TKvBytes DecodeWhole(std::string_view text, int64_t at, int64_t skipped, TStreamState state) const;

private:
    enum class TKvRunMode { Fill, Counted, Noise };

    void BuildLookup();
    // Decodes text of the state's form to out from o on, which has room for three bytes per group
    // it can complete and four more.
    void DecodeChars(const uint8_t* chars, size_t n, int64_t at, TStreamState& state, uint8_t* out, size_t& o) const;
    // The same for one run (no characters left out but noise), the one group loop of the family.
    template <TKvRunMode Mode>
    void DecodeRun(const uint8_t* chars, size_t n, int64_t at, TStreamState& state, uint8_t* out, size_t& o) const;
    // Completes received Base64's partial group of two or three characters as a fill character
    // does, at out (room for four bytes), and ends the data; returns the bytes written there, the
    // cut ones included (none for a group of one character).
    size_t CompleteGroup(TStreamState& state, uint8_t* out) const;
    // Ends a job: completes received Base64's last group at out (o moves past its bytes) and says
    // what the end adds after that: the first `spoilt` cut bytes, then `zeros` zero bytes.
    void EndJob(TStreamState& state, uint8_t* out, size_t& o, int64_t& spoilt, int64_t& zeros) const;
    // DecodeGroups on text whose first character stands at `at` in the input.
    TKvBytes DecodeGroupsAt(std::string_view text, int32_t startPos, int32_t wantedCount, int64_t at) const;
    // The range error for the first character of the group that has no entry in the table;
    // places holds where a kept group's characters stand, else they stand from `first` on.
    [[noreturn]] void RaiseBadCharacter(const uint8_t* group, const int64_t* places, int64_t first) const;

    TKvDecodeTable reverseTable_;
    char fillChar_ = '=';
    // Every byte value: its 6-bit value, 255 outside the alphabet, bit 8 for codes without an entry.
    std::array<uint16_t, 256> lookup_{};
    TStreamState state_;
    int64_t inputOffset_ = 0;
    TKvBytes work_;
};
