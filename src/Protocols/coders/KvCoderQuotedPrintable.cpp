#include "coders/KvCoderQuotedPrintable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace {

enum : uint8_t { kLiteral, kBlank, kEscape, kLineBreak };

constexpr std::array<uint8_t, 256> MakeClasses()
{
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if ((c >= 33 && c <= 60) || (c >= 62 && c <= 126))
            t[c] = kLiteral;
        else if (c == ' ' || c == '\t')
            t[c] = kBlank;
        else if (c == '\r' || c == '\n')
            t[c] = kLineBreak;
        else
            t[c] = kEscape;
    }
    return t;
}

constexpr std::array<uint8_t, 256> kTextClasses = MakeClasses();

// Binary data has no lines: its CR and LF bytes are escaped like any other control byte (RFC 2045
// section 6.7 rule 4).
constexpr std::array<uint8_t, 256> MakeBinaryClasses()
{
    std::array<uint8_t, 256> t = MakeClasses();
    t['\r'] = kEscape;
    t['\n'] = kEscape;
    return t;
}

constexpr std::array<uint8_t, 256> kBinaryClasses = MakeBinaryClasses();
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The escape of a byte: "=" and its value in two upper-case hexadecimal digits (RFC 2045 section
// 6.7 rule 1).
constexpr void PutEscape(char* at, uint8_t c)
{
    at[0] = '=';
    at[1] = kHexDigits[c >> 4];
    at[2] = kHexDigits[c & 15];
}

// The piece of every byte in the middle of a line: the byte itself or its "=XX" escape, and its
// length; a line-break byte has the length kBreak, so that one look-up tells the plain loop to stop.
struct alignas(4) Piece {
    char text[3];
    uint8_t length;
};

constexpr uint8_t kBreak = 0x80;

constexpr std::array<Piece, 256> MakePieces(const std::array<uint8_t, 256>& classes)
{
    std::array<Piece, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const uint8_t k = classes[size_t(c)];
        if (k == kLiteral || k == kBlank) {
            t[size_t(c)] = Piece{{char(c), 0, 0}, 1};
        } else if (k == kLineBreak) {
            t[size_t(c)] = Piece{{0, 0, 0}, kBreak};
        } else {
            t[size_t(c)].length = 3;
            PutEscape(t[size_t(c)].text, uint8_t(c));
        }
    }
    return t;
}

constexpr std::array<Piece, 256> kTextPieces = MakePieces(kTextClasses);
constexpr std::array<Piece, 256> kBinaryPieces = MakePieces(kBinaryClasses);

// Room past the end of the text for the fixed-size copies that write a little beyond it.
constexpr size_t kSlack = 64;

// An upper bound of the encoded length, so that the output is allocated once. Escapes and "."
// grow by 2; a line-break byte by at most 3 (CR LF for a bare CR or LF, and the "=20" or "=09" of
// the blank before it); the end of the data by 4 (an escaped blank and CR LF); every soft-broken
// line holds at least 68 characters and adds 3 ("=" CR LF).
size_t EncodedLengthBound(const uint8_t* in, size_t n)
{
    // Counted without branches, in runs short enough for a byte-wide count, so that the compiler
    // can take many bytes per step.
    size_t grown = 0;
    for (size_t i = 0; i < n;) {
        const size_t end = std::min(n, i + 255);
        uint8_t part = 0;
        for (; i < end; ++i) {
            const uint8_t c = in[i];
            part += uint8_t(uint8_t(c - 32) > 94 && c != '\t') | uint8_t(c == '=') | uint8_t(c == '.');
        }
        grown += 3 * size_t(part);
    }
    const size_t base = n + grown + 4;
    return base + (base / 68 + 1) * 3 + kSlack;
}

// A piece placed at or after this line length no longer moves the break mark (position 72).
constexpr size_t kMarkLimit = 71;
// A line that has grown past this length is cut (position 74).
constexpr size_t kCutLength = 73;
// Below this line length a piece of at most three characters neither passes the mark limit nor
// reaches a cut, so pieces go in without either test.
constexpr size_t kPlainLength = kMarkLimit - 3;

