// The "MIME" part encoder: attachment data as Base64 lines of 76 characters (57 bytes each), and
// the registry entry that also gives a MIME message without a content type its multipart type.
#pragma once

#include "message/KvMessageCoder.h"

class TKvMessageEncoderMIME : public TKvMessageEncoder {
public:
    KV_CLASS_NAME(TKvMessageEncoderMIME)
    using TKvMessageEncoder::TKvMessageEncoder;

    // The line layout of RFC 2045 section 6.8: lines of 76 characters, which 57 bytes make
    // exactly, each ended with CR LF; the last line holds what is left, filled to whole groups of
    // four characters.
    static constexpr int64_t kBytesPerLine = 57;
    static constexpr int64_t kLineLength = 76;

    // Rewinds the source and writes its whole data, one line (CR LF included) per write, so memory
    // use does not grow with the data: one streaming coder takes the source in blocks of about
    // 64 KiB, in place when it is in memory. An empty source writes nothing.
    void EncodePart(TStream& source, TStream& destination) override;
    // Known from the layout: no data, no line.
    std::optional<int64_t> EncodedLength(int64_t size) const override;
};

class TKvMessageEncoderInfoMIME : public TKvMessageEncoderInfo {
public:
    KV_CLASS_NAME(TKvMessageEncoderInfoMIME)
    TKvMessageEncoderInfoMIME();

    // Only when the message's ContentType is empty: "multipart/related; type="multipart/alternative""
    // with related parts, else "multipart/mixed" with attachments, else "multipart/alternative" with
    // text parts. Reads the counters of the last TallyParts.
    void PrepareHeaders(TKvMessage& message) override;
};
