#include "message/KvMessageCoderIdentity.h"

bool KvHasOverlongLine(std::string_view text)
{
    size_t from = 0;
    for (;;) {
        const size_t stop = text.find_first_of("\r\n", from);
        const std::string_view piece = text.substr(from, stop == std::string_view::npos ? stop : stop - from);
        if (piece.size() + (!piece.empty() && piece[0] == '.' ? 1 : 0) > KvMaxWireLineLength)
            return true;
        if (stop == std::string_view::npos)
            return false;
        from = stop + 1;
        if (text[stop] == '\r' && from < text.size() && text[from] == '\n')
            ++from;
    }
}

void TKvMessageEncoderIdentity::EncodePart(TStream& source, TStream& destination)
{
    std::string line;
    while (ReadLine(source, line))
        destination.WriteBuffer(line.data(), int64_t(line.size()));
}

bool TKvMessageEncoderIdentity::ReadLine(TStream& source, std::string& line)
{
    line.clear();
    char chunk[512];
    bool any = false;
    for (;;) {
        const int64_t n = source.Read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        any = true;
        const char* end = chunk + n;
        const char* stop = chunk;
        while (stop < end && *stop != '\r' && *stop != '\n')
            ++stop;
        line.append(chunk, size_t(stop - chunk));
        if (stop == end)
            continue;
        // A line end: CR LF, a lone CR or a lone LF. After a CR only an LF goes with it.
        const char* after = stop + 1;
        if (*stop == '\r') {
            if (after < end) {
                if (*after == '\n')
                    ++after;
            } else {
                char next;
                if (source.Read(&next, 1) == 1 && next != '\n')
                    source.Seek(-1, soCurrent);
            }
        }
        if (after < end)
            source.Seek(-(end - after), soCurrent);
        line.append("\r\n");
        break;
    }
    return any;
}

bool TKvMessageEncoderIdentity::HasOverlongLine(TStream& source)
{
    source.Seek(0, soBeginning);
    char buffer[65536];
    size_t length = 0;
    bool dot = false;
    bool overlong = false;
    for (int64_t n; !overlong && (n = source.Read(buffer, sizeof buffer)) > 0;) {
        for (int64_t k = 0; k < n; ++k) {
            const char c = buffer[k];
            if (c == '\r' || c == '\n') {
                length = 0;
                continue;
            }
            if (length == 0)
                dot = c == '.';
            if (++length + (dot ? 1 : 0) > KvMaxWireLineLength) {
                overlong = true;
                break;
            }
        }
    }
    source.Seek(0, soBeginning);
    return overlong;
}
