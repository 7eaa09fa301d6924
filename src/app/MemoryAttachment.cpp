#include "MemoryAttachment.h"

#include <algorithm>
#include <cstring>

#include "message/KvMessageParts.h"

namespace {

// Reads shared bytes without copying them.
class TSharedBytesStream : public TStream {
public:
    explicit TSharedBytesStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

    int64_t Read(void* buffer, int64_t count) override
    {
        const int64_t n = std::clamp<int64_t>(Size() - pos_, 0, std::max<int64_t>(count, 0));
        if (n > 0)
            std::memcpy(buffer, bytes_->data() + pos_, size_t(n));
        pos_ += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        const int64_t from = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : Size();
        pos_ = std::clamp<int64_t>(from + offset, 0, Size());
        return pos_;
    }
    int64_t Size() override { return bytes_ ? int64_t(bytes_->size()) : 0; }

private:
    std::shared_ptr<const std::string> bytes_;
    int64_t pos_ = 0;
};

} // namespace

TMemoryAttachment::TMemoryAttachment(TCollection* collection, std::shared_ptr<const std::string> bytes)
    : TKvAttachment(collection), bytes_(bytes ? std::move(bytes) : std::make_shared<const std::string>())
{
}

TMemoryAttachment* TMemoryAttachment::Create(TKvMessageParts& parts, std::shared_ptr<const std::string> bytes)
{
    return parts.AddPart<TMemoryAttachment>(std::move(bytes));
}

TStream* TMemoryAttachment::OpenSourceStream()
{
    stream_ = std::make_unique<TSharedBytesStream>(bytes_);
    return stream_.get();
}

void TMemoryAttachment::CloseSourceStream()
{
    stream_.reset();
}

TStream* TMemoryAttachment::CreateTempStream()
{
    stream_ = std::make_unique<TMemoryStream>();
    return stream_.get();
}

void TMemoryAttachment::CommitTempStream()
{
    if (auto* memory = dynamic_cast<TMemoryStream*>(stream_.get()))
        bytes_ = std::make_shared<const std::string>(memory->Data());
    stream_.reset();
}
