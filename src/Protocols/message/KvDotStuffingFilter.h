// The one place where the message text on its way out is dot-stuffed: a line that begins with
// "." gets one more "." in front (RFC 5321 section 4.5.2), so that no line of a letter can end
// the SMTP data early and no server drops a dot that belongs to the letter. It works on the bytes
// the writer makes, whatever made them (header lines, text, encoders, raw attachment data), for
// every layout and transfer encoding, at the two places where a letter becomes SMTP data: the
// connection the session sends it on (a filter on the IO handler), and a stream that receives the
// letter as the session would send it (TKvMessage::WriteToStream). The final "." goes out
// without it.
#pragma once

#include "KvIOHandler.h"
#include "KvStreams.h"

#include <optional>
#include <string>
#include <string_view>

// A line starts at the very first byte and after every LF. The writer ends every line with
// CR LF (raw data is cut into lines at a lone CR and a lone LF before it gets here), so an LF is
// the one mark it needs. The bytes are searched for "." only: Base64 text holds none and passes
// without a copy, and so does every write that needs no stuffing.
class TKvDotStuffingFilter : public TKvWriteFilter {
public:
    std::string_view Filter(std::string_view data, std::string& scratch) override;
    // Whether the next byte starts a line.
    bool AtLineStart() const { return atLineStart_; }

private:
    bool atLineStart_ = true;
};

// Dot-stuffs what a handler sends for the life of the scope. Nesting is safe: when the handler
// is stuffing already, an inner scope leaves the running filter (and its line state) alone, so
// nothing is stuffed twice; the outermost scope takes the filter off again, also on failure.
class KvDotStuffedWrites {
public:
    explicit KvDotStuffedWrites(TKvIOHandler& handler);
    KvDotStuffedWrites(const KvDotStuffedWrites&) = delete;
    KvDotStuffedWrites& operator=(const KvDotStuffedWrites&) = delete;

private:
    TKvDotStuffingFilter filter_;
    std::optional<KvWriteFilterScope> scope_;
};

// A stream that takes a letter's text and passes it on to another stream as SMTP data,
// dot-stuffed. It only writes; a position query answers the bytes taken so far.
class TKvDotStuffedStream : public TStream {
public:
    KV_CLASS_NAME(TKvDotStuffedStream)
    explicit TKvDotStuffedStream(TStream& destination) : destination_(destination) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void Flush() override { destination_.Flush(); }

private:
    TStream& destination_;
    TKvDotStuffingFilter filter_;
    std::string scratch_;
    int64_t taken_ = 0;
};
