#include "coders/KvCoder3to4.h"

#include "KvSysUtils.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace {

// Output from this size on goes straight into DecodeText's memory stream rather than through a
// buffer: for large texts the copy costs more than the buffer saves.
constexpr size_t kDirectRoom = size_t(4) << 20;
// Chunks up to this output size decode through one buffer the decoder keeps.
constexpr size_t kReusedRoom = size_t(64) << 10;
// Runs of text from this size on are decoded with a copy of the table on the stack.
constexpr size_t kLocalLookupRun = 2048;
// The mark of a character code that has no entry in the reverse table (0 and 128 to 255).
constexpr uint16_t kNoEntry = 0x100;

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

// The group step of the family, encoding: three bytes (a 24-bit value) become four characters,
// two for each 12 bits, as one word in the order they are written.
inline uint32_t GroupChars(uint32_t v, const uint16_t* pairs)
{
    const uint16_t chars[2] = {pairs[v >> 12], pairs[v & 0xFFF]};
    uint32_t word;
    std::memcpy(&word, chars, 4);
    return word;
}

// The group step, decoding: four 6-bit values become three bytes, in one four-byte store whose
// fourth byte the next group overwrites (so out has room for one more byte). Values of 255 (a
// character outside the alphabet) spoil the bytes their bits reach, as the arithmetic gives them.
inline void PutBytes(uint8_t* out, uint32_t r1, uint32_t r2, uint32_t r3, uint32_t r4)
{
    const uint32_t v = ((r1 << 18) | (r2 << 12) | (r3 << 6) | r4) << 8;
    const uint32_t bytes = std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
    std::memcpy(out, &bytes, 4);
}

inline bool IsLineBreak(uint8_t c)
{
    return c == '\r' || c == '\n';
}

} // namespace

// ---- Encoder ---------------------------------------------------------------------------------

void TKvEncoder3to4::SetCodingTable(std::string_view table)
{
    codingTable_.assign(table);
    pairTable_.clear();
    if (codingTable_.size() < 64)
        return;
    pairTable_.resize(4096);
    for (unsigned i = 0; i < 4096; ++i) {
        const char pair[2] = {codingTable_[i >> 6], codingTable_[i & 63]};
        std::memcpy(&pairTable_[i], pair, 2);
    }
}

std::string TKvEncoder3to4::EncodeStream(TStream& source, int32_t byteCount)
{
    const int64_t available = source.Size() - source.Position();
    const int64_t n = std::min<int64_t>(byteCount, available);
    if (n < 1)
        return {};
    return KvEncodeSourceBytes(source, size_t(n), [this](const uint8_t* bytes, size_t count) {
        std::string out;
        out.reserve(4 * ((count + 2) / 3));
        EncodeAll(bytes, count, out);
        return out;
    });
}

