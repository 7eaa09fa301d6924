/*
 * Provides stream helpers for the coders. It includes an exact-count reader, a read-only stream
 * over a byte buffer with clamped seeking, and direct access to the bytes at a memory-backed
 * stream's position. The text forms of encoding and decoding wrap a string in such a stream, or
 * collect output in a memory stream, and then call the coder's stream methods.
 */
#include "KvCoder.h"

#include <algorithm>
#include <cstring>

void KvReadExactly(TStream& source, void* buffer, int64_t count)
{
    auto* at = static_cast<char*>(buffer);
    while (count > 0) {
        // A short read is not an error; the loop moves the pointer on and asks again for the rest.
        const int64_t n = source.Read(at, count);
        if (n <= 0)
            throw EKvStreamError("Stream read error");
        at += n;
        count -= n;
    }
}

int64_t TKvBytesStream::Read(void* buffer, int64_t count)
{
    // Example: with 10 bytes, position 8 and count 5, n is 2. With the position at or past the
    // end, n is at most 0 and nothing is copied.
    const int64_t n = std::min<int64_t>(count, int64_t(bytes_.size()) - pos_);
    if (n <= 0)
        return 0;
    std::memcpy(buffer, bytes_.data() + pos_, size_t(n));
    pos_ += n;
    return n;
}

int64_t TKvBytesStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : int64_t(bytes_.size());
    const int64_t p = base + offset;
    // A negative result is clamped to 0. A position past the end is kept, and Read then returns 0.
    pos_ = p < 0 ? 0 : p;
    return pos_;
}

const uint8_t* KvBytesAtPosition(TStream& stream)
{
    if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
        const int64_t pos = memory->Position();
        // Returns null at or past the end, so a returned pointer always has at least one byte
        // behind it.
        return pos < memory->Size() ? reinterpret_cast<const uint8_t*>(memory->Memory()) + pos : nullptr;
    }
    if (auto* bytes = dynamic_cast<TKvBytesStream*>(&stream)) {
        const int64_t pos = bytes->Position();
        return pos < bytes->Size() ? reinterpret_cast<const uint8_t*>(bytes->Memory()) + pos : nullptr;
    }
    return nullptr;
}

std::string TKvEncoder::EncodeText(std::string_view text)
{
    TKvBytesStream stream(text);
    // 2147483647 is the largest int32_t, so the whole text is encoded in one call.
    return EncodeStream(stream, 2147483647);
}

std::string TKvDecoder::DecodeText(std::string_view text)
{
    TMemoryStream stream;
    stream.Reserve(text.size());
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
        // FinishDecoding also runs on failure, before the error is passed on.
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
