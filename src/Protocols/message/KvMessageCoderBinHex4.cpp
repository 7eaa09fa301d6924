#include "message/KvMessageCoderBinHex4.h"

#include "coders/KvCoderBinHex4.h"

void TKvMessageEncoderBinHex4::EncodePart(TStream& source, TStream& destination)
{
    NewComponent<TKvEncoderBinHex4>()->EncodeFileData(Filename(), source, destination);
}
