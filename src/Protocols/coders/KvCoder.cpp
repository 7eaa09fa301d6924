/*
 * Gives the coder bases their shared behaviour: the text of a coder's range error, helpers that
 * read a stream exactly or reach its bytes in memory, and a large-page hint for big output
 * buffers. The base encoder keeps every chunk until Finish, then encodes it with one EncodeText.
 * The base decoder keeps text until FinishDecoding, then decodes it with one DecodeInto.
 * DecodeText points the decoder at a memory stream of its own for one job, and the earlier
 * destination comes back when it returns or throws.
 */
#include "coders/KvCoder.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// A memory stream that hands its text over instead of copying it.
class TKvHandOverStream : public TMemoryStream {
public:
    std::string TakeData()
    {
        pos_ = 0;
        return std::move(data_);
    }
};

// 8 MiB, the size from which DecodeText asks for large pages and hands its result over instead of
// copying it.
constexpr size_t kLargeBuffer = size_t(8) << 20;

} // namespace

EKvCoderRangeError::EKvCoderRangeError(std::string coder, int64_t offset)
    : EKvRangeError(), TKvCoderErrorFacts(std::move(coder), offset)
{
    std::string text = Message() + " in " + Coder();
    // An offset of -1 names no place in the data, so nothing is appended; offset 12 appends " at
    // offset 12".
    if (offset >= 0)
        text += " at offset " + std::to_string(offset);
    SetMessage(std::move(text));
}

void KvAdviseLargePages(char* data, size_t size)
{
#if defined(MADV_HUGEPAGE)
    if (size < kLargeBuffer)
        return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // Only whole pages inside the buffer are advised: the start rounds up and the end rounds down.
    // With 4096-byte pages, a buffer at 0x1010 of 0x800000 bytes gives 0x2000 to 0x801000.
    const uintptr_t first = (uintptr_t(data) + page - 1) & ~(page - 1);
    const uintptr_t last = (uintptr_t(data) + size) & ~(page - 1);
    if (last > first)
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void KvReadExactly(TStream& source, void* buffer, int64_t count)
{
    auto* at = static_cast<char*>(buffer);
    while (count > 0) {
        const int64_t n = source.Read(at, count);
        // A read of 0 or less before count bytes have arrived means the stream ended; a short
        // positive read just loops.
        if (n <= 0)
            throw EKvStreamError("Stream read error");
        at += n;
        count -= n;
    }
}

int64_t TKvBytesStream::Read(void* buffer, int64_t count)
{
    // This is negative when a Seek left the position past the end, and that case returns 0 like an
    // exhausted stream.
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
    // Only a negative position is clamped; a position past the end is kept.
    pos_ = p < 0 ? 0 : p;
    return pos_;
}

const uint8_t* KvBytesAtPosition(TStream& stream)
{
    const auto at = [](auto& held) -> const uint8_t* {
        const int64_t pos = held.Position();
        return pos < held.Size() ? reinterpret_cast<const uint8_t*>(held.Memory()) + pos : nullptr;
    };
    if (auto* memory = dynamic_cast<TMemoryStream*>(&stream))
        return at(*memory);
    if (auto* bytes = dynamic_cast<TKvBytesStream*>(&stream))
        return at(*bytes);
    return nullptr;
}

std::string TKvEncoder::EncodeText(std::string_view text)
{
    TKvBytesStream stream(text);
    // The largest int32_t, so the count never limits the text; each form's own limit still
    // applies.
    return EncodeStream(stream, 2147483647);
}

void TKvEncoder::Encode(const uint8_t* data, size_t size, std::string& out)
{
    (void)out;
    held_.append(reinterpret_cast<const char*>(data), size);
}

void TKvEncoder::Finish(std::string& out)
{
    // Moved out and cleared first, so a throwing EncodeText still leaves the coder empty for a new
    // job.
    const std::string held = std::move(held_);
    held_.clear();
    if (!held.empty())
        out += EncodeText(held);
}

void TKvDecoder::Decode(std::string_view chunk)
{
    // Checked on every chunk, so Decode before StartDecoding raises even though this base only
    // keeps text.
    CheckedDestination();
    held_.append(chunk);
}

void TKvDecoder::FinishDecoding()
{
    if (held_.empty())
        return;
    std::string held = std::move(held_);
    held_.clear();
    DecodeInto(held, 1, -1);
}

std::string TKvDecoder::DecodeText(std::string_view text)
{
    TKvHandOverStream stream;
    stream.Reserve(text.size());
    KvAdviseLargePages(stream.Memory(), text.size());
    // The memory stream dies with this call; the decoder must not keep pointing at it, so the
    // destination the caller had set comes back afterwards, also on failure.
    struct Restore {
        TStream*& slot;
        TStream* previous;
        TMemoryStream*& own;
        ~Restore()
        {
            slot = previous;
            own = nullptr;
        }
    } restore{destination_, destination_, ownMemory_};
    StartDecoding(stream);
    // Set after StartDecoding; while it equals the destination, coders may write straight into
    // this stream.
    ownMemory_ = &stream;
    try {
        DecodeInto(text, 1, -1);
    } catch (...) {
        // Ends the job before the error leaves, so nothing of this decoding is held for the next
        // one.
        FinishDecoding();
        throw;
    }
    FinishDecoding();
    // A large result is handed over rather than copied into fresh memory; its unused room is
    // address space that was never touched. A small one is copied to fit.
    if (text.size() >= kLargeBuffer)
        return stream.TakeData();
    return stream.Data();
}

TStream& TKvDecoder::CheckedDestination()
{
    kv::Assert(destination_ != nullptr);
    return *destination_;
}
