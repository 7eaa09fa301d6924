#include "message/KvMessageWriter.h"

#include "KvComponent.h"
#include "KvCountingStream.h"
#include "KvIOHandler.h"
#include "headers/KvGlobalProtocols.h"
#include "headers/KvHeaderList.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "headers/KvMIMEParameters.h"
#include "message/KvAttachment.h"
#include "message/KvAttachmentSource.h"
#include "message/KvMessage.h"
#include "message/KvMessageCoder.h"
#include "message/KvMessageCoderIdentity.h"
#include "message/KvText.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr const char* kPreambleText = "This is a multi-part message in MIME format";
constexpr const char* kParamIndent = "        ";

// One list line as wire lines, CR LF after it (see TKvMessageWriter::WriteLines).
void AppendWireLine(std::string& out, std::string_view line)
{
    out.reserve(out.size() + line.size() + 2);
    size_t from = 0;
    for (;;) {
        size_t stop = line.find_first_of("\r\n", from);
        std::string_view piece =
            line.substr(from, stop == std::string_view::npos ? std::string_view::npos : stop - from);
        out.append(piece);
        out.append("\r\n");
        if (stop == std::string_view::npos)
            return;
        from = stop + 1;
        if (line[stop] == '\r' && from < line.size() && line[from] == '\n')
            ++from;
        if (from == line.size())
            return;
    }
}

// The part at an index as the kind the writer found there before its last event.
template <class T> T& PartAs(TKvMessageParts& parts, int index)
{
    auto* part = dynamic_cast<T*>(parts.GetItem(index));
    kv::Assert(part != nullptr, "The message's parts changed while it was written");
    return *part;
}

// Runs the body of a write inside one wmWrite bracket that is closed also when a step (or the
// begin handler itself) fails. What the destination holds back (a connection's write buffer) is
// passed on, and a connection waits until its peer has it, before the bracket opens, so that the
// header block already written is not counted as body, and again before it closes, so that the
// last bytes are sent, and counted by OnWork as the peer receives them, inside it.
template <class F> void InWorkBracket(TKvComponent* events, TStream& out, F&& body)
{
    if (!events) {
        body();
        return;
    }
    out.Flush();
    try {
        events->NotifyWorkBegin(wmWrite, 0);
        body();
        out.Flush();
    } catch (...) {
        events->NotifyWorkEnd(wmWrite);
        throw;
    }
    events->NotifyWorkEnd(wmWrite);
}

} // namespace

// A stream that passes everything on and remembers whether the text stands at the start of a
// line, for the one place that needs to know (EndPartData).
class TKvMessageWriter::TLineStream : public TStream {
public:
    explicit TLineStream(TStream& destination) : destination_(destination) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override
    {
        if (count <= 0)
            return destination_.Write(buffer, count);
        destination_.WriteBuffer(buffer, count);
        atLineStart_ = static_cast<const char*>(buffer)[count - 1] == '\n';
        return count;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return destination_.Seek(offset, origin); }
    void Flush() override { destination_.Flush(); }
    bool AtLineStart() const { return atLineStart_; }

private:
    TStream& destination_;
    bool atLineStart_ = true;
};

TKvMessageWriter::TKvMessageWriter(TStream& destination, TKvComponent* events) : out_(destination), events_(events) {}

TKvMessageWriter::~TKvMessageWriter() = default;

// ---- Small helpers ----------------------------------------------------------------------------

std::string TKvMessageWriter::BuildTextContentTypeLine(const std::string& contentType, const std::string& charset)
{
    if (charset.empty())
        return "Content-Type: " + contentType;
    return "Content-Type: " + RemoveHeaderParameter(contentType, "charset") + " ; charset=\"" + charset + "\"";
}

void TKvMessageWriter::Put(std::string_view text)
{
    out_.WriteBuffer(text.data(), int64_t(text.size()));
}

void TKvMessageWriter::Line(std::string_view text)
{
    Put(KvWireLine(text));
}

void TKvMessageWriter::LineBlock(const TStringList& lines)
{
    Put(KvWireLines(lines));
}

void TKvMessageWriter::HeaderBlock(const TStringList& lines)
{
    TStringList block;
    block.Assign(lines);
    KeepHeaderLinesWhole(block);
    LineBlock(block);
}