// What follows a region of input: a byte, the end of the data, or not known yet.
constexpr int kEndOfData = -1;
constexpr int kNotKnown = -2;

inline void EscapeLastBlank(std::string& line)
{
    const auto c = static_cast<unsigned char>(line.back());
    line.resize(line.size() + 2);
    PutEscape(line.data() + line.size() - 3, c);
}

inline bool EndsInBlank(const std::string& line)
{
    return !line.empty() && (line.back() == ' ' || line.back() == '\t');
}

// Encodes one region of input, appending its complete lines to out and keeping the line it leaves
// open in the state; next is the byte that follows the region, when known. Returns the bytes
// consumed: all of them, or all but a last blank that only the next byte can place.
//
// The output line being built lives in the output text itself, from lineStart to o; the mark is
// where the last piece that began below the mark limit starts. At a soft break the (at most eight)
// characters from the mark on move three places right to make room for "=" CR LF.
//
// Binary data (Binary set) has no hard line breaks: CR and LF are "=0D" and "=0A", and the text
// ends with a soft break "=" instead of a line end, so that a decoder gives back exactly the bytes
// whatever follows (the writer's line end, a boundary). Its blanks are never last on a line.
template <bool Binary>
size_t EncodeRegion(const uint8_t* in, size_t n, int next, TKvQuotedPrintableState& state, std::string& out)
{
    constexpr const std::array<uint8_t, 256>& kClasses = Binary ? kBinaryClasses : kTextClasses;
    constexpr const std::array<Piece, 256>& kPieces = Binary ? kBinaryPieces : kTextPieces;
    if (n == 0)
        return 0;
    const size_t lineStart0 = out.size();
    const size_t bound = lineStart0 + state.line.size() + EncodedLengthBound(in, n) + 16;
    if (out.capacity() < bound) {
        out.reserve(bound);
        KvAdviseLargePages(out.data(), out.capacity());
    }
    out += state.line;
    size_t o = out.size(), i = 0, lineStart = lineStart0, mark = lineStart0 + state.mark;
    // The LF of a CR LF that the last region ended in.
    if (state.afterCR && in[0] == '\n')
        i = 1;
    state.afterCR = false;
    // The text grows block by block within the reserved room, so that its zero fill lands in the
    // cache just before the pieces overwrite it. A block of L bytes adds at most 4 L + 64.
    constexpr size_t kBlock = 2048;
    size_t consumed = n;
    while (i < n) {
        const size_t stop = std::min(n, i + kBlock);
        out.resize(std::min(bound, o + 4 * (stop - i) + kSlack));
        char* const buf = out.data();
        while (i < stop) {
            const size_t len = o - lineStart;
            if (len < kPlainLength) {
                if (len == 0 && in[i] == '.') {
                    PutEscape(buf + o, '.');
                    mark = o;
                    o += 3;
                    ++i;
                    continue;
                }
                const size_t end = std::min(stop, i + (kPlainLength + 2 - len) / 3);
                for (; i < end; ++i) {
                    // Straight from the table: a copy of the piece made the compiler store it on
                    // the stack for every byte.
                    const Piece& piece = kPieces[in[i]];
                    const uint8_t length = piece.length;
                    if (length == kBreak)
                        break;
                    mark = o;
                    std::memcpy(buf + o, &piece, sizeof piece);
                    o += length;
                }
                if (i == end)
                    continue;
            }
            const uint8_t c = in[i];
            if (kClasses[c] == kLineBreak) {
                // A blank put in as itself turns out to end its line: it is escaped now (RFC 2045
                // section 6.7 rule 3). It was placed below the plain length, so the longer piece
                // moves neither mark nor cut.
                if (o > lineStart && (buf[o - 1] == ' ' || buf[o - 1] == '\t')) {
                    PutEscape(buf + o - 1, static_cast<uint8_t>(buf[o - 1]));
                    o += 2;
                }
                buf[o++] = '\r';
                buf[o++] = '\n';
                if (c == '\r' && i + 1 == n)
                    state.afterCR = true;
                i += (c == '\r' && i + 1 < n && in[i + 1] == '\n') ? 2 : 1;
                lineStart = mark = o;
                continue;
            }
            bool lastOnLine = false;
            if (!Binary && kClasses[c] == kBlank) {
                const int after = i + 1 < n ? int(in[i + 1]) : next;
                if (after == kNotKnown) {
                    consumed = i;
                    break;
                }
                lastOnLine = after == kEndOfData || kClasses[size_t(after)] == kLineBreak;
            }
            if (len < kMarkLimit)
                mark = o;
            if (lastOnLine) {
                PutEscape(buf + o, c);
                o += 3;
            } else {
                std::memcpy(buf + o, &kPieces[c], 4);
                o += kPieces[c].length;
            }
            ++i;
            if (o - lineStart > kCutLength) {
                const size_t carried = o - mark;
                char moved[16];
                std::memcpy(moved, buf + mark, sizeof moved);
                buf[mark] = '=';
                buf[mark + 1] = '\r';
                buf[mark + 2] = '\n';
                lineStart = mark + 3;
                // A carried "." would begin the line bare, and the writer does not stuff
                // quoted-printable lines: the server would take it for stuffing and drop it.
                if (moved[0] == '.') {
                    PutEscape(buf + lineStart, '.');
                    std::memcpy(buf + lineStart + 3, moved + 1, sizeof moved - 1);
                    o = lineStart + carried + 2;
                } else {
                    std::memcpy(buf + lineStart, moved, sizeof moved);
                    o = lineStart + carried;
                }
                mark = lineStart;
            }
        }
        if (consumed < n)
            break;
    }
    if (consumed > 0) {
        state.any = true;
        state.last = in[consumed - 1];
    }
    state.line.assign(out, lineStart, o - lineStart);
    state.mark = mark - lineStart;
    out.resize(lineStart);
    return consumed;
}

