/*
 * Writes and reads lines in the length-prefixed form. EncodeStream turns the source's bytes into
 * one line through AppendLine. The streaming Encode gathers bytes in line_ and writes each full
 * line of LineBytes with CR LF, and Finish writes what is left. The decoder takes a line's count
 * from its first character and leaves the groups to TKvDecoder4to3. Its streaming Decode cuts
 * chunks at CR and LF and keeps an unfinished line, with its start in the input, for the next
 * chunk.
 */
#include "coders/KvCoder00E.h"

#include "KvSysUtils.h"

#include <algorithm>
#include <cstring>
#include <limits>

std::string TKvEncoder00E::EncodeStream(TStream& source, int32_t byteCount)
{
    // One length character holds 0 to 63; refuse a longer line before any byte is consumed, so a
    // caller's stream is not left part way through a line nobody can write.
    const int64_t start = source.Position();
    // Clamped to what is left and never below 0: with 100 bytes left, byteCount 45 gives 45, while
    // EncodeText's maximum gives 100 and raises.
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(byteCount, source.Size() - start));
    if (n > 63)
        throw EKvCoderRangeError(ClassName(), start);
    return KvEncodeSourceBytes(source, size_t(n), [this](const uint8_t* bytes, size_t count) {
        std::string line;
        AppendLine(bytes, count, line);
        return line;
    });
}

void TKvEncoder00E::SetLineBytes(int bytes)
{
    if (bytes < 1 || bytes > 63)
        throw EKvCoderRangeError(ClassName(), -1);
    lineBytes_ = bytes;
}

void TKvEncoder00E::AppendLine(const uint8_t* bytes, size_t n, std::string& out)
{
    const std::string& table = CodingTable();
    if (table.empty())
        throw EKvAssertionFailed("Assertion failure");
    // table[n] for n up to 63 needs 64 characters.
    if (table.size() < 64)
        throw EKvCoderRangeError(ClassName(), -1);
    out += table[n];
    // With n 0 the groups add nothing, so the line is the length character alone.
    EncodeAll(bytes, n, out);
}

void TKvEncoder00E::Encode(const uint8_t* data, size_t size, std::string& out)
{
    const size_t perLine = size_t(lineBytes_);
    while (size > 0) {
        // Only with no partial line pending can a line come straight from the caller's bytes,
        // without a copy into line_.
        if (lineLength_ == 0 && size >= perLine) {
            // Whole lines straight from the data.
            AppendLine(data, perLine, out);
            out += "\r\n";
            data += perLine;
            size -= perLine;
            continue;
        }
        // With 45 bytes a line, 40 held and 10 arriving, 5 complete the line and the loop keeps
        // the other 5.
        const size_t take = std::min(perLine - lineLength_, size);
        std::memcpy(line_ + lineLength_, data, take);
        lineLength_ += take;
        data += take;
        size -= take;
        if (lineLength_ == perLine) {
            AppendLine(line_, perLine, out);
            out += "\r\n";
            lineLength_ = 0;
        }
    }
}

void TKvEncoder00E::Finish(std::string& out)
{
    const size_t n = lineLength_;
    // Cleared before AppendLine, so a throwing call still readies the coder.
    lineLength_ = 0;
    if (n == 0)
        return;
    AppendLine(line_, n, out);
    out += "\r\n";
}

void TKvDecoder00E::DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount)
{
    if (wantedCount != -1) {
        TKvDecoder4to3::DecodeInto(text, startPos, wantedCount);
        return;
    }
    CheckedDestination();
    if (text.empty())
        return;
    const auto code = static_cast<unsigned char>(text[0]);
    if (code == 0 || code > 127)
        throw EKvCoderRangeError(ClassName(), InputOffset());
    // A length character outside the alphabet reads as 255, so such a line announces 255 bytes.
    const int32_t count = ReverseTable()[code - 1];
    TKvDecoder4to3::DecodeInto(text, 2, count);
}

void TKvDecoder00E::Decode(std::string_view chunk)
{
    CheckedDestination();
    const int64_t at = InputOffset();
    for (size_t from = 0; from < chunk.size();) {
        // CR LF leaves an empty piece between the two, which the end > from check skips.
        const size_t end = chunk.find_first_of("\r\n", from);
        if (end == std::string_view::npos) {
            if (line_.empty())
                lineAt_ = at + int64_t(from);
            line_.append(chunk.substr(from));
            break;
        }
        if (line_.empty()) {
            if (end > from) {
                SetInputOffset(at + int64_t(from));
                DecodeInto(chunk.substr(from, end - from), 1, -1);
            }
        } else {
            // The line began in an earlier chunk.
            line_.append(chunk.substr(from, end - from));
            const std::string line = std::move(line_);
            line_.clear();
            SetInputOffset(lineAt_);
            DecodeInto(line, 1, -1);
        }
        from = end + 1;
    }
    // DecodeInto left the offset at the end of the last line; the next chunk must count from this
    // chunk's end.
    SetInputOffset(at + int64_t(chunk.size()));
}

void TKvDecoder00E::FinishDecoding()
{
    if (!line_.empty()) {
        const std::string line = std::move(line_);
        line_.clear();
        SetInputOffset(lineAt_);
        DecodeInto(line, 1, -1);
    }
    TKvDecoder4to3::FinishDecoding();
}
