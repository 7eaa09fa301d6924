#include "message/KvAttachmentSource.h"

#include "message/KvAttachment.h"
#include "message/KvAttachmentFile.h"

#include <algorithm>
#include <cstring>

TKvAttachmentSource::TKvAttachmentSource(TKvAttachment& part, TKvReadBlock& block)
    : part_(part), block_(block.inUse ? own_ : block)
{
    try {
        stream_ = part_.OpenSourceStream();
        size_ = stream_->Size();
    } catch (...) {
        part_.CloseSourceStream();
        throw;
    }
    block_.inUse = true;
}

TKvAttachmentSource::~TKvAttachmentSource()
{
    block_.inUse = false;
    try {
        part_.CloseSourceStream();
    } catch (...) {
        // Closing a read stream has nothing left to lose.
    }
}

int64_t TKvAttachmentSource::Read(void* buffer, int64_t count)
{
    char* out = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLength_) {
            if (count - done >= TKvReadBlock::kSize) {
                const int64_t n = Source().Read(out + done, count - done);
                if (n <= 0)
                    break;
                done += n;
                pos_ += n;
                continue;
            }
            if (!Refill())
                break;
        }
        const int64_t offset = pos_ - bufStart_;
        const int64_t take = std::min<int64_t>(count - done, bufLength_ - offset);
        std::memcpy(out + done, block_.data.get() + offset, size_t(take));
        done += take;
        pos_ += take;
    }
    return done;
}

int64_t TKvAttachmentSource::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : size_;
    pos_ = std::max<int64_t>(0, base + offset);
    return pos_;
}

TStream& TKvAttachmentSource::Source()
{
    if (auto* file = dynamic_cast<TKvAttachmentFile*>(&part_); file && file->FileStream() != stream_)
        stream_ = part_.OpenSourceStream();
    stream_->Seek(pos_, soBeginning);
    return *stream_;
}

bool TKvAttachmentSource::Refill()
{
    TStream& source = Source();
    if (!block_.data)
        block_.data = std::make_unique_for_overwrite<char[]>(size_t(TKvReadBlock::kSize));
    const int64_t n = source.Read(block_.data.get(), TKvReadBlock::kSize);
    bufLength_ = std::max<int64_t>(n, 0);
    bufStart_ = pos_;
    return n > 0;
}
