#include "coders/KvCoder3to4.h"

#include "KvSysUtils.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace {

// Inputs from this size on are worth the two-characters-per-lookup table.
constexpr size_t kPairTableThreshold = 4096;
// Output from this size on goes straight into DecodeText's memory stream rather than through a
// buffer: for large texts the copy costs more than the buffer saves.
constexpr size_t kDirectRoom = size_t(4) << 20;
// Chunks up to this output size decode through one buffer the decoder keeps.
constexpr size_t kReusedRoom = size_t(64) << 10;
// Runs of Base64 text from this size on are decoded with a copy of the table on the stack.
constexpr size_t kLocalLookupRun = 2048;
// Once the table is there, runs from this size on (a line) use it too.
constexpr size_t kPairTableShortRun = 48;

[[noreturn]] void LengthExceeded(size_t expected, size_t goingTo, size_t offset, size_t inputLength)
{
    throw EKvAssertionFailed("TKvEncoder3to4.Encode: Calculated length exceeded (expected " + std::to_string(expected) +
                             ", about to go " + std::to_string(goingTo) + " at offset " + std::to_string(offset) +
                             " of " + std::to_string(inputLength));
}

[[noreturn]] void LengthNotMet(size_t expected, size_t finishedAt, size_t inputLength)
{
    throw EKvAssertionFailed("TKvEncoder3to4.Encode: Calculated length not met (expected " + std::to_string(expected) +
                             ", finished at " + std::to_string(finishedAt) +
                             ", Bufsize = " + std::to_string(inputLength));
}

} // namespace

// ---- Encoder ---------------------------------------------------------------------------------

void TKvEncoder3to4::SetCodingTable(std::string_view table)
{
    codingTable_.assign(table);
}

std::string TKvEncoder3to4::EncodeStream(TStream& source, int32_t byteCount)
{
    const int64_t available = source.Size() - source.Position();
    const int64_t n = std::min<int64_t>(byteCount, available);
    if (n < 1)
        return {};
    std::string out;
    out.reserve(4 * ((size_t(n) + 2) / 3));
    TStreamState state;
    // A stream that already holds the bytes in memory is encoded where they are.
    if (const uint8_t* bytes = KvBytesAtPosition(source)) {
        EncodeInto(bytes, size_t(n), 0, state, out);
        FinishInto(0, state, out);
        source.Seek(n, soCurrent);
        return out;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(n)]);
    KvReadExactly(source, buffer.get(), n);
    EncodeInto(buffer.get(), size_t(n), 0, state, out);
    FinishInto(0, state, out);
    return out;
}

void TKvEncoder3to4::Encode(const uint8_t* data, size_t size, std::string& out)
{
    EncodeInto(data, size, lineLength_, state_, out);
}

void TKvEncoder3to4::Finish(std::string& out)
{
    TStreamState state = state_;
    state_ = TStreamState();
    FinishInto(lineLength_, state, out);
}

void TKvEncoder3to4::AppendWholeGroups(const uint8_t* in, size_t n, size_t lineLength, bool pairs, TStreamState& state,
                                       std::string& out)
{
    if (n == 0)
        return;
    // Once made, the pair table also serves the short runs of a line layout.
    if (pairs)
        PreparePairTable();
    if (lineLength == 0) {
        const size_t at = out.size();
        out.resize(at + n / 3 * 4);
        EncodeGroupsInto(in, n, out.data() + at, n / 3 * 4);
        return;
    }
    // Whole lines go straight into the output, each followed by CR LF.
    out.reserve(out.size() + n / 3 * 4 + (n / 3 * 4 / lineLength + 1) * 2);
    while (n > 0) {
        const size_t room = (lineLength - state.lineChars) / 4 * 3;
        const size_t take = std::min(room, n);
        const size_t at = out.size();
        out.resize(at + take / 3 * 4);
        EncodeGroupsInto(in, take, out.data() + at, take / 3 * 4);
        in += take;
        n -= take;
        state.lineChars += take / 3 * 4;
        if (state.lineChars == lineLength) {
            out += "\r\n";
            state.lineChars = 0;
        }
    }
}

void TKvEncoder3to4::EncodeInto(const uint8_t* data, size_t size, size_t lineLength, TStreamState& state,
                                std::string& out)
{
    if (size == 0)
        return;
    if (codingTable_.empty())
        throw EKvAssertionFailed("Assertion failure");
    if (state.groupLength > 0) {
        while (state.groupLength < 3 && size > 0) {
            state.group[state.groupLength++] = *data++;
            --size;
        }
        if (state.groupLength < 3)
            return;
        state.groupLength = 0;
        AppendWholeGroups(state.group, 3, lineLength, false, state, out);
    }
    const size_t whole = size / 3 * 3;
    AppendWholeGroups(data, whole, lineLength, whole >= kPairTableThreshold, state, out);
    for (size_t i = whole; i < size; ++i)
        state.group[state.groupLength++] = data[i];
}

