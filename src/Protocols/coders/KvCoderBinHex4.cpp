#include "coders/KvCoderBinHex4.h"

#include "KvSysUtils.h"

#include <algorithm>
#include <limits>
#include <memory>

static_assert(KvBinHex4CodeTable.size() == 64);

namespace {

constexpr uint8_t kRunMarker = 0x90;
// Characters per output line, colons included.
constexpr size_t kLineLength = 64;

void PutBigEndian(TKvBytes& out, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(uint8_t(value >> shift));
}

uint32_t GetBigEndian32(const TKvBytes& in, int64_t at)
{
    return uint32_t(in[size_t(at)]) << 24 | uint32_t(in[size_t(at + 1)]) << 16 | uint32_t(in[size_t(at + 2)]) << 8 |
           uint32_t(in[size_t(at + 3)]);
}

// Where the wanted fork ends in the expanded bytes, once the header's length fields are there;
// -1 while the bytes are too few to say.
int64_t NeededLength(const TKvBytes& expanded)
{
    if (expanded.empty())
        return -1;
    const int64_t n = expanded[0];
    if (int64_t(expanded.size()) < n + 20)
        return -1;
    const int64_t dataLength = GetBigEndian32(expanded, n + 12);
    if (dataLength != 0)
        return n + 22 + dataLength;
    return n + 24 + int64_t(GetBigEndian32(expanded, n + 16));
}

// The index in text of its k-th character (from 0) that is no CR or LF; the text's length when it
// has fewer.
size_t PlaceOfCharacter(std::string_view text, int64_t k)
{
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' && text[i] != '\n' && k-- == 0)
            return i;
    return text.size();
}

} // namespace

const TKvDecodeTable& KvBinHex4DecodeTable()
{
    static const TKvDecodeTable table = KvDecodeTableOf(KvBinHex4CodeTable);
    return table;
}

// ---- Encoder ---------------------------------------------------------------------------------

void TKvEncoderBinHex4::InitializeComponent()
{
    TKvEncoder3to4::InitializeComponent();
    SetCodingTable(KvBinHex4CodeTable);
    SetFillChar('=');
}

void TKvEncoderBinHex4::UpdateCrc(uint16_t& crc, uint8_t b)
{
    for (int bit = 0; bit < 8; ++bit) {
        const bool top = (crc & 0x8000) != 0;
        crc = uint16_t((crc << 1) | (b >> 7));
        if (top)
            crc ^= 0x1021;
        b = uint8_t(b << 1);
    }
}

uint16_t TKvEncoderBinHex4::CrcOfBytes(std::span<const uint8_t> bytes)
{
    uint16_t crc = 0;
    for (uint8_t b : bytes)
        UpdateCrc(crc, b);
    UpdateCrc(crc, 0);
    UpdateCrc(crc, 0);
    return crc;
}

void TKvEncoderBinHex4::EncodeFileData(std::string_view fileName, TStream& source, TStream& destination)
{
    const int64_t size = source.Size();
    if (size < 0 || size > std::numeric_limits<int32_t>::max())
        throw EKvCoderRangeError(ClassName(), -1);

    // The binary stream (header, data fork, CRCs) goes through one group encoder of this alphabet
    // as it is made, with a literal 0x90 written as the marker with count 0 (runs are left as they
    // are), and its text through colon-framed lines of 64 characters; the data is read in blocks,
    // so memory stays bounded whatever the size.
    const auto groups = NewComponent<TKvEncoderBinHex4>();
    std::string text;
    text += ':';
    size_t streamLength = 0;
    TKvBytes marked;
    const auto put = [&](const uint8_t* bytes, size_t n) {
        marked.clear();
        for (size_t i = 0; i < n; ++i) {
            marked.push_back(bytes[i]);
            if (bytes[i] == kRunMarker)
                marked.push_back(0);
        }
        streamLength += marked.size();
        groups->TKvEncoder3to4::Encode(marked.data(), marked.size(), text);
    };
    char line[kLineLength + 2];
    // Writes the complete lines of the text and keeps the rest.
    const auto writeLines = [&](bool all) {
        size_t at = 0;
        for (; at < text.size() && (all || text.size() - at >= kLineLength); at += kLineLength) {
            const size_t n = std::min(kLineLength, text.size() - at);
            std::copy_n(text.data() + at, n, line);
            line[n] = '\r';
            line[n + 1] = '\n';
            destination.WriteBuffer(line, int64_t(n + 2));
        }
        text.erase(0, at);
    };

    const std::string_view name = fileName.substr(0, 255);
    TKvBytes header;
    header.push_back(uint8_t(name.size()));
    header.insert(header.end(), name.begin(), name.end());
    header.push_back(0);                          // version
    header.insert(header.end(), 8, uint8_t(' ')); // type and creator
    PutBigEndian(header, 0, 2);                   // flags
    PutBigEndian(header, uint32_t(size), 4);      // data fork length
    PutBigEndian(header, 0, 4);                   // resource fork length
    PutBigEndian(header, CrcOfBytes(header), 2);

    destination.WriteString(std::string(KvBinHex4IdentificationLine) + "\r\n");
    put(header.data(), header.size());

    // A source that ends early leaves the rest of the fork zero, as its size promised it.
    constexpr size_t kBlock = size_t(64) << 10;
    std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);
    uint16_t crc = 0;
    bool ended = false;
    for (int64_t done = 0; done < size;) {
        const size_t want = size_t(std::min<int64_t>(size - done, int64_t(kBlock)));
        size_t got = 0;
        while (!ended && got < want) {
            const int64_t step = source.Read(block.get() + got, int64_t(want - got));
            if (step <= 0)
                ended = true;
            else
                got += size_t(step);
        }
        std::fill(block.get() + got, block.get() + want, uint8_t(0));
        for (size_t i = 0; i < want; ++i)
            UpdateCrc(crc, block[i]);
        put(block.get(), want);
        done += int64_t(want);
        writeLines(false);
    }
    UpdateCrc(crc, 0);
    UpdateCrc(crc, 0);
    TKvBytes trailer;
    PutBigEndian(trailer, crc, 2);
    PutBigEndian(trailer, 0, 2); // CRC of the empty resource fork
    put(trailer.data(), trailer.size());
    // The stream is completed to whole groups with zero bytes, so no fill character is written.
    const uint8_t zeros[2] = {0, 0};
    if (streamLength % 3 != 0)
        groups->TKvEncoder3to4::Encode(zeros, 3 - streamLength % 3, text);
    groups->TKvEncoder3to4::Finish(text);
    text += ':';
    writeLines(true);
}

