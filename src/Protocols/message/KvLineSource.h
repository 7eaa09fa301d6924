// The lines of a received message, for the reader and its part decoders: taken straight from an
// IO handler's input buffer when the message arrives over a connection, or cut from blocks read
// from any other stream. Lines are handed out as views, valid until the next read.
//
// This is the one place where the reader undoes the dot-stuffing of the message text and
// recognises its end line "." (RFC 5321 section 4.5.2). The IO handler's CaptureLines, which the
// reader does not use, keeps a rule of its own for callers that capture lines off a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TKvIOHandler;
class TStream;

// Where a line ends over a connection: at LF (a CR before it is dropped) or only at CR LF (the
// lines of a binary part, where a bare LF is data). A line from any other stream ends at CR, LF
// or CR LF alike.
enum class TKvLineEnd : uint8_t { Lf, CrLf };

class TKvLineSource {
public:
    static constexpr size_t DefaultBlockSize = 64 * 1024;

    // Lines from the handler's input buffer, read with its maximum line length and its read
    // time-out. A longer line raises EKvReadLnMaxLineLengthExceeded; the peer's close,
    // EKvConnClosedGracefully (a last line without its line end is lost with it).
    explicit TKvLineSource(TKvIOHandler& handler);
    // Lines cut from blocks of blockSize bytes read from the stream; a line may be at most
    // KvMaxLineLengthDefault bytes (EKvReadLnMaxLineLengthExceeded). A last line without a line
    // end is a line; then the stream's end raises EKvConnClosedGracefully, as a connection's does.
    explicit TKvLineSource(TStream& stream, size_t blockSize = DefaultBlockSize);
    // Gives what was read ahead back to a stream that can seek, so that the stream stands just
    // after the last line handed out.
    ~TKvLineSource();
    TKvLineSource(const TKvLineSource&) = delete;
    TKvLineSource& operator=(const TKvLineSource&) = delete;

    // The line that ends a dot-terminated message.
    static bool IsEndLine(std::string_view line) { return line == "."; }
    // A line of the message text as the sender meant it: the sender doubled a dot at the start of
    // every line (header lines too), and one of them goes again.
    static std::string_view Unstuffed(std::string_view line)
    {
        return !line.empty() && line.front() == '.' ? line.substr(1) : line;
    }

    // The next line as it arrived.
    std::string_view RawLine(TKvLineEnd end = TKvLineEnd::Lf);
    // The next line of the message text: false for the end line (endLine, "." unless the caller
    // names another), else true with the line unstuffed (a leading dot removed).
    bool MessageLine(std::string_view& line, TKvLineEnd end = TKvLineEnd::Lf, std::string_view endLine = ".");

private:
    std::string_view StreamLine();
    [[noreturn]] void TooLong();
    // Reads one more block behind the unread bytes; false at the stream's end.
    bool FillBlock();

    TKvIOHandler* handler_ = nullptr;
    TStream* stream_ = nullptr;
    size_t blockSize_ = DefaultBlockSize;
    std::string buffer_;
    size_t pos_ = 0;
    bool atEnd_ = false;
};
