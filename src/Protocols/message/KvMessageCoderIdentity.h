// The part encoder of the identity encodings ("7bit", "8bit", "binary", RFC 2045 section 6.2):
// the data goes out as its own lines, and the rule that says whether it can go so.
#pragma once

#include "message/KvMessageCoder.h"

#include <string>
#include <string_view>

// The longest line a letter may hold, line end not counted (RFC 5322 section 2.1.1; a server takes
// 1000 octets with the CR LF, RFC 5321 section 4.5.3.1.6); a "." that dot-stuffing puts in front
// of a line counts, since the server sees it.
inline constexpr size_t KvMaxWireLineLength = 998;

// Whether a text, cut into lines as the writer sends it (CR LF, a lone CR and a lone LF each end a
// line), has a line longer than KvMaxWireLineLength.
bool KvHasOverlongLine(std::string_view text);

class TKvMessageEncoderIdentity : public TKvMessageEncoder {
public:
    KV_CLASS_NAME(TKvMessageEncoderIdentity)
    using TKvMessageEncoder::TKvMessageEncoder;

    // The data's lines from the source's position, each ended with CR LF; a last piece without a
    // line end is written without one (the writer ends that line).
    void EncodePart(TStream& source, TStream& destination) override;

    // The next line from the source's position: CR LF, a lone CR and a lone LF each end a line;
    // the line comes back with CR LF after it, except a last piece without a line end. False
    // (line empty) when the source is at its end.
    static bool ReadLine(TStream& source, std::string& line);
    // Whether the whole source, cut into lines as EncodePart cuts it, has a line longer than
    // KvMaxWireLineLength: such data cannot travel as it stands. The source is read from its start
    // and left there.
    static bool HasOverlongLine(TStream& source);
};