void TKvMessageWriter::WriteLines(const TStringList& lines)
{
    std::string out;
    // By index, and the line copied out before the write: a handler of the write may change lists.
    for (int i = 0; i < lines.Count(); ++i) {
        out.clear();
        AppendWireLine(out, lines[i]);
        Put(out);
    }
}

void TKvMessageWriter::Status(const std::string& text)
{
    if (events_)
        events_->NotifyStatusText(text);
}

TKvReadBlock& TKvMessageWriter::ReadBlock()
{
    if (readBlock_)
        return *readBlock_;
    if (!ownBlock_)
        ownBlock_ = std::make_unique<TKvReadBlock>();
    return *ownBlock_;
}

// ---- Message and header block -----------------------------------------------------------------

void TKvMessageWriter::WriteMessage(TKvMessage& message, bool headersOnly)
{
    if (message.NoEncode()) {
        InWorkBracket(events_, out_, [&] {
            LineBlock(message.Headers());
            Line();
            if (!headersOnly)
                WriteLines(message.Body());
        });
        return;
    }
    WriteHeaders(message);
    if (!headersOnly)
        WriteBody(message);
}

void TKvMessageWriter::WriteHeaders(TKvMessage& message)
{
    message.BuildHeaders();
    TKvHeaderList& headers = message.LastGeneratedHeaders();
    if (headerOptions_.ParametersOnLines)
        headers.PutParametersOnLines("Content-Type");
    if (!headerOptions_.MessageId)
        headers.SetHeader("Message-ID", "");
    LineBlock(headers);
}

void TKvMessageWriter::WriteMainBody(TKvMessage& message)
{
    WriteLines(message.Body());
}

void TKvMessageWriter::WriteBody(TKvMessage& message)
{
    char headerEncoding = KvHeaderEncodingBase64;
    message.ComputeHeaderEncoding(transfer_, headerEncoding, headerCharSet_);
    InWorkBracket(events_, out_, [&] {
        if (!message.SinglePart() && KvTransferEncodingOf(message.ContentTransferEncoding()).IsEncodedText())
            WriteEncodedBody(message);
        else if (message.Encoding() == mePlainText)
            WritePlainTextBody(message);
        else
            WriteMIMEBody(message);
    });
}

// ---- Encoded-body layout ----------------------------------------------------------------------

void TKvMessageWriter::WriteEncodedBody(TKvMessage& message)
{
    if (message.MessageParts().Count() > 0)
        throw EKvException("Message parts cannot be used in a message which has a ContentTransferEncoding value.");
    Line();
    Status("Encoding text");
    TStringStream source(message.Body().Text());
    source.SetPosition(0);
    KvTransferEncodingOf(message.ContentTransferEncoding()).newEncoder()->EncodePart(source, out_);
}

// ---- Plain-text layout ------------------------------------------------------------------------

void TKvMessageWriter::WritePlainTextBody(TKvMessage& message)
{
    Line();
    Status("Encoding text");
    if (transfer_ == iso2022jp) {
        TStringList& body = message.Body();
        std::string out;
        for (int i = 0; i < body.Count(); ++i) {
            out.clear();
            AppendWireLine(out, EncodeToISO2022JP(body[i]));
            Put(out);
        }
    } else {
        WriteMainBody(message);
    }
    TKvMessageParts& parts = message.MessageParts();
    // The empty line parts the body from the first part; a letter without parts ends with its
    // body's own last line, so that a reader gets the body back as it was.
    if (parts.Count() > 0)
        Line();

    for (int i = 0; i < parts.Count(); ++i) {
        if (dynamic_cast<TKvText*>(parts.GetItem(i))) {
            Line();
            Line("------- Start of text attachment -------");
            Status("Encoding text");
            WriteTextSection(PartAs<TKvText>(parts, i));
            Line("------- End of text attachment -------");
        } else if (dynamic_cast<TKvAttachment*>(parts.GetItem(i))) {
            Status("Encoding attachment");
            WritePlainTextAttachment(message, PartAs<TKvAttachment>(parts, i));
        }
        Line();
    }
}

