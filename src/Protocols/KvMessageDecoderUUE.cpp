#include "KvMessageDecoderUUE.h"

#include "KvCoderUUE.h"
#include "KvCoderXXE.h"
#include "KvExceptions.h"
#include "KvMessageDecoderMIME.h"
#include "KvSysUtils.h"

std::string TKvMessageDecoderUUE::NextLine()
{
    // The text arrives dot-stuffed, and "." is a length character of uuencode (14 bytes): a data
    // line the sender stuffed must lose that dot again before it is decoded.
    std::string line = ReadSourceLine("\n");
    if (line.size() > 1 && line[0] == '.' && line[1] == '.')
        line.erase(0, 1);
    return line;
}

std::unique_ptr<TKvMessageDecoder> TKvMessageDecoderUUE::DecodeBody(TStream& destination, bool& messageEnd)
{
    messageEnd = false;
    std::string line = NextLine();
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
        throw EKvException("Unrecognized UUE encoding scheme.");
    }
    decoder->StartDecoding(destination);
    const std::string fill(1, decoder->FillChar());
    do {
        if (!kv::Trim(line).empty() && line != fill)
            decoder->DecodeInto(line, 1, -1);
        line = NextLine();
    } while (!kv::AnsiSameText(kv::Trim(line), "end"));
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
