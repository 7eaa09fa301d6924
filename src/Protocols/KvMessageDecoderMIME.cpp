#include "KvMessageDecoderMIME.h"

#include "KvCoderBinHex4.h"
#include "KvCoderHeader.h"
#include "KvCoderMIME.h"
#include "KvCoderQuotedPrintable.h"
#include "KvIOHandler.h"
#include "KvMessage.h"
#include "KvSysUtils.h"

#include <algorithm>
#include <cstring>

namespace {

// A BinHex part inside a multipart is collected whole before it is decoded (its decoder wants
// the text between the two colons in one piece). Received text is outside input, so the
// collection stops here rather than growing with whatever a peer sends.
constexpr size_t kMaxBinHexText = size_t(64) * 1024 * 1024;
// A part header joined from its continuation lines; generous for long reference lists, bounded
// against a peer that folds one header forever.
constexpr size_t kMaxJoinedHeader = 65536;

bool BeginsText(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && kv::AnsiSameText(s.substr(0, prefix.size()), prefix);
}

void WriteText(TStream& stream, std::string_view text)
{
    if (!text.empty())
        stream.WriteBuffer(text.data(), int64_t(text.size()));
}

// The copied form of a line: one leading dot of the dot-stuffing removed.
std::string_view Unstuffed(std::string_view line)
{
    if (!line.empty() && line.front() == '.')
        line.remove_prefix(1);
    return line;
}

// Trims blanks and control characters at both ends (everything of code 32 and below).
std::string TrimControls(std::string_view s)
{
    return kv::Trim(s);
}

} // namespace

std::unique_ptr<TKvMessageDecoderMIME> MakeMessageDecoderMIME(TComponent* owner, std::string firstLine)
{
    auto decoder = std::make_unique<TKvMessageDecoderMIME>(owner, std::move(firstLine));
    decoder->Initialize();
    return decoder;
}

void TKvMessageDecoderMIME::InitializeComponent()
{
    TKvMessageDecoder::InitializeComponent();
    isMessageBody_ = false;
    if (TKvMessage* message = OwnerMessage()) {
        currentBoundary_ = message->MIMEBoundary().TopBoundary();
        const std::string& cte = message->ContentTransferEncoding();
        isMessageBody_ = !cte.empty() && !kv::AnsiSameText(cte, "8bit") && !kv::AnsiSameText(cte, "7bit") &&
                         !kv::AnsiSameText(cte, "binary");
    }
}

std::string TKvMessageDecoderMIME::HeaderToNameValue(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::string(line);
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    std::string result(name);
    result += '=';
    result += value;
    return result;
}

