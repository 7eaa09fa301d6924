#include "message/KvMessageDecoderUUE.h"

#include "KvExceptions.h"
#include "KvSysUtils.h"
#include "coders/KvCoder.h"
#include "coders/KvCoderUUE.h"
#include "coders/KvCoderXXE.h"
#include "message/KvMessageDecoderMIME.h"

std::unique_ptr<TKvMessageDecoder> TKvMessageDecoderUUE::DecodeBody(TStream& destination, bool& messageEnd)
{
    messageEnd = false;
    // The text arrives dot-stuffed, and "." is a length character of uuencode (14 bytes): the line
    // source gives each data line back without the sender's extra dot.
    TKvLineSource& lines = Lines();
    std::string_view line;
    if (!lines.MessageLine(line)) {
        messageEnd = true;
        return nullptr;
    }
    if (line.empty())
        return nullptr;
    std::unique_ptr<TKvDecoder4to3> decoder;
    const unsigned char c = static_cast<unsigned char>(line.front());
    if (c >= ' ' && c <= 'U') {
        decoder = NewComponent<TKvDecoderUUE>();
        schemeName_ = "UUE";
    } else if (c == 'h') {
        decoder = NewComponent<TKvDecoderXXE>();
        schemeName_ = "XXE";
    } else {
        throw EKvCoderError("Unrecognized UUE encoding scheme.", ClassName(), 0);
    }
    decoder->StartDecoding(destination);
    const char fill = decoder->FillChar();
    // Where each line stands in the part's body (the lines after "begin", each with its CR LF), so
    // that a line that fails names its place in the part.
    int64_t lineAt = 0;
    do {
        if (!kv::TrimView(line).empty() && !(line.size() == 1 && line.front() == fill)) {
            decoder->SetInputOffset(lineAt);
            decoder->DecodeInto(line, 1, -1);
        }
        lineAt += int64_t(line.size()) + 2;
        if (!lines.MessageLine(line)) {
            messageEnd = true;
            break;
        }
    } while (!kv::AnsiSameText(kv::TrimView(line), "end"));
    decoder->FinishDecoding();
    return nullptr;
}

std::unique_ptr<TKvMessageDecoder> TKvMessageDecoderInfoUUE::RecognizeStart(TComponent* owner, const std::string& line)
{
    // Columns 7 to 9 hold the mode; column 10 must be there and be a blank.
    if (line.size() < 10 || !kv::AnsiSameText(std::string_view(line).substr(0, 6), "begin ") || line[9] != ' ')
        return nullptr;
    const int mode = kv::StrToIntDef(kv::Trim(std::string_view(line).substr(6, 3)), 0);
    if (mode <= 0)
        return nullptr;
    auto decoder = std::make_unique<TKvMessageDecoderUUE>(owner);
    decoder->Initialize();
    // The name is outside input like any received name, and is made fit in the same way.
    decoder->SetSuggestedFileName(TKvMessageDecoderMIME::SanitizeFileName(std::string_view(line).substr(10)));
    decoder->SetDecodedKind(dpkAttachment);
    return decoder;
}
