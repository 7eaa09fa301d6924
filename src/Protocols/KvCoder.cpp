#include "KvCoder.h"

void KvReadExactly(TStream& source, void* buffer, int64_t count)
{
    auto* at = static_cast<char*>(buffer);
    while (count > 0) {
        const int64_t n = source.Read(at, count);
        if (n <= 0)
            throw EKvStreamError("Stream read error");
        at += n;
        count -= n;
    }
}

std::string TKvEncoder::EncodeText(std::string_view text)
{
    TMemoryStream stream;
    stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    stream.SetPosition(0);
    return EncodeStream(stream, 2147483647);
}

std::string TKvDecoder::DecodeText(std::string_view text)
{
    TMemoryStream stream;
    // The memory stream dies with this call; the decoder must not keep pointing at it, so the
    // destination the caller had set comes back afterwards, also on failure.
    struct Restore {
        TStream*& slot;
        TStream* previous;
        ~Restore() { slot = previous; }
    } restore{destination_, destination_};
    StartDecoding(stream);
    try {
        DecodeInto(text, 1, -1);
    } catch (...) {
        FinishDecoding();
        throw;
    }
    FinishDecoding();
    return stream.Data();
}

TStream& TKvDecoder::CheckedDestination()
{
    kv::Assert(destination_ != nullptr);
    return *destination_;
}