void TKvMessageWriter::WritePlainTextAttachment(TKvMessage& message, TKvAttachment& part)
{
    if (part.ContentTransfer().empty()) {
        const std::string& chosen = message.AttachmentEncoding();
        part.SetContentTransfer(chosen == "UUE" || chosen == "XXE" ? chosen : std::string("UUE"));
    }
    // Only the two line forms can travel in a plain-text letter; header generation has already
    // turned every other transfer encoding into "UUE", and a direct call gets the same choice.
    const TKvTransferEncoding& named = KvTransferEncodingOf(part.ContentTransfer());
    const TKvTransferEncoding& form = named.plainText ? named : KvTransferEncodingOf("UUE");
    TKvAttachmentSource source(part, ReadBlock());
    EncodeData(message, form, part, source);
}

void TKvMessageWriter::EncodeData(TKvMessage& message, const TKvTransferEncoding& form, TKvAttachment& part,
                                  TStream& source)
{
    const bool singlePart = message.SinglePart();
    const std::unique_ptr<TKvMessageEncoder> encoder = form.newEncoder();
    encoder->SetFilename(part.FileName());
    // An attachment is bytes, not lines: it must come back exactly, bare CR and LF included.
    encoder->Binary = true;
    encoder->EndsLetter = singlePart;
    lineLeftOpen_ = false;
    if (counter_) {
        // A counted text ends with its line break.
        if (const std::optional<int64_t> length = encoder->EncodedLength(source.Size())) {
            counter_->Add(*length);
            return;
        }
    }
    if (!singlePart) {
        encoder->EncodePart(source, out_);
        return;
    }
    TLineStream tracked(out_);
    encoder->EncodePart(source, tracked);
    lineLeftOpen_ = !tracked.AtLineStart();
}

// ---- MIME layout ------------------------------------------------------------------------------

void TKvMessageWriter::ShowLevels(TKvMessage& message) const
{
    TKvMIMEBoundary& shown = message.MIMEBoundary();
    bool same = shown.Depth() == int(levels_.size());
    for (int i = 0; same && i < shown.Depth(); ++i) {
        const auto& level = levels_[levels_.size() - 1 - size_t(i)];
        same = shown.BoundaryAt(i) == level.first && shown.ParentPartAt(i) == level.second;
    }
    if (same)
        return;
    shown.ClearStack();
    for (const auto& [boundary, parent] : levels_)
        shown.PushBoundary(boundary, parent);
}

void TKvMessageWriter::PushLevel(TKvMessage& message, const std::string& boundary, int partIndex)
{
    ShowLevels(message);
    message.MIMEBoundary().PushBoundary(boundary, partIndex);
    levels_.emplace_back(boundary, partIndex);
}

void TKvMessageWriter::PopLevel(TKvMessage& message)
{
    ShowLevels(message);
    message.MIMEBoundary().PopBoundary();
    levels_.pop_back();
}

