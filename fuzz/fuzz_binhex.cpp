// BinHex 4.0 decoder on arbitrary text, with and without a start and count from the input; any
// bytes encoded must decode back, with and without the line breaks.
#include "KvFuzzTarget.h"
#include "coders/KvCoderBinHex4.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

KV_FUZZ_TARGET(fuzz_binhex)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto decoder = NewComponent<TKvDecoderBinHex4>();
        (void)decoder->DecodeText(text);
    } catch (const EKvException&) {
    }

    if (size >= 3) {
        try {
            auto decoder = NewComponent<TKvDecoderBinHex4>();
            const int32_t start = int32_t(data[0]) - 2;
            const int32_t wanted = int32_t(data[1] | (data[2] << 8)) % int32_t(2 * size + 8) - 2;
            TMemoryStream out;
            decoder->StartDecoding(out);
            decoder->DecodeInto(text.substr(3), start, wanted);
        } catch (const EKvException&) {
        }
    }

    // Run-length coded bodies the encoder itself never writes: the input's bytes become the
    // decoded stream behind a valid header whose data length is taken from the input.
    if (size >= 4) {
        TKvBytes plain{1, uint8_t('n'), 0};
        plain.insert(plain.end(), 8, uint8_t(' '));
        plain.insert(plain.end(), {0, 0, 0, 0, data[0], data[1], 0, 0, 0, data[2], 0, 0});
        plain.insert(plain.end(), data + 3, data + size);
        while (plain.size() % 3)
            plain.push_back(0);
        auto encoder = NewComponent<TKvEncoderBinHex4>();
        const TKvBytes groups = encoder->EncodeGroups(plain);
        const std::string framed = ":" + std::string(groups.begin(), groups.end()) + ":";
        try {
            (void)NewComponent<TKvDecoderBinHex4>()->DecodeText(framed);
        } catch (const EKvException&) {
        }
    }

    auto encoder = NewComponent<TKvEncoderBinHex4>();
    TKvBytesStream source(text);
    TMemoryStream encoded;
    encoder->EncodeFileData(text.substr(0, size % 300), source, encoded);
    std::string joined;
    for (char c : encoded.Data())
        if (c != '\r' && c != '\n')
            joined += c;
    if (NewComponent<TKvDecoderBinHex4>()->DecodeText(encoded.Data()) != text ||
        NewComponent<TKvDecoderBinHex4>()->DecodeText(joined) != text)
        std::abort();
    return 0;
}
