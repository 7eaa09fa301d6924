// BinHex 4.0 (application/mac-binhex40, RFC 1741): a file's header, data fork and CRCs as one
// binary stream, 0x90 marking runs, written in 3-to-4 groups of its own alphabet between two
// colons.
#pragma once

#include "coders/KvCoder3to4.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// A BinHex text without its colons; the offset is where the text ended without one.
class EKvMissingColon : public EKvCoderError {
public:
    using EKvCoderError::EKvCoderError;
};

inline constexpr std::string_view KvBinHex4CodeTable =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
inline constexpr std::string_view KvBinHex4IdentificationLine = "(This file must be converted with BinHex 4.0)";
const TKvDecodeTable& KvBinHex4DecodeTable();

class TKvEncoderBinHex4 : public TKvEncoder3to4 {
public:
    KV_CLASS_NAME(TKvEncoderBinHex4)
    explicit TKvEncoderBinHex4(TComponent* owner = nullptr) : TKvEncoder3to4(owner) {}

    // Writes the whole BinHex text (the identification line, then colon-framed lines of 64
    // characters, each with CR LF) of the source's bytes from its position on, read and encoded in
    // blocks of 64 KiB. The name is cut to 255 characters; a source of 2 GiB or more raises
    // EKvCoderRangeError before anything is written.
    void EncodeFileData(std::string_view fileName, TStream& source, TStream& destination);

    // The whole BinHex text of the bytes, as EncodeFileData writes it for a file without a name,
    // so that DecodeText of a BinHex decoder gives the bytes back. No bytes give no text.
    std::string EncodeStream(TStream& source, int32_t byteCount) override;
    // Streaming: the text is framed by its header and CRCs, so the chunks are kept and encoded
    // as one by Finish.
    void Encode(const uint8_t* data, size_t size, std::string& out) override { TKvEncoder::Encode(data, size, out); }
    using TKvEncoder::Encode;
    void Finish(std::string& out) override { TKvEncoder::Finish(out); }

    // CRC-16/XMODEM (polynomial 0x1021, initial 0, no final XOR) as the BinHex format defines it.
    static uint16_t CrcOfBytes(std::span<const uint8_t> bytes);
    // Shifts one byte into the register (the augmented form: CrcOfBytes adds two zero bytes).
    static void UpdateCrc(uint16_t& crc, uint8_t b);

protected:
    void InitializeComponent() override;
};

class TKvDecoderBinHex4 : public TKvDecoder4to3 {
public:
    KV_CLASS_NAME(TKvDecoderBinHex4)
    explicit TKvDecoderBinHex4(TComponent* owner = nullptr) : TKvDecoder4to3(owner) {}

    // Decodes the characters between the first two colons (CR and LF left out), expands the runs
    // and writes the data fork, or the resource fork when the data fork is empty, in one write.
    // Raises EKvMissingColon without the colons and EKvCoderRangeError for data shorter than its
    // header or fork (at the closing colon) and for a run marker without its count or without a
    // byte to repeat (at the group that holds it).
    void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) override;
    // Streaming: BinHex text is only whole between its two colons, so the chunks are kept and
    // decoded as one text by FinishDecoding.
    void Decode(std::string_view chunk) override { TKvDecoder::Decode(chunk); }

protected:
    void InitializeComponent() override;
};
