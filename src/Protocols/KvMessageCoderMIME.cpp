#include "KvMessageCoderMIME.h"

#include "KvCoderMIME.h"
#include "KvMessage.h"

void TKvMessageEncoderMIME::EncodePart(TStream& source, TStream& destination)
{
    // 57 bytes make exactly 76 characters, the line length of RFC 2045.
    constexpr int32_t kBytesPerLine = 57;
    source.SetPosition(0);
    const int64_t size = source.Size();
    const auto coder = NewComponent<TKvEncoderMIME>();
    for (int64_t done = 0; done < size; done += kBytesPerLine) {
        std::string line = coder->EncodeStream(source, kBytesPerLine);
        line += "\r\n";
        destination.WriteString(line);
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
