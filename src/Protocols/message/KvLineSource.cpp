#include "message/KvLineSource.h"

#include "KvIOHandler.h"
#include "KvStreams.h"

#include <algorithm>
#include <cstring>

TKvLineSource::TKvLineSource(TKvIOHandler& handler) : handler_(&handler) {}

TKvLineSource::TKvLineSource(TStream& stream, size_t blockSize)
    : stream_(&stream), blockSize_(std::max<size_t>(blockSize, 1))
{
}

TKvLineSource::~TKvLineSource()
{
    if (!stream_ || pos_ >= buffer_.size())
        return;
    try {
        stream_->Seek(-int64_t(buffer_.size() - pos_), soCurrent);
    } catch (...) {
        // A stream that cannot seek keeps its position after the bytes read ahead.
    }
}

std::string_view TKvLineSource::RawLine(TKvLineEnd end)
{
    if (!handler_)
        return StreamLine();
    bool split = false;
    static constexpr std::string_view kLf("\n"), kCrLf("\r\n");
    const std::string_view line =
        handler_->ReadLineView(split, end == TKvLineEnd::CrLf ? kCrLf : kLf, KvTimeoutDefault, -1);
    // The handler hands an over-long line out in pieces; one hostile line may not take unbounded
    // memory, so such a line fails as a whole.
    if (split)
        throw EKvReadLnMaxLineLengthExceeded();
    return line;
}

bool TKvLineSource::MessageLine(std::string_view& line, TKvLineEnd end, std::string_view endLine)
{
    const std::string_view raw = RawLine(end);
    if (raw == endLine)
        return false;
    line = Unstuffed(raw);
    return true;
}

bool TKvLineSource::FillBlock()
{
    if (atEnd_)
        return false;
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + blockSize_);
    int64_t n = 0;
    try {
        n = stream_->Read(buffer_.data() + old, int64_t(blockSize_));
    } catch (...) {
        buffer_.resize(old);
        throw;
    }
    buffer_.resize(old + size_t(n > 0 ? n : 0));
    if (n <= 0)
        atEnd_ = true;
    return n > 0;
}

void TKvLineSource::TooLong()
{
    // The piece up to the limit is gone, as over a connection: a caller that goes on reading
    // gets the rest of the line, never the same failure again.
    pos_ += size_t(KvMaxLineLengthDefault);
    throw EKvReadLnMaxLineLengthExceeded();
}

std::string_view TKvLineSource::StreamLine()
{
    constexpr size_t maxLen = size_t(KvMaxLineLengthDefault);
    size_t scanned = 0; // bytes after pos_ known to hold no line end
    for (;;) {
        const char* begin = buffer_.data() + pos_;
        const size_t avail = buffer_.size() - pos_;
        size_t at = scanned;
        while (at < avail && begin[at] != '\n' && begin[at] != '\r')
            ++at;
        if (at < avail) {
            if (at > maxLen)
                TooLong();
            size_t used = at + 1;
            if (begin[at] == '\r') {
                // Whether an LF follows decides how much the line end takes.
                if (at + 1 == avail && FillBlock()) {
                    scanned = at;
                    continue;
                }
                if (at + 1 < buffer_.size() - pos_ && buffer_[pos_ + at + 1] == '\n')
                    used = at + 2;
            }
            const std::string_view line(buffer_.data() + pos_, at);
            pos_ += used;
            return line;
        }
        if (avail > maxLen)
            TooLong();
        scanned = avail;
        if (!FillBlock()) {
            if (avail == 0)
                throw EKvConnClosedGracefully();
            // A last line without its line end.
            const std::string_view line(buffer_.data() + pos_, avail);
            pos_ += avail;
            return line;
        }
    }
}