void TKvEncoder3to4::EncodeAll(const uint8_t* in, size_t n, std::string& out)
{
    TStreamState state;
    EncodeInto(in, n, 0, state, out);
    FinishInto(0, state, out);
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

void TKvEncoder3to4::AppendWholeGroups(const uint8_t* in, size_t n, size_t lineLength, TStreamState& state,
                                       std::string& out)
{
    if (n == 0)
        return;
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
        AppendWholeGroups(state.group, 3, lineLength, state, out);
    }
    const size_t whole = size / 3 * 3;
    AppendWholeGroups(data, whole, lineLength, state, out);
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

TKvBytes TKvEncoder3to4::EncodeGroups(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        throw EKvCoderRangeError(ClassName(), -1);
    const size_t outLen = 4 * ((bytes.size() + 2) / 3);
    TKvBytes out(outLen);
    EncodeGroupsInto(bytes.data(), bytes.size(), reinterpret_cast<char*>(out.data()), outLen);
    return out;
}

void TKvEncoder3to4::EncodeGroupsInto(const uint8_t* in, size_t n, char* out, size_t outLen)
{
    if (codingTable_.empty())
        throw EKvAssertionFailed("Assertion failure");
    if (pairTable_.empty())
        throw EKvCoderRangeError(ClassName(), -1);
    if (n == 0)
        throw EKvCoderRangeError(ClassName(), -1);
    const size_t full = n / 3;
    if (full * 4 > outLen)
        LengthExceeded(outLen, full * 4, full * 3, n);
    const uint16_t* pairs = pairTable_.data();
    const auto value = [in](size_t at) { return uint32_t(in[at]) << 16 | uint32_t(in[at + 1]) << 8 | in[at + 2]; };
    size_t i = 0, o = 0;
    // Two groups a turn, in one store.
    for (; i + 6 <= full * 3; i += 6, o += 8) {
        const uint32_t words[2] = {GroupChars(value(i), pairs), GroupChars(value(i + 3), pairs)};
        std::memcpy(out + o, words, 8);
    }
    for (; i < full * 3; i += 3, o += 4) {
        const uint32_t word = GroupChars(value(i), pairs);
        std::memcpy(out + o, &word, 4);
    }
    if (const size_t rest = n - i; rest > 0) {
        if (o + 4 > outLen)
            LengthExceeded(outLen, o + 4, n, n);
        // A last group of one or two bytes is completed with zero bytes, and the characters that
        // stand only for those become the fill character.
        const uint32_t word = GroupChars(uint32_t(in[i]) << 16 | uint32_t(rest > 1 ? in[i + 1] : 0) << 8, pairs);
        std::memcpy(out + o, &word, 4);
        if (rest == 1)
            out[o + 2] = fillChar_;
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
            throw EKvCoderRangeError("TKvDecoder4to3", int64_t(i));
        table[code - 1] = static_cast<uint8_t>(i);
    }
}

TKvDecodeTable KvDecodeTableOf(std::string_view alphabet)
{
    TKvDecodeTable table;
    TKvDecoder4to3::BuildDecodeTable(alphabet, table);
    return table;
}

void TKvDecoder4to3::BuildLookup()
{
    lookup_[0] = kNoEntry;
    for (int c = 1; c < 128; ++c)
        lookup_[size_t(c)] = reverseTable_[size_t(c - 1)];
    for (int c = 128; c < 256; ++c)
        lookup_[size_t(c)] = kNoEntry;
}

void TKvDecoder4to3::RaiseBadCharacter(const uint8_t* group, const int64_t* places, int64_t first) const
{
    int k = 0;
    while (k < 3 && !(lookup_[group[k]] & kNoEntry))
        ++k;
    throw EKvCoderRangeError(ClassName(), places ? places[k] : first + k);
}

size_t TKvDecoder4to3::CompleteGroup(TStreamState& state, uint8_t* out) const
{
    const size_t length = state.groupLength;
    state.groupLength = 0;
    state.stopped = true;
    if (length < 2)
        return 0;
    const auto value = [&](size_t k) { return k < length ? uint32_t(lookup_[state.group[k]]) : 0u; };
    PutBytes(out, value(0), value(1), value(2), 0);
    state.chars += int64_t(4 - length);
    state.cut = int(4 - length);
    std::memcpy(state.cutBytes, out + 3 - state.cut, size_t(state.cut));
    return 3;
}

template <TKvDecoder4to3::TKvRunMode Mode>
void TKvDecoder4to3::DecodeRun(const uint8_t* chars, size_t n, int64_t at, TStreamState& state, uint8_t* const out,
                               size_t& o) const
{
    if (n == 0)
        return;
    if constexpr (Mode != TKvRunMode::Noise)
        state.chars += int64_t(n);
    // A long run reads its table from a copy of its own, which the stores to the output cannot
    // touch, so the compiler may load ahead of them.
    uint16_t local[256];
    const uint16_t* lookup = lookup_.data();
    if (n >= kLocalLookupRun) {
        std::memcpy(local, lookup_.data(), sizeof local);
        lookup = local;
    }
    const uint8_t fill = static_cast<uint8_t>(fillChar_);
    // A counted job has room for the wanted count rounded up to whole groups.
    const int64_t room = state.wanted % 3 == 0 ? state.wanted : state.wanted / 3 * 3 + 3;
    // The write position lives in a local while groups go out: stores through the byte pointer
    // could otherwise touch it, for all the compiler knows.
    size_t w = o;
    const size_t start = w;
    // The data ends after the group just written; the bytes it cuts are held back, as only text
    // after the group makes them part of the result.
    const auto stop = [&](int cut) {
        state.stopped = true;
        state.cut = cut;
        w -= size_t(cut);
        std::memcpy(state.cutBytes, out + w, size_t(cut));
    };
    // The one group step: four characters, standing at places (a group kept from before) or from
    // `first` on, to three bytes; true when the data ends with the group. Received Base64 leaves a
    // group with a character outside the alphabet to the character path (noisy, nothing written).
    bool noisy = false;
    const auto step = [&](const uint8_t* g, const int64_t* places, int64_t first) {
        const uint32_t r1 = lookup[g[0]], r2 = lookup[g[1]], r3 = lookup[g[2]], r4 = lookup[g[3]];
        if constexpr (Mode == TKvRunMode::Noise) {
            if ((r1 | r2 | r3 | r4) > 63) {
                noisy = true;
                return false;
            }
        } else if ((r1 | r2 | r3 | r4) & kNoEntry) [[unlikely]] {
            RaiseBadCharacter(g, places, first);
        }
        if constexpr (Mode == TKvRunMode::Counted) {
            if (state.bytes + int64_t(w - start) + 3 > room) [[unlikely]]
                throw EKvCoderRangeError(ClassName(), places ? places[0] : first);
        }
        PutBytes(out + w, r1, r2, r3, r4);
        w += 3;
        if constexpr (Mode == TKvRunMode::Counted) {
            const int64_t total = state.bytes + int64_t(w - start);
            if (total <= state.wanted)
                return false;
            stop(int(total - state.wanted));
            return true;
        } else if constexpr (Mode == TKvRunMode::Fill) {
            if (g[2] != fill && g[3] != fill)
                return false;
            stop(g[2] == fill ? 2 : 1);
            return true;
        } else {
            // A group of alphabet characters holds no fill character.
            return false;
        }
    };
    // One character kept in the partial group; true when the data ends with it. Received Base64
    // drops noise here and ends at the fill character.
    const auto take = [&](uint8_t c, int64_t place) {
        if constexpr (Mode == TKvRunMode::Noise) {
            if (lookup[c] > 63) {
                if (c != fill)
                    return false;
                const size_t made = CompleteGroup(state, out + w);
                w += made - size_t(state.cut);
                return true;
            }
            ++state.chars;
        }
        state.group[state.groupLength] = c;
        state.groupAt[state.groupLength] = place;
        if (++state.groupLength < 4)
            return false;
        state.groupLength = 0;
        return step(state.group, state.groupAt, 0);
    };
    const auto done = [&] {
        // Bytes of the groups decoded here, the held-back ones included.
        state.bytes += int64_t(w - start) + state.cut;
        o = w;
    };
    size_t i = 0;
    while (i < n) {
        if (state.groupLength == 0) {
            // Whole groups where they stand: the common case.
            for (; i + 4 <= n; i += 4) {
                if (step(chars + i, nullptr, at + int64_t(i))) {
                    done();
                    return;
                }
                if (noisy)
                    break;
            }
            if (i == n)
                break;
            noisy = false;
        }
        // A group begun before, the characters after the last whole group, or noise: one at a time.
        if (take(chars[i], at + int64_t(i))) {
            done();
            return;
        }
        ++i;
    }
    done();
}

void TKvDecoder4to3::DecodeChars(const uint8_t* chars, size_t n, int64_t at, TStreamState& state, uint8_t* out,
                                 size_t& o) const
{
    const auto run = [&](const uint8_t* c, size_t count, int64_t place) {
        if (state.stopped)
            state.chars += int64_t(count); // past the stop the text is only counted
        else if (state.wanted >= 0)
            DecodeRun<TKvRunMode::Counted>(c, count, place, state, out, o);
        else
            DecodeRun<TKvRunMode::Fill>(c, count, place, state, out, o);
    };
    switch (state.form) {
    case TKvTextForm::WithoutNoise:
        if (!state.stopped)
            DecodeRun<TKvRunMode::Noise>(chars, n, at, state, out, o);
        return;
    case TKvTextForm::WithoutLineBreaks:
        for (size_t i = 0; i < n;) {
            size_t end = i;
            while (end < n && !IsLineBreak(chars[end]))
                ++end;
            run(chars + i, end - i, at + int64_t(i));
            i = end;
            while (i < n && IsLineBreak(chars[i]))
                ++i;
        }
        return;
    case TKvTextForm::Strict:
        run(chars, n, at);
        return;
    }
}

void TKvDecoder4to3::EndJob(TStreamState& state, uint8_t* out, size_t& o, int64_t& spoilt, int64_t& zeros) const
{
    if (state.form == TKvTextForm::WithoutNoise && !state.stopped && state.groupLength > 0) {
        const size_t made = CompleteGroup(state, out + o);
        state.bytes += int64_t(made);
        o += made - size_t(state.cut);
    }
    // As one decoding of the whole text gives it: room for all its complete groups (or for the
    // count a counted job wants), less the cut. The bytes written so far are those of the groups
    // less the cut; the spoilt ones come out first, then zeros.
    const int64_t room = state.wanted < 0        ? state.chars / 4 * 3
                         : state.wanted % 3 == 0 ? state.wanted
                                                 : state.wanted / 3 * 3 + 3;
    const int64_t extra = std::max<int64_t>(0, room - state.bytes);
    spoilt = std::min<int64_t>(extra, state.cut);
    zeros = extra - spoilt;
}

void TKvDecoder4to3::DecodeChunk(std::string_view chunk, int64_t at, TStreamState& state)
{
    TStream& destination = CheckedDestination();
    if (chunk.empty())
        return;
    const auto* chars = reinterpret_cast<const uint8_t*>(chunk.data());
    const size_t n = chunk.size();
    size_t o = 0;
    if (state.stopped) {
        DecodeChars(chars, n, at, state, nullptr, o);
        return;
    }
    // Three bytes for every group the chunk can complete, the byte the last store overruns, and
    // the group a fill character completes.
    const size_t room = (n / 4 + 2) * 3 + 1;
    // Into DecodeText's own memory stream a large chunk's bytes go where they end up; a failing
    // chunk leaves nothing of its own there, as through a buffer.
    TMemoryStream* memory = room >= kDirectRoom ? OwnMemoryDestination() : nullptr;
    if (memory && memory->Position() == memory->Size()) {
        const int64_t base = memory->Size();
        memory->SetSize(base + int64_t(room));
        try {
            DecodeChars(chars, n, at, state, reinterpret_cast<uint8_t*>(memory->Memory()) + base, o);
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
    DecodeChars(chars, n, at, state, buffer.data(), o);
    if (o > 0)
        destination.WriteBuffer(buffer.data(), int64_t(o));
}

void TKvDecoder4to3::EndStream(TStreamState& state)
{
    uint8_t last[4];
    size_t o = 0;
    int64_t spoilt = 0, zeros = 0;
    EndJob(state, last, o, spoilt, zeros);
    const TStreamState ended = state;
    state = TStreamState();
    if (o == 0 && spoilt == 0 && zeros == 0)
        return;
    TStream& destination = CheckedDestination();
    if (o > 0)
        destination.WriteBuffer(last, int64_t(o));
    destination.WriteBuffer(ended.cutBytes, spoilt);
    static const uint8_t kZeros[4096] = {};
    for (; zeros > 0; zeros -= std::min<int64_t>(zeros, sizeof kZeros))
        destination.WriteBuffer(kZeros, std::min<int64_t>(zeros, sizeof kZeros));
}

TKvBytes TKvDecoder4to3::DecodeWhole(std::string_view text, int64_t at, int64_t skipped, TStreamState state) const
{
    state.chars += skipped;
    TKvBytes out(text.size() / 4 * 3 + 8);
    size_t o = 0;
    DecodeChars(reinterpret_cast<const uint8_t*>(text.data()), text.size(), at, state, out.data(), o);
    int64_t spoilt = 0, zeros = 0;
    EndJob(state, out.data(), o, spoilt, zeros);
    out.resize(o);
    out.insert(out.end(), state.cutBytes, state.cutBytes + spoilt);
    out.resize(out.size() + size_t(zeros), 0);
    return out;
}

TKvBytes TKvDecoder4to3::DecodeGroupsAt(std::string_view text, int32_t startPos, int32_t wantedCount, int64_t at) const
{
    if (startPos < 1 || wantedCount < -1)
        throw EKvCoderRangeError(ClassName(), -1);
    // The characters before the start still count for the room of the output.
    const int64_t skipped = std::min<int64_t>(startPos - 1, int64_t(text.size()));
    TStreamState state;
    state.wanted = wantedCount;
    return DecodeWhole(text.substr(size_t(skipped)), at + skipped, skipped, state);
}

TKvBytes TKvDecoder4to3::DecodeGroups(std::span<const uint8_t> chars, int32_t startPos, int32_t wantedCount) const
{
    return DecodeGroupsAt(std::string_view(reinterpret_cast<const char*>(chars.data()), chars.size()), startPos,
                          wantedCount, 0);
}

void TKvDecoder4to3::StartDecoding(TStream& destination)
{
    TKvDecoder::StartDecoding(destination);
    state_ = TStreamState();
    inputOffset_ = 0;
}

void TKvDecoder4to3::Decode(std::string_view chunk)
{
    state_.form = StreamForm();
    DecodeChunk(chunk, inputOffset_, state_);
    inputOffset_ += int64_t(chunk.size());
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
    const int64_t at = inputOffset_;
    if (startPos == 1 && wantedCount == -1) {
        TStreamState state;
        DecodeChunk(text, at, state);
        EndStream(state);
    } else {
        const TKvBytes bytes = DecodeGroupsAt(text, startPos, wantedCount, at);
        size_t n = bytes.size();
        if (wantedCount != -1)
            n = std::min<size_t>(n, size_t(wantedCount));
        destination.WriteBuffer(bytes.data(), int64_t(n));
    }
    inputOffset_ = at + int64_t(text.size());
}