void TKvEncoder3to4::FinishInto(size_t lineLength, TStreamState& state, std::string& out)
{
    if (state.groupLength > 0) {
        const size_t at = out.size();
        out.resize(at + 4);
        EncodeGroupsInto(state.group, state.groupLength, out.data() + at, 4);
        state.lineChars += 4;
        state.groupLength = 0;
    }
    if (lineLength > 0 && state.lineChars > 0)
        out += "\r\n";
    state.lineChars = 0;
}

void TKvEncoder3to4::AppendGroups(const uint8_t* in, size_t n, std::string& out)
{
    if (n == 0)
        throw EKvRangeError();
    const size_t at = out.size();
    const size_t length = 4 * ((n + 2) / 3);
    out.resize(at + length);
    EncodeGroupsInto(in, n, out.data() + at, length);
}

TKvBytes TKvEncoder3to4::EncodeGroups(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        throw EKvRangeError();
    const size_t outLen = 4 * ((bytes.size() + 2) / 3);
    TKvBytes out(outLen);
    EncodeGroupsInto(bytes.data(), bytes.size(), reinterpret_cast<char*>(out.data()), outLen);
    return out;
}

void TKvEncoder3to4::PreparePairTable()
{
    if (!pairTable_.empty() && pairTableSource_ == codingTable_)
        return;
    pairTable_.resize(4096);
    for (unsigned i = 0; i < 4096; ++i) {
        const char pair[2] = {codingTable_[i >> 6], codingTable_[i & 63]};
        std::memcpy(&pairTable_[i], pair, 2);
    }
    pairTableSource_ = codingTable_;
}

void TKvEncoder3to4::EncodeGroupsInto(const uint8_t* in, size_t n, char* out, size_t outLen)
{
    if (codingTable_.empty())
        throw EKvAssertionFailed("Assertion failure");
    if (codingTable_.size() < 64)
        throw EKvRangeError();
    if (n == 0)
        throw EKvRangeError();
    const size_t full = n / 3;
    if (full * 4 > outLen)
        LengthExceeded(outLen, full * 4, full * 3, n);
    const char* table = codingTable_.data();
    size_t i = 0, o = 0;
    if (n >= kPairTableThreshold ||
        (n >= kPairTableShortRun && !pairTable_.empty() && pairTableSource_ == codingTable_)) {
        PreparePairTable();
        const uint16_t* pairs = pairTable_.data();
        // Two groups per step: 6 bytes in, 8 characters out.
        for (; i + 6 <= full * 3; i += 6, o += 8) {
            const uint32_t a = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
            const uint32_t b = uint32_t(in[i + 3]) << 16 | uint32_t(in[i + 4]) << 8 | in[i + 5];
            uint16_t w[4] = {pairs[a >> 12], pairs[a & 0xFFF], pairs[b >> 12], pairs[b & 0xFFF]};
            std::memcpy(out + o, w, 8);
        }
    }
    for (; i < full * 3; i += 3, o += 4) {
        const uint8_t b1 = in[i], b2 = in[i + 1], b3 = in[i + 2];
        out[o] = table[b1 >> 2];
        out[o + 1] = table[((b1 << 4) | (b2 >> 4)) & 63];
        out[o + 2] = table[((b2 << 2) | (b3 >> 6)) & 63];
        out[o + 3] = table[b3 & 63];
    }
    if (const size_t rest = n - i; rest > 0) {
        if (o + 4 > outLen)
            LengthExceeded(outLen, o + 4, n, n);
        const uint8_t b1 = in[i], b2 = rest > 1 ? in[i + 1] : 0;
        out[o] = table[b1 >> 2];
        out[o + 1] = table[((b1 << 4) | (b2 >> 4)) & 63];
        out[o + 2] = rest > 1 ? table[(b2 << 2) & 63] : fillChar_;
        out[o + 3] = fillChar_;
        o += 4;
    }
    if (o != outLen)
        LengthNotMet(outLen, o, n);
}

// ---- Decoder ---------------------------------------------------------------------------------

void TKvDecoder4to3::BuildDecodeTable(std::string_view alphabet, TKvDecodeTable& table)
{
    table.fill(255);
    for (size_t i = 0; i < alphabet.size(); ++i) {
        const auto code = static_cast<unsigned char>(alphabet[i]);
        if (code == 0 || code > 127)
            throw EKvRangeError();
        table[code - 1] = static_cast<uint8_t>(i);
    }
}