std::string TKvMessageDecoderMIME::SanitizeFileName(std::string_view text)
{
    static constexpr char kSafe[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890^&'@{}[],$=!-#()%.+~_";
    const size_t slash = text.find_last_of("/\\");
    if (slash != std::string_view::npos)
        text.remove_prefix(slash + 1);
    std::string result(text);
    for (char& c : result) {
        if (c == '\0' || std::strchr(kSafe, c) == nullptr)
            c = '_';
    }
    return result;
}

std::string TKvMessageDecoderMIME::PartFileName(std::string_view contentType, std::string_view dispositionParams)
{
    std::string v;
    const std::string upperParams = kv::UpperCase(dispositionParams);
    size_t at = upperParams.find("FILENAME=");
    if (at != std::string::npos)
        v = TrimControls(dispositionParams.substr(at + 9));
    if (v.empty()) {
        const std::string upperType = kv::UpperCase(contentType);
        at = upperType.find("NAME=");
        if (at != std::string::npos)
            v = TrimControls(contentType.substr(at + 5));
    }
    if (v.empty())
        return {};
    std::string name;
    if (v.front() == '"') {
        const size_t close = v.find('"', 1);
        name = v.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        name = v.substr(0, v.find(';'));
    }
    return SanitizeFileName(DecodeHeaderText(name));
}

void TKvMessageDecoderMIME::PartKindOfHeaders(std::string_view contentType, std::string_view contentDisposition)
{
    const size_t semi = contentDisposition.find(';');
    const std::string_view dispositionType = contentDisposition.substr(0, semi);
    const std::string_view params =
        semi == std::string_view::npos ? std::string_view() : contentDisposition.substr(semi + 1);
    std::string name = PartFileName(contentType, params);
    if (kv::AnsiSameText(dispositionType, "attachment") || !name.empty()) {
        SetDecodedKind(dpkAttachment);
        SetSuggestedFileName(std::move(name));
    } else if (BeginsText(contentType, "text/") || BeginsText(contentType, "multipart/")) {
        SetDecodedKind(dpkText);
    } else {
        SetDecodedKind(dpkAttachment);
    }
}

void TKvMessageDecoderMIME::DecodeHeader()
{
    TKvMessage* message = OwnerMessage();
    if (isMessageBody_) {
        if (message)
            PartKindOfHeaders(message->ContentType(), message->ContentDisposition());
        return;
    }
    TStringList& headers = PartHeaders();
    for (;;) {
        std::string line = ReadSourceLine("\n");
        if (line == ".") {
            SetDecodedKind(dpkUnknown);
            return;
        }
        if (line.empty())
            break;
        if (line.front() == '\t' || line.front() == ' ') {
            if (headers.Count() > 0) {
                const int last = headers.Count() - 1;
                // Continuations of one header could otherwise join into a single unbounded line.
                std::string joined = headers[last] + ' ' + line.substr(1);
                if (joined.size() > kMaxJoinedHeader)
                    throw EKvReadLnMaxLineLengthExceeded();
                headers.Put(last, std::move(joined));
            } else {
                headers.Add(HeaderToNameValue(std::string_view(line).substr(1)));
            }
        } else {
            headers.Add(HeaderToNameValue(line));
        }
    }
    const std::string ct = headers.Values("Content-Type");
    if (message && BeginsText(ct, "multipart/")) {
        const std::string nb = BoundaryOfContentType(ct);
        const int parent = message->MessageParts().Count();
        if (!nb.empty()) {
            message->MIMEBoundary().PushBoundary(nb, parent);
            currentBoundary_ = nb;
        } else {
            message->MIMEBoundary().PushBoundary(currentBoundary_, parent);
        }
    }
    PartKindOfHeaders(ct, headers.Values("Content-Disposition"));
}

std::unique_ptr<TKvMessageDecoder> TKvMessageDecoderMIME::DecodeBody(TStream& destination, bool& messageEnd)
{
    messageEnd = false;
    foundNext_.reset();
    TKvMessage* message = OwnerMessage();

    std::string cte;
    if (isMessageBody_) {
        if (message)
            cte = message->ContentTransferEncoding();
    } else {
        cte = PartHeaders().Values("Content-Transfer-Encoding");
        if (cte.empty()) {
            cte = PartHeaders().Values("Content-Type");
            if (BeginsText(cte, "application/mac-binhex40"))
                cte = "binhex40";
        }
    }

    enum class Kind { None, Base64, QP, BinHex } kind = Kind::None;
    std::unique_ptr<TKvDecoder> decoder;
    if (kv::AnsiSameText(cte, "base64")) {
        kind = Kind::Base64;
        decoder = NewComponent<TKvDecoderMIMELineByLine>();
    } else if (kv::AnsiSameText(cte, "quoted-printable")) {
        kind = Kind::QP;
        decoder = NewComponent<TKvDecoderQuotedPrintable>();
    } else if (kv::AnsiSameText(cte, "binhex40")) {
        kind = Kind::BinHex;
        decoder = NewComponent<TKvDecoderBinHex4>();
    }
    if (decoder)
        decoder->StartDecoding(destination);

    const std::string open = "--" + currentBoundary_;
    const std::string close = open + "--";
    const bool binary = kv::AnsiSameText(cte, "binary");
    bool first = true;
    std::string binHexText;

    for (;;) {
        std::string line;
        if (!pendingLine_.empty()) {
            line = std::move(pendingLine_);
            pendingLine_.clear();
        } else {
            line = ReadSourceLine(binary ? "\r\n" : "\n");
        }
        if (line == ".") {
            messageEnd = true;
            break;
        }
        // The text arrives dot-stuffed (the "." line ends it), and the writer stuffs encoded lines
        // too: a quoted-printable line that begins with a dot would otherwise decode with one dot
        // more than was sent. Base64 and BinHex lines never begin with a dot.
        if (kind != Kind::None && !line.empty() && line.front() == '.')
            line.erase(0, 1);
        if (!currentBoundary_.empty()) {
            if (kv::AnsiSameText(line, open)) {
                foundNext_ = MakeMessageDecoderMIME(Owner());
                break;
            }
            if (kv::AnsiSameText(line, close)) {
                // A closing line with no level left to close is the sender's mistake; the stack
                // stays as it is rather than failing the whole message.
                if (message && message->MIMEBoundary().Depth() > 0)
                    message->MIMEBoundary().PopBoundary();
                break;
            }
            switch (kind) {
            case Kind::None:
                if (binary) {
                    if (!first)
                        WriteText(destination, "\r\n");
                    WriteText(destination, Unstuffed(line));
                } else {
                    WriteText(destination, Unstuffed(line));
                    WriteText(destination, "\r\n");
                }
                break;
            case Kind::QP:
                decoder->DecodeInto(line + "\r\n", 1, -1);
                break;
            case Kind::BinHex:
                if (binHexText.size() + line.size() > kMaxBinHexText)
                    throw EKvException("BinHex part too large.");
                binHexText += line;
                break;
            case Kind::Base64:
                if (!line.empty())
                    decoder->DecodeInto(line, 1, -1);
                break;
            }
        } else {
            switch (kind) {
            case Kind::QP:
                decoder->DecodeInto(line + "\r\n", 1, -1);
                break;
            case Kind::None:
                WriteText(destination, Unstuffed(line));
                WriteText(destination, "\r\n");
                break;
            case Kind::BinHex:
                // Decoded line by line, a BinHex text of more than one line could never be read
                // (each line would need both colons); it is collected as inside a multipart.
                if (binHexText.size() + line.size() > kMaxBinHexText)
                    throw EKvException("BinHex part too large.");
                binHexText += line;
                break;
            default:
                if (!line.empty())
                    decoder->DecodeInto(line, 1, -1);
                break;
            }
        }
        first = false;
    }

    if (decoder) {
        if (kind == Kind::BinHex)
            decoder->DecodeInto(binHexText, 1, -1);
        else if (kind == Kind::Base64)
            static_cast<TKvDecoderMIMELineByLine*>(decoder.get())->DecodeRemainder();
        decoder->FinishDecoding();
    }
    return std::move(foundNext_);
}

std::unique_ptr<TKvMessageDecoder> TKvMessageDecoderInfoMIME::RecognizeStart(TComponent* owner, const std::string& line)
{
    auto* message = dynamic_cast<TKvMessage*>(owner);
    if (!message)
        return nullptr;
    const std::string b = message->MIMEBoundary().TopBoundary();
    if (b.empty())
        return nullptr;
    if (kv::AnsiSameText(line, "--" + b))
        return MakeMessageDecoderMIME(owner);
    const std::string& cte = message->ContentTransferEncoding();
    if (kv::AnsiSameText(cte, "base64") || kv::AnsiSameText(cte, "quoted-printable"))
        return MakeMessageDecoderMIME(owner, line);
    return nullptr;
}
