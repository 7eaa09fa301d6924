// Base64 decoders on arbitrary input: whole-text, line-by-line in pieces, and group decoding with
// a start and count taken from the input. Encoding and decoding any bytes must give them back.
#include "KvFuzzTarget.h"
#include "coders/KvCoderMIME.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

KV_FUZZ_TARGET(fuzz_base64)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto decoder = NewComponent<TKvDecoderMIME>();
        (void)decoder->DecodeText(text);
    } catch (const EKvException&) {
    }

    try {
        auto lines = NewComponent<TKvDecoderMIMELineByLine>();
        TMemoryStream out;
        lines->StartDecoding(out);
        const size_t step = size ? 1 + data[0] % 13 : 1;
        for (size_t at = 0; at < size; at += step)
            lines->DecodeInto(text.substr(at, step), 1, -1);
        lines->DecodeRemainder();
        lines->FinishDecoding();
    } catch (const EKvException&) {
    }

    if (size >= 3) {
        try {
            auto decoder = NewComponent<TKvDecoderMIME>();
            // Counts stay near the input's size: a count is the caller's promise of how much the
            // data stands for, and a huge one only asks for a huge zero-filled result.
            const int32_t start = int32_t(data[0]) - 2;
            const int32_t wanted = int32_t(data[1] | (data[2] << 8)) % int32_t(2 * size + 8) - 2;
            TMemoryStream out;
            decoder->StartDecoding(out);
            decoder->DecodeInto(text.substr(3), start, wanted);
        } catch (const EKvException&) {
        }
    }

    auto encoder = NewComponent<TKvEncoderMIME>();
    auto decoder = NewComponent<TKvDecoderMIME>();
    const std::string encoded = encoder->EncodeText(text);
    if (encoded.size() != 4 * ((size + 2) / 3) || decoder->DecodeText(encoded) != text)
        std::abort();
    return 0;
}
