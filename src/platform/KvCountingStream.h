// A stream that keeps nothing: it counts the bytes written into it, so that a writer can be run
// only to learn how long its output is (the progress bar's span) without holding that output.
#pragma once

#include "KvStreams.h"

#include <cstdint>

class TKvCountingStream : public TStream {
public:
    KV_CLASS_NAME(TKvCountingStream)
    // Nothing to read: always 0.
    int64_t Read(void* buffer, int64_t count) override;
    // Takes the whole count (a negative count is nothing) and moves the position to the new end.
    int64_t Write(const void* buffer, int64_t count) override;
    // The position is always the end: a query from the current position or the end, or a seek to
    // where it already stands, returns the count; any other seek raises EKvStreamError.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return count_; }

    int64_t Count() const { return count_; }
    // Counts bytes that a writer knows the length of without making them (a negative count is
    // nothing), as if they had been written.
    void Add(int64_t count)
    {
        if (count > 0)
            count_ += count;
    }
    void Clear() { count_ = 0; }

private:
    int64_t count_ = 0;
};
