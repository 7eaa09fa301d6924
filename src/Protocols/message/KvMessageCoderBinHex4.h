// The BinHex 4.0 part encoder: the data with the file's name and length as one BinHex text
// (RFC 1741), for parts of type application/mac-binhex40.
#pragma once

#include "message/KvMessageCoder.h"

class TKvMessageEncoderBinHex4 : public TKvMessageEncoder {
public:
    KV_CLASS_NAME(TKvMessageEncoderBinHex4)
    using TKvMessageEncoder::TKvMessageEncoder;

    // The BinHex text of the source's bytes from its position on, with Filename as the file's
    // name; errors of TKvEncoderBinHex4::EncodeFileData.
    void EncodePart(TStream& source, TStream& destination) override;
};
