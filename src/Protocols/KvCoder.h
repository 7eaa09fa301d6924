// Transfer-coder bases: an encoder turns the bytes of a stream into text, a decoder turns text into
// bytes written to a destination stream. Coders are components made for one job (NewComponent).
#pragma once

#include "KvComponent.h"
#include "KvStreams.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TKvBytes = std::vector<uint8_t>;

// Reads exactly count bytes, taking as many Read calls as the stream needs (a network or pipe
// stream hands out less than asked); raises EKvStreamError "Stream read error" when it ends first.
void KvReadExactly(TStream& source, void* buffer, int64_t count);

class TKvEncoder : public TKvBaseComponent {
public:
    KV_CLASS_NAME(TKvEncoder)
    explicit TKvEncoder(TComponent* owner = nullptr) : TKvBaseComponent(owner) {}

    // Encodes at most byteCount bytes from the source's position and moves the position past the
    // bytes consumed.
    virtual std::string EncodeStream(TStream& source, int32_t byteCount) = 0;
    // Encodes every byte of the text; the result carries no line breaks of the coder's own.
    std::string EncodeText(std::string_view text);
};

class TKvDecoder : public TKvBaseComponent {
public:
    KV_CLASS_NAME(TKvDecoder)
    explicit TKvDecoder(TComponent* owner = nullptr) : TKvBaseComponent(owner) {}

    // Decodes text from startPos (1-based); wantedCount -1 means "until the data ends", any other
    // value the number of bytes the data stands for. Raises EKvAssertionFailed before StartDecoding
    // and EKvRangeError where the input fails a bounds check.
    virtual void DecodeInto(std::string_view text, int32_t startPos, int32_t wantedCount) = 0;
    virtual void StartDecoding(TStream& destination) { destination_ = &destination; }
    virtual void FinishDecoding() {}

    // Decodes the whole text through a memory stream of its own.
    std::string DecodeText(std::string_view text);

    // Not owned; the caller keeps it alive until the decoding ends.
    TStream* Destination() const { return destination_; }

protected:
    TStream& CheckedDestination();

private:
    TStream* destination_ = nullptr;
};