// Ends the data: the open line is written, ended as the data asks. Binary data ends with a soft
// break, or, without softEnd, right after its last byte (a blank there escaped, RFC 2045 section
// 6.7 rule 3), for a caller whose next line break is not part of the data.
template <bool Binary> void FinishLines(TKvQuotedPrintableState& state, std::string& out, bool softEnd)
{
    constexpr const std::array<uint8_t, 256>& kClasses = Binary ? kBinaryClasses : kTextClasses;
    std::string line = std::move(state.line);
    const bool any = state.any;
    const uint8_t last = state.last;
    state = TKvQuotedPrintableState();
    if constexpr (Binary) {
        if (any && softEnd)
            line += '=';
        else if (EndsInBlank(line))
            EscapeLastBlank(line);
    } else if (any && kClasses[last] != kLineBreak) {
        // The last line ends with the data rather than with a line break of its own.
        if (EndsInBlank(line))
            EscapeLastBlank(line);
        line += "\r\n";
    }
    out += line;
}

// The streaming encoder's step: one chunk of data into the state. A blank at the chunk's end waits
// for the next byte, which tells whether it ends its line.
template <bool Binary>
void EncodeChunk(const uint8_t* data, size_t size, TKvQuotedPrintableState& state, std::string& out)
{
    if (size == 0)
        return;
    if (state.held) {
        const uint8_t blank = state.heldByte;
        state.held = false;
        EncodeRegion<Binary>(&blank, 1, data[0], state, out);
    }
    if (EncodeRegion<Binary>(data, size, kNotKnown, state, out) < size) {
        state.held = true;
        state.heldByte = data[size - 1];
    }
}

// The streaming encoder's end: a waiting blank ends the data, then the open line is written.
template <bool Binary> void FinishChunks(TKvQuotedPrintableState& state, std::string& out, bool softEnd)
{
    if (state.held) {
        const uint8_t blank = state.heldByte;
        state.held = false;
        EncodeRegion<Binary>(&blank, 1, kEndOfData, state, out);
    }
    FinishLines<Binary>(state, out, softEnd);
}

constexpr std::array<int8_t, 256> MakeHexValues()
{
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[size_t(c)] = c >= '0' && c <= '9'   ? int8_t(c - '0')
                       : c >= 'A' && c <= 'F' ? int8_t(c - 'A' + 10)
                       : c >= 'a' && c <= 'f' ? int8_t(c - 'a' + 10)
                                              : int8_t(-1);
    return t;
}

