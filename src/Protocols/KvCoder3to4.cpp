/*
 * Encodes bytes into four-character groups of a 64-character alphabet and decodes such groups back
 * to bytes. Encoding sizes its output exactly before writing. It writes whole groups, two at a
 * time through a cached pair table for long input, then pads a last partial group with the fill
 * character and checks the final length. Decoding maps each character through a 256-entry copy of
 * the reverse table, packs four 6-bit values into three bytes, and trims the output by how many
 * padded or unwanted bytes the last group produced. The encoder raises until an alphabet of at
 * least 64 characters is set.
 */
#include "KvCoder3to4.h"

#include "KvSysUtils.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Inputs from this size on are worth the two-characters-per-lookup table.
constexpr size_t kPairTableThreshold = 4096;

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
    // A negative byte count or an exhausted stream gives n below 1 and so an empty result.
    const int64_t n = std::min<int64_t>(byteCount, available);
    if (n < 1)
        return {};
    // One group of four per started three bytes: 4 bytes give 4 * 2 = 8 characters.
    const size_t outLen = 4 * ((size_t(n) + 2) / 3);
    std::string out(outLen, '\0');
    // A stream that already holds the bytes in memory is encoded where they are.
    if (const uint8_t* bytes = KvBytesAtPosition(source)) {
        EncodeGroupsInto(bytes, size_t(n), out.data(), outLen);
        // The bytes were used in place, so the position is advanced past them here.
        source.Seek(n, soCurrent);
        return out;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(n)]);
    KvReadExactly(source, buffer.get(), n);
    EncodeGroupsInto(buffer.get(), size_t(n), out.data(), outLen);
    return out;
}

TKvBytes TKvEncoder3to4::EncodeGroups(std::span<const uint8_t> bytes)
{
    // Empty input is a range error rather than an empty result.
    if (bytes.empty())
        throw EKvRangeError();
    const size_t outLen = 4 * ((bytes.size() + 2) / 3);
    TKvBytes out(outLen);
    EncodeGroupsInto(bytes.data(), bytes.size(), reinterpret_cast<char*>(out.data()), outLen);
    return out;
}

void TKvEncoder3to4::PreparePairTable()
{
    // Rebuilt only when the alphabet differs from the copy taken at the last build.
    if (!pairTable_.empty() && pairTableSource_ == codingTable_)
        return;
    pairTable_.resize(4096);
    for (unsigned i = 0; i < 4096; ++i) {
        // Entry i covers a 12-bit value: its high six bits pick the first character, its low six
        // the second, so i = 65 gives table[1] twice.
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
    // Checked before any write, so the whole groups cannot run past out.
    if (full * 4 > outLen)
        LengthExceeded(outLen, full * 4, full * 3, n);
    const char* table = codingTable_.data();
    size_t i = 0, o = 0;
    if (n >= kPairTableThreshold) {
        PreparePairTable();
        const uint16_t* pairs = pairTable_.data();
        // Two groups per step: 6 bytes in, 8 characters out.
        for (; i + 6 <= full * 3; i += 6, o += 8) {
            const uint32_t a = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
            const uint32_t b = uint32_t(in[i + 3]) << 16 | uint32_t(in[i + 4]) << 8 | in[i + 5];
            // Each 24-bit group splits into two 12-bit halves, one pair entry each; the memcpy
            // keeps the characters in table order because the entries were stored the same way.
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
    // One or two bytes remain and the missing bits are zero; with one byte the last two characters
    // are fill, with two bytes only the last.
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
    // 255 marks every code not in the alphabet; if a character repeats, its later index wins.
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
    // Capacity is rounded up to whole groups: -1 on 10 characters gives 6, and a count of 4 also
    // gives 6.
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
    // Code 0 and codes 128..255 get bit 8, so the single test below rejects them.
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
        // Text beyond the capacity raises rather than being ignored: with a count of 3, a second
        // group raises here.
        if (count + 3 > capacity)
            throw EKvRangeError();
        const uint32_t v = (r1 << 18) | (r2 << 12) | (r3 << 6) | r4;
        o[count] = uint8_t(v >> 16);
        o[count + 1] = uint8_t(v >> 8);
        o[count + 2] = uint8_t(v);
        count += 3;
        p += 4;
        if (w == -1) {
            // A fill third character means one real byte, so two are cut; a fill fourth character
            // means two real bytes, so one is cut.
            if (g[2] == fill) {
                cut = 2;
                break;
            }
            if (g[3] == fill) {
                cut = 1;
                break;
            }
        } else if (count > w) {
            // Excess bytes of the last group: a count of 4 stops after two groups at count 6, with
            // a cut of 2.
            cut = count - w;
            break;
        }
    }
    out.resize(size_t(capacity - cut));
    return out;
}

void TKvDecoder4to3::DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount)
{
    TStream& destination = CheckedDestination();
    // Empty text writes nothing, but the destination is still checked first.
    if (text.empty())
        return;
    TKvBytes bytes =
        DecodeGroups(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), startPos, wantedCount);
    size_t n = bytes.size();
    if (wantedCount != -1)
        n = std::min<size_t>(n, size_t(wantedCount));
    destination.WriteBuffer(bytes.data(), int64_t(n));
}
