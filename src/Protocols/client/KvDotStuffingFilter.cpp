#include "client/KvDotStuffingFilter.h"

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
