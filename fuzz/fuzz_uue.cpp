// uuencode and xxencode line decoders on arbitrary lines, with the line's own count and with a
// count taken from the input; any bytes encoded by the part encoders must decode back.
#include "KvFuzzTarget.h"
#include "coders/KvCoderUUE.h"
#include "coders/KvCoderXXE.h"
#include "message/KvMessageCoderUUE.h"
#include "message/KvMessageCoderXXE.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

template <class D> void DecodeLines(std::string_view text, int32_t wanted)
{
    try {
        auto decoder = NewComponent<D>();
        TMemoryStream out;
        decoder->StartDecoding(out);
        size_t at = 0;
        while (at <= text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string_view::npos)
                end = text.size();
            decoder->DecodeInto(text.substr(at, end - at), 1, wanted);
            at = end + 1;
        }
        decoder->FinishDecoding();
    } catch (const EKvException&) {
    }
}

// Encodes the data as a whole part, then decodes every data line of it.
template <class E, class D> void RoundTrip(std::string_view data)
{
    auto encoder = NewComponent<E>();
    encoder->SetFilename("f");
    TKvBytesStream source(data);
    TMemoryStream encoded;
    encoder->EncodePart(source, encoded);
    const std::string& text = encoded.Data();
    auto decoder = NewComponent<D>();
    TMemoryStream out;
    decoder->StartDecoding(out);
    size_t at = text.find("\r\n") + 2;
    for (;;) {
        const size_t end = text.find("\r\n", at);
        const std::string_view line(text.data() + at, end - at);
        if (line == "end")
            break;
        decoder->DecodeInto(line, 1, -1);
        at = end + 2;
    }
    if (out.Data() != data)
        std::abort();
}

} // namespace

KV_FUZZ_TARGET(fuzz_uue)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DecodeLines<TKvDecoderUUE>(text, -1);
    DecodeLines<TKvDecoderXXE>(text, -1);
    if (size >= 2) {
        // A count given by the caller, kept near the input's size.
        const int32_t wanted = int32_t(data[0] | (data[1] << 8)) % int32_t(2 * size + 8) - 2;
        DecodeLines<TKvDecoderUUE>(text.substr(2), wanted);
        DecodeLines<TKvDecoderXXE>(text.substr(2), wanted);
    }
    RoundTrip<TKvMessageEncoderUUE, TKvDecoderUUE>(text);
    RoundTrip<TKvMessageEncoderXXE, TKvDecoderXXE>(text);
    return 0;
}