// A multipart body as RFC 2046 section 5.1.1 lays it out: a preamble, every part after a line
// "--" + boundary, and after the last part of a level the line "--" + boundary + "--".
void TKvMessageWriter::WriteMIMEBody(TKvMessage& message)
{
    TKvMessageParts& parts = message.MessageParts();
    // A single part leaves the stack as it is, and whatever it holds is closed at the end.
    const TKvMIMEBoundary& shown = message.MIMEBoundary();
    levels_.clear();
    for (int i = shown.Depth() - 1; i >= 0; --i)
        levels_.emplace_back(shown.BoundaryAt(i), shown.ParentPartAt(i));
    const auto top = [this] { return levels_.empty() ? std::string() : levels_.back().first; };
    const auto topParent = [this] { return levels_.empty() ? -1 : levels_.back().second; };
    std::string boundary;
    // Every multipart nested in the letter takes a boundary of its own, made from the top-level
    // one, that no other boundary of the letter begins with.
    std::string topBoundary;
    int nestedCount = 0;
    bool preamblePart = false;

    if (!message.SinglePart()) {
        Line();
        if (message.BodyIsBlank()) {
            if (parts.Count() > 0)
                Line(kPreambleText);
        } else if (message.ConvertPreamble() && parts.TextPartCount() == 0 && parts.Count() > 0) {
            TKvText* text = TKvText::Create(parts);
            text->Body().SetText(message.Body().Text());
            text->SetContentType("text/plain");
            text->SetContentTransfer("7bit");
            Line(kPreambleText);
            preamblePart = true;
        } else {
            WriteMainBody(message);
        }
        // As in the plain-text layout: the empty line parts the body from the first part only.
        if (parts.Count() > 0)
            Line();
        levels_.clear();
        ShowLevels(message);
        boundary = BoundaryGenerator().SharedBoundary();
        topBoundary = boundary;
        PushLevel(message, boundary, -1);
    }

    int last = parts.Count() - 1;
    if (preamblePart) {
        Line("--" + boundary);
        Status("Encoding text");
        WriteTextSection(PartAs<TKvText>(parts, last));
        Line();
        --last;
    }

    // Parts are looked up by index after every write: a handler may add parts to the collection.
    for (int i = 0; i <= last; ++i) {
        const std::string contentType = parts.GetItem(i)->ContentType();
        const bool opensLevel = kv::StartsText("multipart/", contentType);
        // A part, a multipart one too, goes into the level its ParentPart names: the levels
        // opened since are closed first.
        if (!message.SinglePart()) {
            while (parts.GetItem(i)->ParentPart() != topParent()) {
                Line("--" + boundary + "--");
                Line();
                PopLevel(message);
                boundary = top();
            }
        }
        if (opensLevel) {
            Line("--" + boundary);
            boundary = NestedBoundary(topBoundary, ++nestedCount);
            PushLevel(message, boundary, i);
            Line("Content-Type: " + HeaderSafeLine(contentType) + ";");
            Line(std::string(kParamIndent) + "boundary=\"" + boundary + "\"");
            Line();
            continue;
        }
        if (!message.SinglePart())
            Line("--" + boundary);
        if (dynamic_cast<TKvText*>(parts.GetItem(i))) {
            Status("Encoding text");
            WriteTextSection(PartAs<TKvText>(parts, i));
            EndPartData(message);
        } else if (dynamic_cast<TKvAttachment*>(parts.GetItem(i))) {
            WriteAttachmentSection(message, PartAs<TKvAttachment>(parts, i));
            EndPartData(message);
        }
    }

    if (parts.Count() > 0) {
        while (!levels_.empty()) {
            Line("--" + top() + "--");
            Line();
            PopLevel(message);
        }
    }
}

// Inside a multipart the line break in front of a boundary line belongs to that line (RFC 2046
// section 5.1.1): it is written here, after the part's data, which thus ends exactly where its last
// byte does. A single part is the letter's whole body, and its lines are the body's lines: the
// data's own last line break ends it, and only a last line that the data left open is ended here
// (the "." that ends the SMTP data must begin a line). An empty line more would reach every reader.
void TKvMessageWriter::EndPartData(TKvMessage& message)
{
    if (!message.SinglePart() || lineLeftOpen_)
        Line();
    lineLeftOpen_ = false;
}