TKvBytes TKvDecoder4to3::DecodeGroups(std::span<const uint8_t> chars, int32_t startPos, int32_t wantedCount) const
{
    if (startPos < 1 || wantedCount < -1)
        throw EKvRangeError();
    const int64_t len = static_cast<int64_t>(chars.size());
    const int64_t w = wantedCount;
    int64_t capacity;
    if (w == -1)
        capacity = (len / 4) * 3;
    else if (w % 3 == 0)
        capacity = w;
    else
        capacity = (w / 3) * 3 + 3;
    TKvBytes out(size_t(capacity), 0);

    // Every byte value gets an entry; codes without a place in the reverse table are marked with
    // bit 8, so one test per group catches them.
    uint16_t lookup[256];
    lookup[0] = 0x100;
    for (int c = 1; c < 128; ++c)
        lookup[c] = reverseTable_[size_t(c - 1)];
    for (int c = 128; c < 256; ++c)
        lookup[c] = 0x100;

    const uint8_t fill = static_cast<uint8_t>(fillChar_);
    int64_t p = startPos, count = 0, cut = 0;
    uint8_t* o = out.data();
    while (p <= len - 3) {
        const uint8_t* g = chars.data() + (p - 1);
        const uint32_t r1 = lookup[g[0]], r2 = lookup[g[1]], r3 = lookup[g[2]], r4 = lookup[g[3]];
        if ((r1 | r2 | r3 | r4) & 0x100)
            throw EKvRangeError();
        if (count + 3 > capacity)
            throw EKvRangeError();
        const uint32_t v = (r1 << 18) | (r2 << 12) | (r3 << 6) | r4;
        o[count] = uint8_t(v >> 16);
        o[count + 1] = uint8_t(v >> 8);
        o[count + 2] = uint8_t(v);
        count += 3;
        p += 4;
        if (w == -1) {
            if (g[2] == fill) {
                cut = 2;
                break;
            }
            if (g[3] == fill) {
                cut = 1;
                break;
            }
        } else if (count > w) {
            cut = count - w;
            break;
        }
    }
    out.resize(size_t(capacity - cut));
    return out;
}

void TKvDecoder4to3::BuildLookup()
{
    lookup_[0] = 0x100;
    for (int c = 1; c < 128; ++c)
        lookup_[size_t(c)] = reverseTable_[size_t(c - 1)];
    for (int c = 128; c < 256; ++c)
        lookup_[size_t(c)] = 0x100;
}

void TKvDecoder4to3::DecodeRun(const uint8_t* chars, size_t n, TStreamState& state, uint8_t* const out, size_t& o)
{
    state.chars += int64_t(n);
    if (state.stopped || n == 0)
        return;
    // A long run reads its table from a copy of its own, which the stores to the output cannot
    // touch, so the compiler may load ahead of them.
    uint16_t local[256];
    const uint16_t* lookup = lookup_.data();
    if (n >= kLocalLookupRun) {
        std::memcpy(local, lookup_.data(), sizeof local);
        lookup = local;
    }
    const uint8_t fill = static_cast<uint8_t>(fillChar_);
    // The write position lives in a local while groups go out: stores through the byte pointer
    // could otherwise touch it, for all the compiler knows.
    size_t w = o;
    // One group of four; true when it stops the decoding.
    const auto group = [&](const uint8_t* g) {
        const uint32_t r1 = lookup[g[0]], r2 = lookup[g[1]], r3 = lookup[g[2]], r4 = lookup[g[3]];
        if ((r1 | r2 | r3 | r4) & 0x100)
            throw EKvRangeError();
        const uint32_t v = (r1 << 18) | (r2 << 12) | (r3 << 6) | r4;
        out[w] = uint8_t(v >> 16);
        out[w + 1] = uint8_t(v >> 8);
        out[w + 2] = uint8_t(v);
        w += 3;
        if (g[2] != fill && g[3] != fill)
            return false;
        // The bytes the fill characters spoil are held back: only text after this group makes
        // them part of the result.
        const int cut = g[2] == fill ? 2 : 1;
        state.stopped = true;
        state.cut = cut;
        w -= size_t(cut);
        std::memcpy(state.cutBytes, out + w, size_t(cut));
        return true;
    };
    const size_t start = w;
    const auto done = [&] {
        // Bytes of the groups decoded here, the held-back ones included.
        state.bytes += int64_t(w - start) + state.cut;
        o = w;
    };
    size_t i = 0;
    if (state.groupLength > 0) {
        while (state.groupLength < 4 && i < n)
            state.group[state.groupLength++] = chars[i++];
        if (state.groupLength < 4) {
            done();
            return;
        }
        state.groupLength = 0;
        if (group(state.group)) {
            done();
            return;
        }
    }
    // The common case inline, a group with a fill character through the general step.
    for (; i + 4 <= n; i += 4) {
        const uint8_t* g = chars + i;
        if (g[2] == fill || g[3] == fill) {
            if (group(g)) {
                done();
                return;
            }
            continue;
        }
        const uint32_t r1 = lookup[g[0]], r2 = lookup[g[1]], r3 = lookup[g[2]], r4 = lookup[g[3]];
        if ((r1 | r2 | r3 | r4) & 0x100)
            throw EKvRangeError();
        const uint32_t v = (r1 << 18) | (r2 << 12) | (r3 << 6) | r4;
        // One store of four bytes, the fourth overwritten by the next group (work_ has room).
        const uint32_t bytes = std::endian::native == std::endian::little ? __builtin_bswap32(v << 8) : v << 8;
        std::memcpy(out + w, &bytes, 4);
        w += 3;
    }
    for (; i < n; ++i)
        state.group[state.groupLength++] = chars[i];
    done();
}