constexpr std::array<int8_t, 256> kHexValues = MakeHexValues();

inline int HexValue(char c)
{
    return kHexValues[static_cast<unsigned char>(c)];
}

inline bool IsLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

// The characters of a run that may end a text: blanks and line breaks.
inline bool IsRunChar(char c)
{
    return c == ' ' || c == '\t' || IsLineBreak(c);
}

} // namespace

std::string TKvEncoderQuotedPrintable::EncodeStream(TStream& source, int32_t)
{
    const int64_t position = source.Position();
    const int64_t n = source.Size() - position;
    if (n <= 0)
        return {};
    // One job of its own through the streaming steps, on a state of its own.
    const auto encode = [this](const uint8_t* bytes, size_t count) {
        TKvQuotedPrintableState state;
        std::string out;
        if (Binary) {
            EncodeChunk<true>(bytes, count, state, out);
            FinishChunks<true>(state, out, SoftBreakAtEnd);
        } else {
            EncodeChunk<false>(bytes, count, state, out);
            FinishChunks<false>(state, out, true);
        }
        return out;
    };
    return KvEncodeSourceBytes(source, size_t(n), encode);
}

void TKvEncoderQuotedPrintable::Encode(const uint8_t* data, size_t size, std::string& out)
{
    Binary ? EncodeChunk<true>(data, size, state_, out) : EncodeChunk<false>(data, size, state_, out);
}

void TKvEncoderQuotedPrintable::Finish(std::string& out)
{
    Binary ? FinishChunks<true>(state_, out, SoftBreakAtEnd) : FinishChunks<false>(state_, out, true);
}

size_t TKvDecoderQuotedPrintable::DecodeSegment(std::string_view text, bool last)
{
    TStream& destination = CheckedDestination();

    // Blanks in the run of blanks and line breaks that ends the text go; its line breaks stay.
    // The text is not copied for that: it is read as its body up to the run, then the run's line
    // breaks.
    size_t body = text.size();
    while (body > 0 && IsRunChar(text[body - 1]))
        --body;
    std::string tail;
    if (last) {
        for (size_t k = body; k < text.size(); ++k)
            if (IsLineBreak(text[k]))
                tail += text[k];
    } else {
        // More text may follow: the run may not end the text after all, and an escape that ends
        // at it needs to know (its "=" is at most three characters before). Both wait.
        for (size_t k = body >= 3 ? body - 3 : 0; k < body; ++k)
            if (text[k] == '=') {
                body = k;
                break;
            }
    }
    const char* const in = text.data();
    const size_t n = body + tail.size();
    const auto at = [&](size_t k) { return k < body ? in[k] : tail[k - body]; };

    // The bytes go out through a small buffer of fixed size rather than one as large as the text.
    constexpr size_t kBuffer = 16384;
    char w[kBuffer];
    size_t o = 0;
    const auto flushIfFull = [&] {
        if (o > kBuffer - 16) {
            destination.WriteBuffer(w, int64_t(o));
            o = 0;
        }
    };

    // The one decoding step: a literal character or an escape at p, with every rule, reading the
    // text through get (characters below limit); returns the position after it.
    const auto step = [&](size_t p, size_t limit, const auto& get) {
        const char c = get(p);
        if (c != '=') {
            w[o++] = c;
            return p + 1;
        }
        const auto skipLineBreaks = [&] {
            for (int k = 0; k < 2 && p < limit && IsLineBreak(get(p)); ++k)
                ++p;
        };
        // A final "=" writes nothing.
        if (++p >= limit)
            return p;
        const int high = HexValue(get(p));
        if (high < 0) {
            // No digit: a soft line break (RFC 2045 section 6.7 rule 5); an "=" before any other
            // character is dropped.
            skipLineBreaks();
            return p;
        }
        ++p;
        int value = high;
        if (const int low = p < limit ? HexValue(get(p)) : -1; low >= 0) {
            value = high * 16 + low;
            ++p;
        }
        if (value == 32 && p < limit && IsLineBreak(get(p))) {
            w[o++] = ' ';
            w[o++] = '\r';
            w[o++] = '\n';
            skipLineBreaks();
        } else {
            w[o++] = char(value);
        }
        return p;
    };
    const auto inBody = [in](size_t k) { return in[k]; };

    // Within the body, with five characters to look at past p (the most an escape reads), the
    // step reads the text where it stands, and a run of literal characters up to the next "=" is
    // copied eight at a time. No piece writes more bytes than it reads, so a stretch of input
    // shorter than the buffer fits without a test per piece.
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL, lows = highs - ones;
    size_t p = 0;
    while (p + 5 < body) {
        if (o > 0) {
            destination.WriteBuffer(w, int64_t(o));
            o = 0;
        }
        const size_t stretch = std::min(body - 5, p + kBuffer - 16);
        while (p < stretch) {
            if (in[p] != '=' && p + 8 <= body) {
                uint64_t x;
                std::memcpy(&x, in + p, 8);
                const uint64_t y = x ^ (ones * '=');
                // The high bit of each byte that is "=", exactly (no borrow runs across bytes).
                const uint64_t equals = ~(((y & lows) + lows) | y) & highs;
                const unsigned run = unsigned(std::endian::native == std::endian::little ? std::countr_zero(equals)
                                                                                         : std::countl_zero(equals)) /
                                     8;
                std::memcpy(w + o, &x, 8);
                o += run;
                p += run;
                continue;
            }
            p = step(p, body, inBody);
        }
    }
    while (p < n) {
        flushIfFull();
        p = step(p, n, at);
    }
    if (o > 0)
        destination.WriteBuffer(w, int64_t(o));
    return last ? text.size() : body;
}

