// Quoted-printable decoder on arbitrary input, and the encoder's promises on arbitrary bytes:
// lines of at most 76 characters, none beginning with a bare ".", and decoding gives back the
// input with every line break made CR LF.
#include "KvFuzzTarget.h"
#include "coders/KvCoderQuotedPrintable.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string WithCrLfBreaks(std::string_view s)
{
    std::string r;
    size_t i = 0, start = 0;
    while (i < s.size()) {
        if (s[i] == '\r' || s[i] == '\n') {
            r.append(s.substr(start, i - start)).append("\r\n");
            i += (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < s.size())
        r.append(s.substr(start)).append("\r\n");
    return r;
}

} // namespace

KV_FUZZ_TARGET(fuzz_qp)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto decoder = NewComponent<TKvDecoderQuotedPrintable>();
        (void)decoder->DecodeText(text);
    } catch (const EKvException&) {
    }

    auto encoder = NewComponent<TKvEncoderQuotedPrintable>();
    const std::string encoded = encoder->EncodeText(text);
    size_t lineStart = 0;
    while (lineStart < encoded.size()) {
        const size_t end = encoded.find("\r\n", lineStart);
        if (end == std::string::npos || end - lineStart > 76 || encoded[lineStart] == '.')
            std::abort();
        lineStart = end + 2;
    }
    auto decoder = NewComponent<TKvDecoderQuotedPrintable>();
    if (decoder->DecodeText(encoded) != WithCrLfBreaks(text))
        std::abort();
    return 0;
}
