#include "KvCountingStream.h"

#include "KvExceptions.h"

int64_t TKvCountingStream::Read(void*, int64_t)
{
    return 0;
}

int64_t TKvCountingStream::Write(const void*, int64_t count)
{
    if (count <= 0)
        return 0;
    count_ += count;
    return count;
}

int64_t TKvCountingStream::Seek(int64_t offset, TSeekOrigin origin)
{
    if ((offset == 0 && origin != soBeginning) || (origin == soBeginning && offset == count_))
        return count_;
    throw EKvStreamError("A counting stream cannot seek");
}
