// An attachment's data as the writer reads it: the part's stream in large blocks.
#pragma once

#include "KvStreams.h"

#include <cstdint>
#include <memory>

class TKvAttachment;

// A block that attachment data is read into: a whole file-stream buffer, so that a file stream
// asked for it reads straight into it. Its holder makes it on the first attachment and keeps it.
struct TKvReadBlock {
    static constexpr int64_t kSize = TFileStream::kBufferSize;
    std::unique_ptr<char[]> data;
    bool inUse = false;
};

// The part's stream is opened here and closed when this object goes, also on failure. A handler
// that writes the same message again while this part is on its way (from an OnWork event) opens
// and closes the same part's stream; the next refill notices that the stream it had is gone and
// opens the part again at the same position, so the outer write goes on unharmed.
//
// A read costs what it reads. The part's stream is only ever asked for a whole block or more, so
// a file stream reads straight into our memory without a buffer of its own; smaller requests
// (the encoders' blocks, the raw data's lines) are served from the holder's block, which is made
// on the first of them, never zero-filled, and kept for every later part and letter. A run writes
// the same letter for each recipient: memory taken, filled and given back for every part would
// be paid again for every recipient.
class TKvAttachmentSource : public TStream {
public:
    // Opens the part's stream; the part's error when it cannot be opened. 'block' serves this
    // source unless another source holds it, which then gets a block of its own.
    TKvAttachmentSource(TKvAttachment& part, TKvReadBlock& block);
    ~TKvAttachmentSource() override;
    TKvAttachmentSource(const TKvAttachmentSource&) = delete;
    TKvAttachmentSource& operator=(const TKvAttachmentSource&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }

private:
    // The part's stream at our position; opened again when a nested write has closed it.
    TStream& Source();
    bool Refill();

    TKvAttachment& part_;
    // The holder's block, or our own when another source of the same holder has that one.
    TKvReadBlock own_;
    TKvReadBlock& block_;
    TStream* stream_ = nullptr;
    int64_t size_ = 0;
    int64_t pos_ = 0;
    int64_t bufStart_ = 0;
    int64_t bufLength_ = 0;
};
