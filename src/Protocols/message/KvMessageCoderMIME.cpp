#include "message/KvMessageCoderMIME.h"

#include "coders/KvCoderMIME.h"
#include "message/KvMessage.h"

#include <algorithm>
#include <memory>

void TKvMessageEncoderMIME::EncodePart(TStream& source, TStream& destination)
{
    // One coder takes the data in blocks of whole lines (read in place when the source holds it in
    // memory) and the lines go out one by one from the block's text, so memory stays bounded
    // whatever the size.
    constexpr size_t kLine = size_t(kLineLength) + 2;
    constexpr size_t kBlock = size_t(kBytesPerLine) * 1150; // just over 64 KiB
    source.SetPosition(0);
    const int64_t size = source.Size();
    if (size <= 0)
        return;
    const auto coder = NewComponent<TKvEncoderMIME>();
    coder->SetLineLength(size_t(kLineLength));
    const uint8_t* inPlace = KvBytesAtPosition(source);
    std::unique_ptr<uint8_t[]> buffer(inPlace ? nullptr : new uint8_t[kBlock]);
    std::string text;
    text.reserve(kBlock / kBytesPerLine * kLine + kLine);
    const auto writeLines = [&] {
        for (size_t at = 0; at < text.size(); at += kLine)
            destination.WriteBuffer(text.data() + at, int64_t(std::min(kLine, text.size() - at)));
        text.clear();
    };
    for (int64_t done = 0; done < size;) {
        const size_t n = size_t(std::min<int64_t>(size - done, int64_t(kBlock)));
        const uint8_t* block = inPlace ? inPlace + done : buffer.get();
        if (!inPlace)
            KvReadExactly(source, buffer.get(), int64_t(n));
        coder->Encode(block, n, text);
        done += int64_t(n);
        if (inPlace)
            source.Seek(int64_t(n), soCurrent);
        if (done == size)
            coder->Finish(text);
        writeLines();
    }
}

std::optional<int64_t> TKvMessageEncoderMIME::EncodedLength(int64_t size) const
{
    if (size <= 0)
        return 0;
    const int64_t rest = size % kBytesPerLine;
    return size / kBytesPerLine * (kLineLength + 2) + (rest > 0 ? (rest + 2) / 3 * 4 + 2 : 0);
}

TKvMessageEncoderInfoMIME::TKvMessageEncoderInfoMIME()
    : TKvMessageEncoderInfo(KvTransferEncodingOf("base64").newEncoder)
{
}

void TKvMessageEncoderInfoMIME::PrepareHeaders(TKvMessage& message)
{
    if (!message.ContentType().empty())
        return;
    const TKvMessageParts& parts = message.MessageParts();
    if (parts.RelatedPartCount() > 0)
        message.SetContentType("multipart/related; type=\"multipart/alternative\"");
    else if (parts.AttachmentCount() > 0)
        message.SetContentType("multipart/mixed");
    else if (parts.TextPartCount() > 0)
        message.SetContentType("multipart/alternative");
}
