#include "message/KvDotStuffingFilter.h"

#include <cstring>

std::string_view TKvDotStuffingFilter::Filter(std::string_view data, std::string& scratch)
{
    const size_t n = data.size();
    if (n == 0)
        return data;
    const char* p = data.data();
    bool copied = false;
    size_t from = 0; // the first byte not yet copied into scratch
    for (size_t at = 0; at < n;) {
        const void* dot = std::memchr(p + at, '.', n - at);
        if (!dot)
            break;
        const size_t k = size_t(static_cast<const char*>(dot) - p);
        if (k == 0 ? atLineStart_ : p[k - 1] == '\n') {
            if (!copied) {
                scratch.clear();
                scratch.reserve(n + 16);
                copied = true;
            }
            scratch.append(p + from, k - from);
            scratch.push_back('.');
            from = k;
        }
        at = k + 1;
    }
    atLineStart_ = p[n - 1] == '\n';
    if (!copied)
        return data;
    scratch.append(p + from, n - from);
    return scratch;
}

KvDotStuffedWrites::KvDotStuffedWrites(TKvIOHandler& handler)
{
    if (!dynamic_cast<TKvDotStuffingFilter*>(handler.WriteFilter()))
        scope_.emplace(handler, filter_);
}

int64_t TKvDotStuffedStream::Read(void*, int64_t)
{
    return 0;
}

int64_t TKvDotStuffedStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    const std::string_view out =
        filter_.Filter(std::string_view(static_cast<const char*>(buffer), size_t(count)), scratch_);
    destination_.WriteBuffer(out.data(), int64_t(out.size()));
    taken_ += count;
    return count;
}

int64_t TKvDotStuffedStream::Seek(int64_t offset, TSeekOrigin origin)
{
    if ((origin == soCurrent && offset == 0) || (origin == soBeginning && offset == taken_))
        return taken_;
    throw EKvStreamError("A stream of SMTP data cannot seek");
}