std::string TKvEncoderBinHex4::EncodeStream(TStream& source, int32_t byteCount)
{
    const int64_t n = std::min<int64_t>(byteCount, source.Size() - source.Position());
    if (n < 1)
        return {};
    return KvEncodeSourceBytes(source, size_t(n), [this](const uint8_t* bytes, size_t count) {
        TKvBytesStream data(std::string_view(reinterpret_cast<const char*>(bytes), count));
        TMemoryStream text;
        EncodeFileData("", data, text);
        return text.Data();
    });
}

// ---- Decoder ---------------------------------------------------------------------------------

void TKvDecoderBinHex4::InitializeComponent()
{
    TKvDecoder4to3::InitializeComponent();
    SetReverseTable(KvBinHex4DecodeTable());
    SetFillChar('=');
}

void TKvDecoderBinHex4::DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount)
{
    TStream& destination = CheckedDestination();
    if (text.empty())
        return;
    const int64_t at = InputOffset();
    const size_t open = text.find(':');
    if (open == std::string_view::npos)
        throw EKvMissingColon("Block passed to TKvDecoderBinHex4.Decode is missing a starting colon :", ClassName(),
                              at + int64_t(text.size()));
    const size_t close = text.find(':', open + 1);
    if (close == std::string_view::npos)
        throw EKvMissingColon("Block passed to TKvDecoderBinHex4.Decode is missing a terminating colon :", ClassName(),
                              at + int64_t(text.size()));
    // The characters between the colons, with their CR and LF left out, are the data.
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    const int64_t innerAt = at + int64_t(open + 1);
    const int64_t count = std::count_if(inner.begin(), inner.end(), [](char c) { return c != '\r' && c != '\n'; });
    if (count == 0) {
        SetInputOffset(at + int64_t(text.size()));
        return;
    }
    if (startPos < 1 || wantedCount < -1)
        throw EKvCoderRangeError(ClassName(), -1);
    const int64_t skipped = std::min<int64_t>(startPos - 1, count);
    const size_t from = PlaceOfCharacter(inner, skipped);
    TStreamState job;
    job.form = TKvTextForm::WithoutLineBreaks;
    job.wanted = wantedCount;
    const TKvBytes decoded = DecodeWhole(inner.substr(from), innerAt + int64_t(from), skipped, job);
    // Where a decoded byte came from: the first character of its group.
    const auto placeOfByte = [&](size_t i) {
        return innerAt + int64_t(PlaceOfCharacter(inner, skipped + int64_t(i / 3 * 4)));
    };

    // Runs are expanded into a second array so a marker may repeat a byte up to 254 times without
    // moving the rest. Once the header tells how far the wanted fork reaches, bytes past it are
    // only counted: markers after it are still checked, but they cannot make the decoder hold
    // more than the file it writes.
    TKvBytes expanded;
    expanded.reserve(decoded.size());
    int64_t needed = -1;
    int64_t total = 0;
    const size_t len = decoded.size();
    for (size_t i = 0; i < len; ++i) {
        int64_t add = 0;
        uint8_t value = decoded[i];
        if (decoded[i] != kRunMarker) {
            add = 1;
        } else {
            if (i + 1 >= len)
                throw EKvCoderRangeError(ClassName(), placeOfByte(i));
            const uint8_t repeat = decoded[++i];
            if (repeat == 0) {
                add = 1;
            } else if (repeat >= 2) {
                if (total == 0)
                    throw EKvCoderRangeError(ClassName(), placeOfByte(i - 1));
                add = repeat - 1;
                value = expanded.empty() ? 0 : expanded.back();
            }
        }
        total += add;
        if (needed < 0) {
            expanded.insert(expanded.end(), size_t(add), value);
            needed = NeededLength(expanded);
        } else if (int64_t(expanded.size()) < needed) {
            expanded.insert(expanded.end(), size_t(std::min<int64_t>(add, needed - int64_t(expanded.size()))), value);
        }
    }

    // Too short for its header or its fork: the data went wrong where it ended.
    if (needed < 0 || total < needed)
        throw EKvCoderRangeError(ClassName(), at + int64_t(close));
    const int64_t n = expanded[0];
    const uint32_t dataLength = GetBigEndian32(expanded, n + 12);
    const int64_t first = dataLength != 0 ? n + 22 : n + 24;
    destination.WriteBuffer(expanded.data() + first, needed - first);
    SetInputOffset(at + int64_t(text.size()));
}
