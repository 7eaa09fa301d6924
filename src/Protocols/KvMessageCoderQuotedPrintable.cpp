/*
 * Encodes a whole source stream as quoted-printable in one call, with the Binary setting passed on
 * to the coder, and writes the text out.
 */
#include "KvMessageCoderQuotedPrintable.h"

#include "KvCoderQuotedPrintable.h"

#include <cstdint>
#include <limits>

void TKvMessageEncoderQuotedPrintable::EncodePart(TStream& source, TStream& destination)
{
    const auto coder = NewComponent<TKvEncoderQuotedPrintable>();
    coder->Binary = Binary;
    const int64_t size = source.Size();
    // EncodeStream takes a 32-bit count, so a larger source is refused.
    if (size > std::numeric_limits<int32_t>::max())
        throw EKvRangeError();
    const std::string text = coder->EncodeStream(source, int32_t(size));
    destination.WriteString(text);
}

TKvMessageEncoderInfoQuotedPrintable::TKvMessageEncoderInfoQuotedPrintable()
    : TKvMessageEncoderInfo(MessageEncoderClassOf<TKvMessageEncoderQuotedPrintable>())
{
}
