#include "message/KvMessageCoderUUE.h"

#include "coders/KvCoderUUE.h"

#include <algorithm>
#include <memory>
#include <string>

void TKvMessageEncoderUUEBase::EncodePart(TStream& source, TStream& destination)
{
    if (!lineEncoderClass_)
        throw EKvAssertionFailed("Assertion failure");
    // Lines of 45 bytes from one line encoder, fed in blocks of whole lines (in place when the
    // source holds the data in memory); each block's lines go out in one write.
    constexpr size_t kBlock = 45 * 1457; // just over 64 KiB
    source.SetPosition(0);
    destination.WriteString("begin " + std::to_string(PermissionCode()) + " " + Filename() + "\r\n");
    const std::unique_ptr<TKvEncoder00E> lines = lineEncoderClass_();
    lines->SetLineBytes(45);
    const int64_t size = source.Size();
    if (size > 0) {
        const uint8_t* inPlace = KvBytesAtPosition(source);
        std::unique_ptr<uint8_t[]> buffer(inPlace ? nullptr : new uint8_t[kBlock]);
        std::string text;
        for (int64_t done = 0; done < size;) {
            const size_t n = size_t(std::min<int64_t>(size - done, int64_t(kBlock)));
            const uint8_t* block = inPlace ? inPlace + done : buffer.get();
            if (!inPlace)
                KvReadExactly(source, buffer.get(), int64_t(n));
            text.clear();
            lines->Encode(block, n, text);
            done += int64_t(n);
            if (inPlace)
                source.Seek(int64_t(n), soCurrent);
            if (done == size)
                lines->Finish(text);
            destination.WriteString(text);
        }
    }
    destination.WriteString(std::string(1, lines->FillChar()) + "\r\nend\r\n");
}

void TKvMessageEncoderUUE::InitializeComponent()
{
    TKvMessageEncoderUUEBase::InitializeComponent();
    SetLineEncoderClass(Encoder00EClassOf<TKvEncoderUUE>());
}

TKvMessageEncoderInfoUUE::TKvMessageEncoderInfoUUE() : TKvMessageEncoderInfo(KvTransferEncodingOf("UUE").newEncoder) {}