void TKvDecoder4to3::DecodeChunk(std::string_view chunk, bool ignoreLineBreaks, TStreamState& state)
{
    TStream& destination = CheckedDestination();
    if (chunk.empty())
        return;
    const auto* chars = reinterpret_cast<const uint8_t*>(chunk.data());
    const size_t n = chunk.size();
    if (state.stopped) {
        // Past the stop the text is only counted.
        state.chars += int64_t(ignoreLineBreaks ? size_t(std::count_if(chunk.begin(), chunk.end(),
                                                                       [](char c) { return c != '\r' && c != '\n'; }))
                                                : n);
        return;
    }
    const size_t room = (n + 4) / 4 * 3 + 1;
    const auto runs = [&](uint8_t* out, size_t& o) {
        if (!ignoreLineBreaks) {
            DecodeRun(chars, n, state, out, o);
            return;
        }
        for (size_t at = 0; at < n;) {
            size_t end = at;
            while (end < n && chars[end] != '\r' && chars[end] != '\n')
                ++end;
            DecodeRun(chars + at, end - at, state, out, o);
            at = end;
            while (at < n && (chars[at] == '\r' || chars[at] == '\n'))
                ++at;
        }
    };
    size_t o = 0;
    // Into DecodeText's own memory stream a large chunk's bytes go where they end up; a failing
    // chunk leaves nothing of its own there, as through a buffer.
    TMemoryStream* memory = room >= kDirectRoom ? OwnMemoryDestination() : nullptr;
    if (memory && memory->Position() == memory->Size()) {
        const int64_t base = memory->Size();
        memory->SetSize(base + int64_t(room));
        try {
            runs(reinterpret_cast<uint8_t*>(memory->Memory()) + base, o);
        } catch (...) {
            memory->SetSize(base);
            throw;
        }
        memory->SetSize(base + int64_t(o));
        memory->Seek(0, soEnd);
        return;
    }
    // Small chunks reuse one buffer; a large one gets a fresh buffer, which the allocator hands
    // back at once instead of the decoder holding it.
    TKvBytes fresh;
    TKvBytes& buffer = room > kReusedRoom ? fresh : work_;
    buffer.resize(room);
    runs(buffer.data(), o);
    if (o > 0)
        destination.WriteBuffer(buffer.data(), int64_t(o));
}

void TKvDecoder4to3::EndStream(TStreamState& state)
{
    const TStreamState ended = state;
    state = TStreamState();
    if (!ended.stopped)
        return;
    // As one decoding of the whole text gives it: room for all its complete groups, less the cut.
    int64_t extra = (ended.chars / 4) * 3 - ended.bytes;
    if (extra <= 0)
        return;
    TStream& destination = CheckedDestination();
    const int64_t spoilt = std::min<int64_t>(extra, ended.cut);
    destination.WriteBuffer(ended.cutBytes, spoilt);
    extra -= spoilt;
    static const uint8_t zeros[4096] = {};
    for (; extra > 0; extra -= std::min<int64_t>(extra, sizeof zeros))
        destination.WriteBuffer(zeros, std::min<int64_t>(extra, sizeof zeros));
}

void TKvDecoder4to3::Decode(std::string_view chunk)
{
    DecodeChunk(chunk, IgnoreLineBreaks, state_);
}

void TKvDecoder4to3::FinishDecoding()
{
    EndStream(state_);
    TKvDecoder::FinishDecoding();
}

void TKvDecoder4to3::DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount)
{
    TStream& destination = CheckedDestination();
    if (text.empty())
        return;
    if (startPos == 1 && wantedCount == -1) {
        TStreamState state;
        DecodeChunk(text, false, state);
        EndStream(state);
        return;
    }
    TKvBytes bytes =
        DecodeGroups(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), startPos, wantedCount);
    size_t n = bytes.size();
    if (wantedCount != -1)
        n = std::min<size_t>(n, size_t(wantedCount));
    destination.WriteBuffer(bytes.data(), int64_t(n));
}
