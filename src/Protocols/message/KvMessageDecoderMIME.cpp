#include "message/KvMessageDecoderMIME.h"

#include "KvIOHandler.h"
#include "KvSysUtils.h"
#include "coders/KvCoderMIME.h"
#include "headers/KvCoderHeader.h"
#include "headers/KvMIMEParameters.h"
#include "message/KvLineSource.h"
#include "message/KvMessage.h"
#include "message/KvMessageCoder.h"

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
// The received lines of one part's header block that are kept to be written again.
constexpr int kMaxReceivedHeaderLines = 10000;

bool BeginsText(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && kv::AnsiSameText(s.substr(0, prefix.size()), prefix);
}

void WriteText(TStream& stream, std::string_view text)
{
    if (!text.empty())
        stream.WriteBuffer(text.data(), int64_t(text.size()));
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
        // Any named encoding other than the copied ones ("7bit", "8bit", "binary"), an unknown
        // name too, makes the message's own body the one part.
        const std::string& cte = message->ContentTransferEncoding();
        const TKvTransferEncoding& transfer = KvTransferEncodingOf(cte);
        isMessageBody_ = !cte.empty() && !(transfer.IsCopied() && !transfer.name.empty());
    }
}

std::string TKvMessageDecoderMIME::HeaderToNameValue(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::string(line);
    std::string_view name = line.substr(0, colon);
    // Blanks before the colon belong to no name (RFC 5322 section 4.5).
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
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
        name = p.extended ? std::move(p.value) : DecodeHeaderText(p.value, '_');
    else
        name = DecodeHeaderText(SearchedFileName(contentType, dispositionParams), '_');
    return SanitizeFileName(name);
}

