// The uuencode/xxencode part decoder: a "begin <mode> <name>" line in a plain body starts a part
// whose data lines run up to the line "end"; the first data line tells the two forms apart.
#pragma once

#include "message/KvMessageDecoder.h"

#include <string>

class TKvMessageDecoderUUE : public TKvMessageDecoder {
public:
    KV_CLASS_NAME(TKvMessageDecoderUUE)
    using TKvMessageDecoder::TKvMessageDecoder;

    // "UUE" or "XXE" once the first data line has been seen; "" before.
    const std::string& SchemeName() const { return schemeName_; }

    // Decodes the data lines up to "end". Raises EKvException "Unrecognized UUE encoding scheme."
    // for a first data line of neither form. A source that ends before "end" raises its own
    // error (EKvConnClosedGracefully). The message's end line "." before "end" ends the part with
    // what was decoded and sets messageEnd, so that nothing past the message is read. Never
    // returns a next decoder.
    std::unique_ptr<TKvMessageDecoder> DecodeBody(TStream& destination, bool& messageEnd) override;

private:
    std::string schemeName_;
};

class TKvMessageDecoderInfoUUE : public TKvMessageDecoderInfo {
public:
    KV_CLASS_NAME(TKvMessageDecoderInfoUUE)
    // "begin " (any case), a positive three-character mode in columns 7 to 9 and a blank in
    // column 10 start a part; the rest of the line is its suggested file name.
    std::unique_ptr<TKvMessageDecoder> RecognizeStart(TComponent* owner, const std::string& line) override;
};
