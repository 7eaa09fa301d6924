// The reading side of the message client: a message that arrives over the connection is read
// into a TKvMessage, its header block into Headers and the fields, its body raw or cut into text
// parts and attachments by the part decoders.
//
// Everything read here is outside input. Lines are bounded by the IO handler's maximum line
// length, attachments go only to temporary files the message's parts make (created exclusively,
// mode 0600), and a file name from a header is only ever a name, never a path.
#include "client/KvMessageClient.h"

#include "KvExceptions.h"
#include "KvIOHandler.h"
#include "KvStreams.h"
#include "KvSysUtils.h"
#include "headers/KvCoderHeader.h"
#include "headers/KvGlobalProtocols.h"
#include "headers/KvMIMEParameters.h"
#include "message/KvAttachment.h"
#include "message/KvLineSource.h"
#include "message/KvMessage.h"
#include "message/KvMessageCoder.h"
#include "message/KvMessageDecoder.h"
#include "message/KvMessageDecoderMIME.h"
#include "message/KvMessageDecoderUUE.h"
#include "message/KvText.h"

#include <exception>

namespace {

bool BeginsText(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && kv::AnsiSameText(s.substr(0, prefix.size()), prefix);
}

// "name: value" (built by appending: GCC 12 misreads the operator+ form as an overlapping copy).
std::string HeaderLine(std::string_view name, std::string_view value)
{
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    return line;
}

// Header values of a received part: the message's own headers for its single body, else the
// decoder's name=value lines.
class PartHeaderSource {
public:
    PartHeaderSource(const TKvMessage& message, const TKvMessageDecoder& decoder)
        : message_(message), decoder_(decoder), fromMessage_(message.SinglePart())
    {
    }
    bool FromPartHeaders() const { return !fromMessage_; }
    std::string Value(std::string_view name) const
    {
        return fromMessage_ ? message_.Headers().HeaderValue(name) : decoder_.PartHeaders().Values(name);
    }
    // The part's content type; a part that names none has the type its place gives it.
    std::string ContentType() const { return fromMessage_ ? Value("Content-Type") : decoder_.PartContentType(); }

private:
    const TKvMessage& message_;
    const TKvMessageDecoder& decoder_;
    bool fromMessage_;
};

// The fields every received part takes from its headers after its type.
void ApplyPartIdentity(TKvMessagePart& part, const PartHeaderSource& source)
{
    part.SetContentID(source.Value("Content-ID"));
    part.SetContentLocation(source.Value("Content-Location"));
    part.SetContentDescription(source.Value("Content-Description"));
}

// Part header lines that the part's own Headers do not hold yet, as they were received (a folded
// header with its continuation lines), so that a part written again carries the same lines. A
// line without a colon is no header line (RFC 5322 section 2.2) and is not written again.
void ApplyExtraHeaders(TKvMessagePart& part, const TKvMessageDecoder& decoder)
{
    const TStringList& lines = decoder.ReceivedHeaderLines();
    bool keep = false;
    for (int i = 0; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        if (line.front() == ' ' || line.front() == '\t') {
            if (keep)
                part.ExtraHeaders().Add(line);
            continue;
        }
        std::string_view name = std::string_view(line).substr(0, line.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        keep = line.find(':') != std::string::npos && !name.empty() && part.Headers().IndexOfHeader(name) < 0;
        if (keep)
            part.ExtraHeaders().Add(line);
    }
}

// ParentPart from the two indexes, and the boundary of the enclosing multipart.
void ApplyNesting(TKvMessage& message, TKvMessagePart& part, int parentBefore, int parentAfter)
{
    part.SetParentPart(BeginsText(part.ContentType(), "multipart/") ? parentBefore : parentAfter);
    const int parent = part.ParentPart();
    // A parent index comes from the received text; one that names no earlier part (its part was
    // dropped, or a hostile nesting) takes the message's own boundary instead of failing.
    const int own = part.Index();
    if (parent >= 0 && parent < message.MessageParts().Count() && parent != own)
        part.SetBoundary(
            ReceivedBoundaryOfContentType(message.MessageParts()[parent]->Headers().HeaderValue("Content-Type")));
    else
        part.SetBoundary(ReceivedBoundaryOfContentType(message.Headers().HeaderValue("Content-Type")));
}

} // namespace

// ---- Headers ------------------------------------------------------------------------------------

std::string TKvMessageClient::ReadHeaders(TKvMessage& message, const std::string& endLine)
{
    KvWorkBracket bracket(*this, wmRead);
    TKvLineSource lines(Handler());
    std::string_view line;
    for (;;) {
        line = lines.RawLine();
        const bool ends = endLine.empty() ? (TKvLineSource::IsEndLine(line) || line.empty()) : line == endLine;
        if (ends)
            break;
        if (!line.empty())
            message.Headers().Add(std::string(TKvLineSource::Unstuffed(line)));
    }
    std::string last(line);
    message.ApplyReceivedHeaders();
    return last;
}

// ---- Body ---------------------------------------------------------------------------------------

void TKvMessageClient::ReadBody(TKvMessage& message, const std::string& endLine)
{
    // Every line of the body, raw or between parts and inside them, comes from this one source.
    TKvLineSource lines(Handler());
    if (message.NoDecode()) {
        std::string_view line;
        while (lines.MessageLine(line, TKvLineEnd::Lf, endLine))
            message.Body().Add(std::string(line));
        return;
    }
    KvWorkBracket bracket(*this, wmRead);
    ReadState state;
    const bool partwise =
        (message.Encoding() == meMIME && message.MIMEBoundary().Depth() > 0) ||
        (message.Encoding() == mePlainText && !KvTransferEncodingOf(message.ContentTransferEncoding()).IsEncodedText());

    if (!partwise) {
        message.SetSinglePart(true);
        std::unique_ptr<TKvMessageDecoder> decoder = MakeMessageDecoderMIME(&message);
        decoder->SetLineSource(&lines);
        state.parentBeforeHeaders = state.parentAfterHeaders = message.MIMEBoundary().TopParentPart();
        static_cast<TKvMessageDecoderMIME&>(*decoder).PartKindOfMessage(message);
        // A decoder for a part after the body has no place in a single-body message.
        if (decoder->DecodedKind() == dpkText)
            ReadTextPart(message, std::move(decoder), true, state);
        else if (decoder->DecodedKind() == dpkAttachment)
            ReadAttachmentPart(message, std::move(decoder), state);
        return;
    }

    // The empty line before a part and the one after the last part are the layout's; a plain
    // body without parts is the message's text to its last line (RFC 5322 section 3.5).
    bool partRead = false;
    while (!state.messageEnd) {
        std::string_view line;
        if (!lines.MessageLine(line, TKvLineEnd::Lf, endLine))
            break;
        // A closing line read between parts (an inner multipart's closing line followed at once
        // by its parent's) still ends its level, and a delimiter of an enclosing level ends the
        // levels inside it: no later part is lost to the message's body. The line break before
        // the closing line is that line's, as before a part.
        if (TKvMessageDecoderMIME::FollowBoundaryLine(message, line)) {
            DropTrailingEmptyLine(&message.Body());
            continue;
        }
        std::string text(line);
        std::unique_ptr<TKvMessageDecoder> decoder = MessageDecoderList().FindDecoder(&message, text);
        if (!decoder) {
            message.Body().Add(std::move(text));
            continue;
        }
        DropTrailingEmptyLine(&message.Body());
        partRead = true;
        while (decoder) {
            decoder->SetLineSource(&lines);
            state.parentBeforeHeaders = message.MIMEBoundary().TopParentPart();
            decoder->DecodeHeader();
            switch (decoder->DecodedKind()) {
            case dpkUnknown:
                throw EKvException("Unknown Message Part Type.");
            case dpkText:
                decoder = ReadTextPart(message, std::move(decoder), false, state);
                break;
            case dpkAttachment:
                decoder = ReadAttachmentPart(message, std::move(decoder), state);
                break;
            }
        }
    }
    // A multipart message's closing line is followed by the writer's empty line.
    if (partRead || message.Encoding() == meMIME)
        DropTrailingEmptyLine(&message.Body());
}

std::unique_ptr<TKvMessageDecoder> TKvMessageClient::ReadTextPart(TKvMessage& message,
                                                                  std::unique_ptr<TKvMessageDecoder> decoder,
                                                                  bool useMessageBody, ReadState& state)
{
    TStringStream stream;
    state.parentAfterHeaders = message.MIMEBoundary().TopParentPart();
    std::unique_ptr<TKvMessageDecoder> next = decoder->DecodeBody(stream, state.messageEnd);
    if (useMessageBody) {
        message.Body().SetText(stream.DataString());
        return next;
    }
    // The decoder hands over the part's data without the line break that belongs to the boundary
    // line after it, so a last empty line of the text is the text's own.
    TKvText* part = TKvText::Create(message.MessageParts());
    part->Body().SetText(stream.DataString());

    const PartHeaderSource source(message, *decoder);
    const std::string ct = source.ContentType();
    part->SetContentType(part->ResolveContentType(ct));
    part->Headers().Add(HeaderLine("Content-Type", ct));
    part->SetCharSet(TKvMessagePart::CharsetParameter(ct));
    const std::string transfer = source.Value("Content-Transfer-Encoding");
    part->SetContentTransfer(transfer);
    part->Headers().Add(HeaderLine("Content-Transfer-Encoding", transfer));
    ApplyPartIdentity(*part, source);
    if (source.FromPartHeaders())
        ApplyExtraHeaders(*part, *decoder);
    ApplyNesting(message, *part, state.parentBeforeHeaders, state.parentAfterHeaders);
    return next;
}

std::unique_ptr<TKvMessageDecoder>
TKvMessageClient::ReadAttachmentPart(TKvMessage& message, std::unique_ptr<TKvMessageDecoder> decoder, ReadState& state)
{
    state.parentAfterHeaders = message.MIMEBoundary().TopParentPart();
    TKvAttachment* attachment = message.FireCreateAttachment(decoder->PartHeaders());
    if (!attachment)
        throw EKvAssertionFailed("Attachment must not be unassigned here!");

    std::unique_ptr<TKvMessageDecoder> next;
    TStream* stream = nullptr;
    try {
        stream = attachment->CreateTempStream();
    } catch (const EKvFileError&) {
        // Nowhere to keep the data (a full or hostile temporary directory): reading on would
        // drop this attachment and every later one without a word, so the read stops with the
        // reason.
        if (const int index = message.MessageParts().IndexOf(attachment); index >= 0)
            message.MessageParts().Delete(index);
        throw;
    }
    try {
        std::exception_ptr failure;
        try {
            next = decoder->DecodeBody(*stream, state.messageEnd);

            const PartHeaderSource source(message, *decoder);
            const std::string ct = source.ContentType();
            attachment->SetContentType(attachment->ResolveContentType(ct));
            attachment->Headers().Add(HeaderLine("Content-Type", ct));
            attachment->SetCharSet(TKvMessagePart::CharsetParameter(ct));
            const auto* uue = dynamic_cast<const TKvMessageDecoderUUE*>(decoder.get());
            if (source.FromPartHeaders() && uue) {
                attachment->SetContentTransfer(uue->SchemeName() == "XXE" ? "XXE" : "UUE");
            } else if (BeginsText(attachment->ContentType(), "application/mac-binhex40")) {
                attachment->SetContentTransfer("binhex40");
                attachment->Headers().Add("Content-Transfer-Encoding: binhex40");
            } else {
                const std::string transfer = source.Value("Content-Transfer-Encoding");
                attachment->SetContentTransfer(transfer);
                attachment->Headers().Add(HeaderLine("Content-Transfer-Encoding", transfer));
            }
            attachment->SetDisposition(source.Value("Content-Disposition"));
            ApplyPartIdentity(*attachment, source);
            if (source.FromPartHeaders())
                ApplyExtraHeaders(*attachment, *decoder);
            attachment->SetFileName(decoder->SuggestedFileName());
            ApplyNesting(message, *attachment, state.parentBeforeHeaders, state.parentAfterHeaders);
            decoder.reset();
        } catch (const EKvException&) {
            failure = std::current_exception();
        }
        attachment->CommitTempStream();
        if (failure)
            std::rethrow_exception(failure);
    } catch (const EKvException&) {
        // One bad attachment costs only itself: it leaves the message and reading goes on with
        // the part that follows it, when the decoder had found one.
        const int index = message.MessageParts().IndexOf(attachment);
        if (index >= 0)
            message.MessageParts().Delete(index);
        if (!next && decoder)
            next = decoder->TakeFoundNext();
        decoder.reset();
    }
    return next;
}
