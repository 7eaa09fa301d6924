// The streaming coders on arbitrary input: the first byte picks a coder, the next two the chunk
// sizes. Encoding in chunks must give the text of one whole feed and of the whole-text form, and
// decode back to the bytes; decoding in chunks must give the bytes (or the failure) of one whole
// decoding.
#include "KvFuzzTarget.h"
#include "coders/KvCoderBinHex4.h"
#include "coders/KvCoderMIME.h"
#include "coders/KvCoderQuotedPrintable.h"
#include "coders/KvCoderUUE.h"
#include "coders/KvCoderXXE.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Chunk sizes from two bytes: a small generator, so that one input replays the same split.
std::vector<size_t> Chunks(size_t total, uint8_t a, uint8_t b)
{
    std::vector<size_t> sizes;
    uint32_t state = 0x9E3779B9u ^ (uint32_t(a) << 8 | b);
    const size_t limit = 1 + size_t(b % 4 == 0 ? 4096 : b % 4 == 1 ? 64 : b % 4 == 2 ? 7 : 1);
    for (size_t done = 0; done < total;) {
        state = state * 1664525u + 1013904223u;
        const size_t n = std::min(total - done, size_t(state >> 8) % (limit + 1));
        sizes.push_back(n);
        done += n;
    }
    return sizes;
}

std::string EncodeChunked(TKvEncoder& encoder, std::string_view data, const std::vector<size_t>& sizes)
{
    std::string out;
    size_t at = 0;
    for (size_t n : sizes) {
        encoder.Encode(data.substr(at, n), out);
        at += n;
    }
    encoder.Finish(out);
    return out;
}

// Where a range error of a coder said the data went wrong; -2 for another failure.
int64_t PlaceOf(const EKvException& e)
{
    const auto* facts = dynamic_cast<const TKvCoderErrorFacts*>(&e);
    return facts ? facts->Offset() : -2;
}

// The decoded bytes, or nullptr when the decoding fails (its place in *place).
std::unique_ptr<std::string> DecodeChunked(TKvDecoder& decoder, std::string_view text, const std::vector<size_t>& sizes,
                                           int64_t* place = nullptr)
{
    TMemoryStream out;
    decoder.StartDecoding(out);
    try {
        size_t at = 0;
        for (size_t n : sizes) {
            decoder.Decode(text.substr(at, n));
            at += n;
        }
        decoder.FinishDecoding();
    } catch (const EKvException& e) {
        if (place)
            *place = PlaceOf(e);
        return nullptr;
    }
    return std::make_unique<std::string>(out.Data());
}

std::unique_ptr<std::string> DecodeWhole(TKvDecoder& decoder, std::string_view text, int64_t* place)
{
    try {
        return std::make_unique<std::string>(decoder.DecodeText(text));
    } catch (const EKvException& e) {
        *place = PlaceOf(e);
        return nullptr;
    }
}

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// Both forms give the same bytes, or fail alike and at the same place.
void CheckSameDecoding(TKvDecoder& chunked, TKvDecoder& whole, std::string_view text, const std::vector<size_t>& sizes)
{
    int64_t placeA = -3, placeB = -3;
    const auto a = DecodeChunked(chunked, text, sizes, &placeA);
    const auto b = DecodeWhole(whole, text, &placeB);
    Check((a == nullptr) == (b == nullptr));
    Check(a == nullptr || *a == *b);
    Check(placeA == placeB);
}

// Received Base64 as RFC 2045 section 6.8 reads it, the long way: the alphabet characters up to
// the first "=", which completes a group of two or three; a last group of two or three completed
// too; one character alone dropped. Then the strict decoding of that text.
std::string ReceivedBase64(std::string_view text)
{
    std::string kept;
    for (char c : text) {
        if (KvBase64CodeTable.find(c) != std::string_view::npos)
            kept += c;
        else if (c == '=')
            break;
    }
    if (kept.size() % 4 == 1)
        kept.pop_back();
    kept.append((4 - kept.size() % 4) % 4, '=');
    return NewComponent<TKvDecoderMIME>()->DecodeText(kept);
}

std::string UUELines(TKvEncoder00E& encoder, std::string_view data)
{
    TKvBytesStream source(data);
    std::string text;
    while (source.Position() < source.Size())
        text += encoder.EncodeStream(source, 45) + "\r\n";
    return text;
}

} // namespace

