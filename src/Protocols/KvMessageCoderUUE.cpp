/*
 * Writes a uuencoded block: a "begin" line with permission code and file name, one encoded line
 * per 45 bytes from the start of the stream, then a fill-character line and "end". The subclass
 * sets the line encoder, and TKvMessageEncoderUUE installs TKvEncoderUUE.
 */
#include "KvMessageCoderUUE.h"

#include "KvCoderUUE.h"

#include <string>

void TKvMessageEncoderUUEBase::EncodePart(TStream& source, TStream& destination)
{
    // A line encoder class must be set before any part is encoded.
    if (!lineEncoderClass_)
        throw EKvAssertionFailed("Assertion failure");
    source.SetPosition(0);
    destination.WriteString("begin " + std::to_string(PermissionCode()) + " " + Filename() + "\r\n");
    const std::unique_ptr<TKvEncoder00E> lines = lineEncoderClass_();
    while (source.Position() < source.Size()) {
        // Each line carries at most 45 source bytes; the last one can be shorter.
        std::string line = lines->EncodeStream(source, 45);
        line += "\r\n";
        destination.WriteString(line);
    }
    // The line of just the fill character comes before "end".
    destination.WriteString(std::string(1, lines->FillChar()) + "\r\nend\r\n");
}

void TKvMessageEncoderUUE::InitializeComponent()
{
    TKvMessageEncoderUUEBase::InitializeComponent();
    SetLineEncoderClass(Encoder00EClassOf<TKvEncoderUUE>());
}

TKvMessageEncoderInfoUUE::TKvMessageEncoderInfoUUE() : TKvMessageEncoderInfo()
{
    encoderClass_ = MessageEncoderClassOf<TKvMessageEncoderUUE>();
}