void TKvMessageWriter::WriteAttachmentSection(TKvMessage& message, TKvAttachment& part)
{
    Status("Encoding attachment");

    if (part.ContentTransfer().empty())
        part.SetContentTransfer("base64");
    if (part.Disposition().empty())
        part.SetDisposition("attachment");
    if (part.ContentType().empty())
        part.SetContentType(std::string(KvTransferEncodingOf(part.ContentTransfer()).attachmentType));

    // A MIME letter makes only MIME's own encodings; any other name (which header generation has
    // already replaced) travels as the data's own lines.
    const TKvTransferEncoding* form = &KvTransferEncodingOf(part.ContentTransfer());
    if (!form->mime)
        form = &KvTransferEncodingOf("");
    // Data sent as it stands goes out as lines, and a line over 998 octets is refused or cut by
    // servers (RFC 5321 section 4.5.3.1.6): such data goes out in Base64, and the part says so
    // (also for the next writing of this letter). Only such data is read ahead; an encoded part's
    // file is opened once its header lines are out.
    std::optional<TKvAttachmentSource> source;
    if (form->IsCopied()) {
        source.emplace(part, ReadBlock());
        if (TKvMessageEncoderIdentity::HasOverlongLine(*source)) {
            part.SetContentTransfer("base64");
            form = &KvTransferEncodingOf("base64");
        }
    }
    const std::string transfer = part.ContentTransfer();
    const std::string name = AttachmentFileNameOf(part.FileName());
    // Values from the caller go on one line each: a CR or LF in them must not start a header line.
    const std::string charSet = HeaderSafeLine(part.CharSet());

    TStringList lines;
    // A part without a file name (a picture of a web archive) names none: its type and its
    // disposition end their lines, and no empty name asks a reader to save it under none.
    const std::string beforeName = name.empty() ? "" : ";";
    auto addName = [&](std::string_view parameter, bool extended) {
        if (name.empty())
            return;
        for (auto& line : NameParameterLines(parameter, name, extended, transfer_, headerCharSet_))
            lines.Add(std::move(line));
    };
    if (form->typeOnly) {
        part.SetContentType(std::string(form->attachmentType));
        if (!charSet.empty())
            lines.Add("Content-Type: " + part.ContentType() + "; charset=\"" + charSet + "\"" + beforeName);
        else
            lines.Add("Content-Type: " + part.ContentType() + beforeName);
        addName("name", false);
    } else {
        const std::string contentType = HeaderSafeLine(part.ContentType());
        if (!charSet.empty())
            lines.Add("Content-Type: " + RemoveHeaderParameter(contentType, "charset") + "; charset=\"" + charSet +
                      "\"" + beforeName);
        else
            lines.Add("Content-Type: " + contentType + beforeName);
        addName("name", false);
        lines.Add("Content-Transfer-Encoding: " + HeaderSafeLine(transfer));
        lines.Add("Content-Disposition: " + HeaderSafeLine(part.Disposition()) + beforeName);
        addName("filename", true);
    }
    const std::string contentID = HeaderSafeLine(part.ContentID());
    if (!contentID.empty())
        lines.Add("Content-ID: " + contentID);
    // Line by line, as each header line is made; the part's own extra headers in one write.
    KeepHeaderLinesWhole(lines);
    for (int i = 0; i < lines.Count(); ++i)
        Line(lines[i]);
    HeaderBlock(part.ExtraHeaders());
    Line();

    if (!source)
        source.emplace(part, ReadBlock());
    EncodeData(message, *form, part, *source);
}

// ---- Text part --------------------------------------------------------------------------------

void TKvMessageWriter::WriteTextSection(TKvText& part)
{
    if (part.ContentType().empty())
        part.SetContentType("text/plain");
    if (part.ContentTransfer().empty())
        part.SetContentTransfer("quoted-printable");
    Line(BuildTextContentTypeLine(HeaderSafeLine(part.ContentType()), HeaderSafeLine(part.CharSet())));
    if (!KvTransferEncodingOf(part.ContentTransfer()).IsEncodedText()) {
        // A line over 998 octets is refused or cut by servers (RFC 5321 section 4.5.3.1.6): such
        // a text goes quoted-printable, which keeps its lines. Otherwise 8-bit letters make it
        // "8bit".
        TStringList& lines = part.Body();
        bool overlong = false;
        for (int i = 0; i < lines.Count() && !overlong; ++i)
            overlong = KvHasOverlongLine(lines[i]);
        if (overlong)
            part.SetContentTransfer("quoted-printable");
        else if (part.HasEightBitChars())
            part.SetContentTransfer("8bit");
    }
    const std::string transfer = part.ContentTransfer();
    Line("Content-Transfer-Encoding: " + HeaderSafeLine(transfer));
    const std::string contentID = HeaderSafeLine(part.ContentID());
    if (!contentID.empty())
        Line("Content-ID: " + contentID);
    HeaderBlock(part.ExtraHeaders());
    Line();

    TStringList& body = part.Body();
    const TKvTransferEncoding& form = KvTransferEncodingOf(transfer);
    if (form.IsEncodedText()) {
        // The text, every line with its line break, through the part's encoder: quoted-printable
        // keeps each line's break as a hard break of its own, so the text comes back line for line.
        TStringStream source(body.Text());
        source.SetPosition(0);
        form.newEncoder()->EncodePart(source, out_);
    } else {
        WriteLines(body);
    }
}
