#include "KvMessageDecoderMIME.h"

#include "KvCoderBinHex4.h"
#include "KvCoderHeader.h"
#include "KvCoderMIME.h"
#include "KvCoderQuotedPrintable.h"
#include "KvIOHandler.h"
#include "KvMIMEParameters.h"
#include "KvMessage.h"
#include "KvSysUtils.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
    // Attachments go to private temporary files, so the name is never a path here; what is taken
    // out is what would make it one, or what no file system takes in a name.
    const size_t slash = text.find_last_of("/\\");
    if (slash != std::string_view::npos)
        text.remove_prefix(slash + 1);
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127 || std::strchr(":*?\"<>|", c) != nullptr)
            continue;
        result.push_back(c);
    }
    if (result == "." || result == "..")
        result.clear();
    return result;
}

namespace {

// The name as an unparsable parameter list still shows it ("application/x name=a.bin"): the
// first "FILENAME=" of the disposition parameters, else the first "NAME=" of the content type, up
// to its closing quote or the next ";".
std::string SearchedFileName(std::string_view contentType, std::string_view dispositionParams)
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
    if (v.front() == '"') {
        const size_t close = v.find('"', 1);
        return v.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return v.substr(0, v.find(';'));
}

} // namespace

std::string TKvMessageDecoderMIME::PartFileName(std::string_view contentType, std::string_view dispositionParams)
{
    // A letter the code page lacks stands as "_": a "?" could not stay in a file name, and a name
    // of such letters alone would otherwise shrink to its extension.
    TKvMIMEParameter p = FindMIMEParameter(dispositionParams, "filename", '_');
    if (p.value.empty())
        p = FindMIMEParameter(MIMEParameterList(contentType), "name", '_');
    std::string name;
    if (!p.value.empty())
        name = p.extended ? std::move(p.value) : DecodeHeaderText(p.value);
    else
        name = DecodeHeaderText(SearchedFileName(contentType, dispositionParams));
    return SanitizeFileName(name);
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

namespace {

// The media type of the multipart that encloses the part about to be read: the message's own, or
// that of the part the top of the boundary stack names.
std::string EnclosingMediaType(TKvMessage& message)
{
    const int parent = message.MIMEBoundary().TopParentPart();
    if (parent < 0)
        return message.ContentType();
    if (parent < message.MessageParts().Count())
        return message.MessageParts()[parent]->ContentType();
    return {};
}

} // namespace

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
    // A part that names no type is plain text in US-ASCII, and a message inside a digest.
    if (headers.Values("Content-Type").empty()) {
        const bool digest = message && kv::SameText(kv::Trim(EnclosingMediaType(*message)), "multipart/digest");
        SetDefaultContentType(digest ? "message/rfc822" : "text/plain; charset=us-ascii");
    }
    const std::string ct = PartContentType();
    if (message && BeginsText(ct, "multipart/")) {
        const std::string nb = ReceivedBoundaryOfContentType(ct);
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

TKvMessageDecoderMIME::TKvBoundaryLine TKvMessageDecoderMIME::BoundaryLineKind(std::string_view line,
                                                                               std::string_view boundary)
{
    if (boundary.empty() || line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-')
        return blNone;
    std::string_view rest = line.substr(2);
    if (!kv::AnsiSameText(rest.substr(0, boundary.size()), boundary))
        return blNone;
    rest.remove_prefix(boundary.size());
    TKvBoundaryLine kind = blDelimiter;
    if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
        kind = blClose;
        rest.remove_prefix(2);
    }
    // Transport padding.
    for (char c : rest)
        if (c != ' ' && c != '\t')
            return blNone;
    return kind;
}

namespace {

// The stack level (0 the innermost) whose boundary line the line is, with its kind; -1 for none.
int BoundaryLevel(const TStringList& boundaries, std::string_view line, TKvMessageDecoderMIME::TKvBoundaryLine& kind)
{
    if (line.size() < 2 || line[0] != '-' || line[1] != '-')
        return -1;
    for (int level = 0; level < boundaries.Count(); ++level) {
        kind = TKvMessageDecoderMIME::BoundaryLineKind(line, boundaries[level]);
        if (kind != TKvMessageDecoderMIME::blNone)
            return level;
    }
    return -1;
}

void PopLevels(TKvMessage& message, int count)
{
    for (int i = 0; i < count && message.MIMEBoundary().Depth() > 0; ++i)
        message.MIMEBoundary().PopBoundary();
}

} // namespace

bool TKvMessageDecoderMIME::FollowBoundaryLine(TKvMessage& message, std::string_view line)
{
    TKvBoundaryLine kind = blNone;
    const int level = BoundaryLevel(message.MIMEBoundary().Boundaries(), line, kind);
    if (level < 0)
        return false;
    if (kind == blClose) {
        PopLevels(message, level + 1);
        return true;
    }
    PopLevels(message, level);
    return false;
}

bool TKvMessageDecoderMIME::EndsAtBoundaryLine(std::string_view line)
{
    TKvMessage* message = OwnerMessage();
    if (!message || message->MIMEBoundary().Depth() == 0) {
        const TKvBoundaryLine kind = BoundaryLineKind(line, currentBoundary_);
        if (kind == blNone)
            return false;
        // A closing line with no level left to close is the sender's mistake; the stack stays as
        // it is rather than failing the whole message.
        if (kind == blDelimiter)
            foundNext_ = MakeMessageDecoderMIME(Owner());
        return true;
    }
    TKvBoundaryLine kind = blNone;
    const int level = BoundaryLevel(message->MIMEBoundary().Boundaries(), line, kind);
    if (level < 0)
        return false;
    // The multiparts inside the level that the line belongs to have ended, closed or not; a
    // closing line ends its own level as well.
    PopLevels(*message, kind == blClose ? level + 1 : level);
    if (kind == blDelimiter)
        foundNext_ = MakeMessageDecoderMIME(Owner());
    return true;
}

namespace {

// How a part's body is turned back into its data: copied as text lines (7bit, 8bit, anything
// unknown), copied as lines that end only at CR LF (binary), or through a transfer decoder.
enum class Transfer { Copied, Binary, Base64, QuotedPrintable, BinHex };

Transfer TransferOf(std::string_view cte)
{
    static constexpr std::pair<std::string_view, Transfer> kNames[] = {
        {"base64", Transfer::Base64},
        {"quoted-printable", Transfer::QuotedPrintable},
        {"binhex40", Transfer::BinHex},
        {"binary", Transfer::Binary},
    };
    for (const auto& [name, transfer] : kNames)
        if (kv::AnsiSameText(cte, name))
            return transfer;
    return Transfer::Copied;
}

} // namespace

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

    const Transfer transfer = TransferOf(cte);
    std::unique_ptr<TKvDecoder> decoder;
    switch (transfer) {
    case Transfer::Base64:
        decoder = NewComponent<TKvDecoderMIMELineByLine>();
        break;
    case Transfer::QuotedPrintable:
        decoder = NewComponent<TKvDecoderQuotedPrintable>();
        break;
    case Transfer::BinHex:
        decoder = NewComponent<TKvDecoderBinHex4>();
        break;
    case Transfer::Copied:
    case Transfer::Binary:
        break;
    }
    if (decoder)
        decoder->StartDecoding(destination);

    // Inside a multipart the line break before a boundary line belongs to that line, not to the
    // part: the part's data is its lines joined by CR LF. A message's own single body is lines,
    // each with its line break.
    const bool inMultipart = !currentBoundary_.empty();
    bool lineBreakDue = false;
    // Quoted-printable lines inside a multipart are decoded one behind, so the last one goes
    // without the line break that belongs to the boundary line.
    std::string heldLine;
    bool holding = false;
    std::string binHexText;

    for (;;) {
        std::string line;
        if (!pendingLine_.empty()) {
            line = std::move(pendingLine_);
            pendingLine_.clear();
        } else {
            line = ReadSourceLine(transfer == Transfer::Binary ? "\r\n" : "\n");
        }
        if (line == ".") {
            messageEnd = true;
            break;
        }
        // The text arrives dot-stuffed (the "." line ends it), and the writer stuffs encoded lines
        // too: a quoted-printable line that begins with a dot would otherwise decode with one dot
        // more than was sent. Base64 and BinHex lines never begin with a dot.
        if (decoder && !line.empty() && line.front() == '.')
            line.erase(0, 1);
        if (inMultipart && EndsAtBoundaryLine(line))
            break;
        switch (transfer) {
        case Transfer::Copied:
        case Transfer::Binary:
            if (inMultipart) {
                if (lineBreakDue)
                    WriteText(destination, "\r\n");
                WriteText(destination, Unstuffed(line));
                lineBreakDue = true;
            } else {
                WriteText(destination, Unstuffed(line));
                WriteText(destination, "\r\n");
            }
            break;
        case Transfer::QuotedPrintable:
            if (inMultipart) {
                if (holding)
                    decoder->DecodeInto(heldLine + "\r\n", 1, -1);
                heldLine = std::move(line);
                holding = true;
            } else {
                decoder->DecodeInto(line + "\r\n", 1, -1);
            }
            break;
        case Transfer::BinHex:
            // BinHex text is decoded whole: decoded line by line, a text of more than one line
            // could never be read (each line would need both colons).
            if (binHexText.size() + line.size() > kMaxBinHexText)
                throw EKvException("BinHex part too large.");
            binHexText += line;
            break;
        case Transfer::Base64:
            if (!line.empty())
                decoder->DecodeInto(line, 1, -1);
            break;
        }
    }

    if (decoder) {
        if (holding)
            decoder->DecodeInto(heldLine, 1, -1);
        if (transfer == Transfer::BinHex)
            decoder->DecodeInto(binHexText, 1, -1);
        else if (transfer == Transfer::Base64)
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
    if (TKvMessageDecoderMIME::BoundaryLineKind(line, b) == TKvMessageDecoderMIME::blDelimiter)
        return MakeMessageDecoderMIME(owner);
    const std::string& cte = message->ContentTransferEncoding();
    if (kv::AnsiSameText(cte, "base64") || kv::AnsiSameText(cte, "quoted-printable"))
        return MakeMessageDecoderMIME(owner, line);
    return nullptr;
}
