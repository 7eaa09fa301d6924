// The "QP" part encoder: the data as quoted-printable text from one streaming coder, fed in blocks
// of 64 KiB and written whenever a block's worth of text has gathered (data of up to a block in
// one piece).
#pragma once

#include "message/KvMessageCoder.h"

class TKvMessageEncoderQuotedPrintable : public TKvMessageEncoder {
public:
    KV_CLASS_NAME(TKvMessageEncoderQuotedPrintable)
    using TKvMessageEncoder::TKvMessageEncoder;

    // Encodes from the source's position to its end (no rewind); every line ends in CR LF. A source
    // of more than 2147483647 bytes raises EKvCoderRangeError before anything is encoded.
    // With Binary set (attachments), the data is taken as bytes rather than lines (see
    // TKvEncoderQuotedPrintable::Binary): the text then ends with a soft break and no CR LF, or,
    // with EndsLetter cleared, right after the last byte.
    void EncodePart(TStream& source, TStream& destination) override;
};

class TKvMessageEncoderInfoQuotedPrintable : public TKvMessageEncoderInfo {
public:
    KV_CLASS_NAME(TKvMessageEncoderInfoQuotedPrintable)
    TKvMessageEncoderInfoQuotedPrintable();
};