void TKvMessageDecoderMIME::PartKindOfMessage(const TKvMessage& message)
{
    // The message's ContentType holds the media type alone; the name of a message that is one
    // attachment stands in the parameters of its header.
    std::string contentType = message.Headers().HeaderValue("Content-Type");
    if (contentType.empty())
        contentType = message.ContentType();
    PartKindOfHeaders(contentType, message.ContentDisposition());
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

// The stack level (0 the innermost) whose boundary line the line is, with its kind; -1 for none.
int BoundaryLevel(const TKvMIMEBoundary& stack, std::string_view line, TKvMessageDecoderMIME::TKvBoundaryLine& kind)
{
    if (line.size() < 2 || line[0] != '-' || line[1] != '-')
        return -1;
    for (int level = 0; level < stack.Depth(); ++level) {
        kind = TKvMessageDecoderMIME::BoundaryLineKind(line, stack.BoundaryAt(level));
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

void TKvMessageDecoderMIME::DecodeHeader()
{
    TKvMessage* message = OwnerMessage();
    if (isMessageBody_) {
        if (message)
            PartKindOfMessage(*message);
        return;
    }
    TStringList& headers = PartHeaders();
    TStringList& received = ReceivedHeaderLines();
    TKvLineSource& lines = Lines();
    for (;;) {
        const std::string_view raw = lines.RawLine();
        if (TKvLineSource::IsEndLine(raw)) {
            SetDecodedKind(dpkUnknown);
            return;
        }
        const std::string_view line = TKvLineSource::Unstuffed(raw);
        if (line.empty())
            break;
        // A part that broken mailers send without header lines and without the empty line: the
        // boundary line of an open multipart ends the header block as it ends a body, and the
        // body then ends at it at once (RFC 2046 section 5.1.1: a boundary line is no header).
        if (message && line.size() >= 2 && line[0] == '-' && line[1] == '-') {
            TKvBoundaryLine kind = blNone;
            if (BoundaryLevel(message->MIMEBoundary(), line, kind) >= 0) {
                pendingLine_.assign(line);
                break;
            }
        }
        if (received.Count() < kMaxReceivedHeaderLines)
            received.Add(std::string(line));
        if (line.front() == '\t' || line.front() == ' ') {
            if (headers.Count() > 0) {
                const int last = headers.Count() - 1;
                // Continuations of one header could otherwise join into a single unbounded line.
                if (headers[last].size() + line.size() > kMaxJoinedHeader)
                    throw EKvReadLnMaxLineLengthExceeded();
                std::string joined = headers[last];
                joined += ' ';
                joined.append(line.substr(1));
                headers.Put(last, std::move(joined));
            } else {
                headers.Add(HeaderToNameValue(line.substr(1)));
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
    // Nesting deeper than any real mail needs is read as the content of the deepest part kept:
    // each level costs every later boundary line a look, so a hostile message could otherwise
    // make the reading quadratic.
    if (message && BeginsText(ct, "multipart/") && message->MIMEBoundary().Depth() < KvMaxMultipartDepth) {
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

bool TKvMessageDecoderMIME::FollowBoundaryLine(TKvMessage& message, std::string_view line)
{
    TKvBoundaryLine kind = blNone;
    const int level = BoundaryLevel(message.MIMEBoundary(), line, kind);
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
    // Most lines are data; only a line that begins with two hyphens can be a boundary line.
    if (line.size() < 2 || line[0] != '-' || line[1] != '-')
        return false;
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
    const int level = BoundaryLevel(message->MIMEBoundary(), line, kind);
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

// The transfer decoder of a part's body and the one place where body text is fed to it. Parts
// whose transfer encoding names none of Base64, quoted-printable and BinHex have no decoder:
// their lines are copied.
class BodyDecoder {
public:
    explicit BodyDecoder(const TKvTransferEncoding& transfer) : kind_(transfer.kind)
    {
        if (transfer.newDecoder)
            decoder_ = transfer.newDecoder();
    }
    explicit operator bool() const { return decoder_ != nullptr; }
    TKvTransferKind Kind() const { return kind_; }

    void Start(TStream& destination) { decoder_->StartDecoding(destination); }
    void Feed(std::string_view text)
    {
        if (kind_ == TKvTransferKind::Base64)
            decoder_->Decode(text);
        else
            decoder_->DecodeInto(text, 1, -1);
    }
    // The decoder's end (for Base64, its last incomplete group).
    void Finish() { decoder_->FinishDecoding(); }

private:
    TKvTransferKind kind_;
    std::unique_ptr<TKvDecoder> decoder_;
};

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

    const TKvTransferEncoding& transfer = KvTransferEncodingOf(cte);
    BodyDecoder decoder(transfer);
    const bool binary = transfer.kind == TKvTransferKind::Binary;
    if (decoder)
        decoder.Start(destination);

    // Inside a multipart the line break before a boundary line belongs to that line, not to the
    // part: the part's data is its lines joined by CR LF. A message's own single body is lines,
    // each with its line break.
    const bool inMultipart = !currentBoundary_.empty();
    bool lineBreakDue = false;
    // Quoted-printable lines inside a multipart are decoded one behind, so the last one goes
    // without the line break that belongs to the boundary line.
    std::string heldLine;
    bool holding = false;
    std::string scratch;
    std::string binHexText;

    // The pending line is the recogniser's, read and unstuffed already.
    const std::string pending = std::move(pendingLine_);
    pendingLine_.clear();
    bool usePending = !pending.empty();
    TKvLineSource& lines = Lines();

    for (;;) {
        std::string_view line;
        if (usePending) {
            line = pending;
            usePending = false;
        } else if (!lines.MessageLine(line, binary ? TKvLineEnd::CrLf : TKvLineEnd::Lf)) {
            messageEnd = true;
            break;
        }
        if (inMultipart && EndsAtBoundaryLine(line))
            break;
        if (!decoder) {
            if (inMultipart) {
                if (lineBreakDue)
                    WriteText(destination, "\r\n");
                WriteText(destination, line);
                lineBreakDue = true;
            } else {
                WriteText(destination, line);
                WriteText(destination, "\r\n");
            }
            continue;
        }
        switch (decoder.Kind()) {
        case TKvTransferKind::QuotedPrintable:
            if (inMultipart) {
                if (holding) {
                    heldLine += "\r\n";
                    decoder.Feed(heldLine);
                }
                heldLine.assign(line);
                holding = true;
            } else {
                scratch.assign(line);
                scratch += "\r\n";
                decoder.Feed(scratch);
            }
            break;
        case TKvTransferKind::BinHex40:
            // BinHex text is decoded whole: decoded line by line, a text of more than one line
            // could never be read (each line would need both colons). The lines keep their line
            // ends, which the decoder leaves out, so that a place it names is the place in the
            // part.
            if (binHexText.size() + line.size() + 2 > kMaxBinHexText)
                throw EKvCoderError("BinHex part too large.", ClassName(), int64_t(binHexText.size()));
            binHexText.append(line);
            binHexText += "\r\n";
            break;
        default: // Base64
            if (!line.empty())
                decoder.Feed(line);
            break;
        }
    }

    if (decoder) {
        if (holding)
            decoder.Feed(heldLine);
        if (decoder.Kind() == TKvTransferKind::BinHex40)
            decoder.Feed(binHexText);
        decoder.Finish();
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
    if (KvTransferEncodingOf(message->ContentTransferEncoding()).IsEncodedText())
        return MakeMessageDecoderMIME(owner, line);
    return nullptr;
}
