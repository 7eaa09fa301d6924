#include "message/KvMessageCoderQuotedPrintable.h"

#include "coders/KvCoderQuotedPrintable.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

void TKvMessageEncoderQuotedPrintable::EncodePart(TStream& source, TStream& destination)
{
    // One coder for the whole data, fed in blocks (in place when the source holds the data in
    // memory); its text goes out whenever a block's worth has gathered, and at the end.
    constexpr size_t kBlock = size_t(64) << 10;
    const auto coder = NewComponent<TKvEncoderQuotedPrintable>();
    coder->Binary = Binary;
    coder->SoftBreakAtEnd = EndsLetter;
    const int64_t size = source.Size();
    if (size > std::numeric_limits<int32_t>::max())
        throw EKvCoderRangeError(ClassName(), -1);
    const int64_t start = source.Position();
    const int64_t n = size - start;
    std::string text;
    if (n > 0) {
        const uint8_t* inPlace = KvBytesAtPosition(source);
        std::unique_ptr<uint8_t[]> buffer(inPlace ? nullptr : new uint8_t[kBlock]);
        for (int64_t done = 0; done < n;) {
            const size_t step = size_t(std::min<int64_t>(n - done, int64_t(kBlock)));
            const uint8_t* block = inPlace ? inPlace + done : buffer.get();
            if (!inPlace)
                KvReadExactly(source, buffer.get(), int64_t(step));
            coder->Encode(block, step, text);
            done += int64_t(step);
            if (done < n && text.size() >= kBlock) {
                destination.WriteString(text);
                text.clear();
            }
        }
        if (inPlace)
            source.Seek(0, soEnd);
        coder->Finish(text);
    }
    destination.WriteString(text);
}

TKvMessageEncoderInfoQuotedPrintable::TKvMessageEncoderInfoQuotedPrintable()
    : TKvMessageEncoderInfo(KvTransferEncodingOf("quoted-printable").newEncoder)
{
}