KV_FUZZ_TARGET(fuzz_streaming_coders)
{
    if (size < 3)
        return 0;
    const uint8_t pick = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::vector<size_t> sizes = Chunks(input.size(), data[1], data[2]);

    switch (pick % 9) {
    case 0: { // Base64, with and without lines
        auto encoder = NewComponent<TKvEncoderMIME>();
        if (pick & 0x10)
            encoder->SetLineLength(76);
        std::string whole;
        encoder->Encode(input, whole);
        encoder->Finish(whole);
        Check(EncodeChunked(*encoder, input, sizes) == whole);
        auto decoder = NewComponent<TKvDecoderMIME>();
        decoder->IgnoreLineBreaks = true;
        const auto back = DecodeChunked(*decoder, whole, Chunks(whole.size(), data[2], data[1]));
        Check(back && *back == input);
        if (!(pick & 0x10))
            Check(whole == NewComponent<TKvEncoderMIME>()->EncodeText(input));
        break;
    }
    case 1:
    case 2: { // quoted-printable, text and binary
        auto encoder = NewComponent<TKvEncoderQuotedPrintable>();
        encoder->Binary = pick % 9 == 2;
        const std::string whole = encoder->EncodeText(input);
        Check(EncodeChunked(*encoder, input, sizes) == whole);
        auto decoder = NewComponent<TKvDecoderQuotedPrintable>();
        const auto back = DecodeChunked(*decoder, whole, Chunks(whole.size(), data[2], data[1]));
        Check(back != nullptr);
        if (encoder->Binary)
            Check(*back == input);
        break;
    }
    case 3:
    case 4: { // uuencode and xxencode lines
        std::unique_ptr<TKvEncoder00E> encoder;
        std::unique_ptr<TKvDecoder00E> decoder;
        if (pick % 9 == 3) {
            encoder = NewComponent<TKvEncoderUUE>();
            decoder = NewComponent<TKvDecoderUUE>();
        } else {
            encoder = NewComponent<TKvEncoderXXE>();
            decoder = NewComponent<TKvDecoderXXE>();
        }
        const std::string whole = UUELines(*encoder, input);
        Check(EncodeChunked(*encoder, input, sizes) == whole);
        const auto back = DecodeChunked(*decoder, whole, Chunks(whole.size(), data[2], data[1]));
        Check(back && *back == input);
        break;
    }
    case 5: { // Base64 text as it comes, strict or as received mail carries it
        auto chunked = NewComponent<TKvDecoderMIME>();
        if (pick & 0x10) {
            chunked->IgnoreNoise = true;
            const auto a = DecodeChunked(*chunked, input, sizes);
            Check(a && *a == ReceivedBase64(input));
            break;
        }
        auto whole = NewComponent<TKvDecoderMIME>();
        CheckSameDecoding(*chunked, *whole, input, sizes);
        break;
    }
    case 6: { // quoted-printable text as it comes, whole or each line alone
        auto chunked = NewComponent<TKvDecoderQuotedPrintable>();
        if (!(pick & 0x10)) {
            auto whole = NewComponent<TKvDecoderQuotedPrintable>();
            CheckSameDecoding(*chunked, *whole, input, sizes);
            break;
        }
        chunked->EachLineAlone = true;
        const auto a = DecodeChunked(*chunked, input, sizes);
        auto lines = NewComponent<TKvDecoderQuotedPrintable>();
        TMemoryStream out;
        lines->StartDecoding(out);
        for (size_t at = 0; at < input.size();) {
            const size_t end = input.find('\n', at);
            if (end == std::string_view::npos) {
                lines->DecodeInto(input.substr(at), 1, -1);
                break;
            }
            std::string line(input.substr(at, end - at));
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines->DecodeInto(line + "\r\n", 1, -1);
            at = end + 1;
        }
        Check(a && *a == out.Data());
        break;
    }
    case 7: { // length-prefixed lines as they come, against one decoding per line
        auto chunked = NewComponent<TKvDecoderUUE>();
        const auto a = DecodeChunked(*chunked, input, sizes);
        auto lines = NewComponent<TKvDecoderUUE>();
        TMemoryStream out;
        lines->StartDecoding(out);
        bool failed = false;
        try {
            for (size_t at = 0; at < input.size();) {
                size_t end = input.find_first_of("\r\n", at);
                if (end == std::string_view::npos)
                    end = input.size();
                if (end > at)
                    lines->DecodeInto(input.substr(at, end - at), 1, -1);
                at = end + 1;
            }
        } catch (const EKvException&) {
            failed = true;
        }
        Check((a == nullptr) == failed);
        Check(a == nullptr || *a == out.Data());
        break;
    }
    default: { // BinHex text as it comes
        auto chunked = NewComponent<TKvDecoderBinHex4>();
        auto whole = NewComponent<TKvDecoderBinHex4>();
        CheckSameDecoding(*chunked, *whole, input, sizes);
        break;
    }
    }
    return 0;
}
