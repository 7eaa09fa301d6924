#include "KvMessageCoderMIME.h"

#include "KvCoderMIME.h"
#include "KvMessage.h"

void TKvMessageEncoderMIME::EncodePart(TStream& source, TStream& destination)
{
    // 57 bytes make exactly 76 characters, the line length of RFC 2045. The coder takes a block
    // of whole lines at a time and the lines go out one by one through one reused buffer, so
    // memory stays bounded whatever the size and no line costs an allocation of its own.
    constexpr int64_t kBytesPerLine = 57;
    constexpr size_t kCharsPerLine = 76;
    constexpr int64_t kBlock = kBytesPerLine * 64;
    source.SetPosition(0);
    const int64_t size = source.Size();
    const auto coder = NewComponent<TKvEncoderMIME>();
    std::string line;
    line.reserve(kCharsPerLine + 2);
    for (int64_t done = 0; done < size; done += kBlock) {
        const int64_t n = size - done < kBlock ? size - done : kBlock;
        const std::string text = coder->EncodeStream(source, int32_t(n));
        for (size_t at = 0; at < text.size(); at += kCharsPerLine) {
            line.assign(text, at, kCharsPerLine);
            line += "\r\n";
            destination.WriteBuffer(line.data(), int64_t(line.size()));
        }
    }
}

TKvMessageEncoderInfoMIME::TKvMessageEncoderInfoMIME()
    : TKvMessageEncoderInfo(MessageEncoderClassOf<TKvMessageEncoderMIME>())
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