void TKvDecoderQuotedPrintable::DecodeInto(std::string_view text, int32_t, int32_t)
{
    // One job of its own, as the streaming form takes a single chunk and its end.
    const size_t done = DecodeSegment(text, false);
    DecodeSegment(text.substr(done), true);
}

void TKvDecoderQuotedPrintable::Decode(std::string_view chunk)
{
    CheckedDestination();
    if (EachLineAlone) {
        for (size_t at = 0; at < chunk.size();) {
            const size_t end = chunk.find('\n', at);
            if (end == std::string_view::npos) {
                line_.append(chunk.substr(at));
                return;
            }
            line_.append(chunk.substr(at, end - at));
            if (!line_.empty() && line_.back() == '\r')
                line_.pop_back();
            line_ += "\r\n";
            DecodeInto(line_, 1, -1);
            line_.clear();
            at = end + 1;
        }
        return;
    }
    // The held text joins the start of the chunk, up to a few characters past its first one that
    // ends a run, which is enough to decide what was held; once it is decoded, the rest of the
    // chunk is decoded where it is.
    while (!held_.empty() && !chunk.empty()) {
        size_t first = 0;
        while (first < chunk.size() && IsRunChar(chunk[first]))
            ++first;
        if (first == chunk.size()) {
            held_.append(chunk);
            return;
        }
        const size_t take = std::min(chunk.size(), first + 8);
        const size_t heldSize = held_.size();
        std::string joined = std::move(held_);
        held_.clear();
        joined.append(chunk.substr(0, take));
        const size_t done = DecodeSegment(joined, false);
        if (done >= heldSize) {
            chunk.remove_prefix(done - heldSize);
            break;
        }
        held_.assign(joined, done);
        chunk.remove_prefix(take);
    }
    if (held_.empty() && !chunk.empty()) {
        const size_t done = DecodeSegment(chunk, false);
        held_.assign(chunk.substr(done));
    }
}

void TKvDecoderQuotedPrintable::FinishDecoding()
{
    if (!line_.empty()) {
        const std::string line = std::move(line_);
        line_.clear();
        DecodeInto(line, 1, -1);
    }
    if (!held_.empty()) {
        const std::string held = std::move(held_);
        held_.clear();
        DecodeSegment(held, true);
    }
    TKvDecoder::FinishDecoding();
}
