#include "message/KvMessageWriter.h"

#include "KvComponent.h"
#include "KvCountingStream.h"
#include "KvIOHandler.h"
#include "coders/KvCoderBinHex4.h"
#include "coders/KvCoderQuotedPrintable.h"
#include "headers/KvGlobalProtocols.h"
#include "headers/KvHeaderList.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "headers/KvMIMEParameters.h"
#include "message/KvAttachment.h"
#include "message/KvAttachmentSource.h"
#include "message/KvMessage.h"
#include "message/KvMessageCoder.h"
#include "message/KvMessageCoderQuotedPrintable.h"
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

TKvTransferKind KindOf(std::string_view transfer)
{
    return KvTransferEncodingOf(transfer).kind;
}

bool IsEncodedTransfer(std::string_view transfer)
{
    return KvTransferEncodingOf(transfer).IsEncodedText();
}

// The part encoder the transfer table names for a kind.
std::unique_ptr<TKvMessageEncoder> NewEncoderFor(std::string_view transfer)
{
    const TKvTransferEncoding& entry = KvTransferEncodingOf(transfer);
    kv::Assert(entry.newEncoder != nullptr, "The transfer encoding has no part encoder");
    return entry.newEncoder();
}

// The length of the Base64 text the writer sends for 'size' bytes of attachment data: lines of
// 76 characters for each 57 bytes, a shorter last line (padded to whole groups of 4), and each
// line with CR LF. No data, no line.
int64_t Base64PartLength(int64_t size)
{
    constexpr int64_t kBytesPerLine = 57;
    constexpr int64_t kWireLine = 76 + 2;
    const int64_t rest = size % kBytesPerLine;
    return size / kBytesPerLine * kWireLine + (rest > 0 ? (rest + 2) / 3 * 4 + 2 : 0);
}

// The longest line a letter may hold, line end not counted (RFC 5322 2.1.1); a "." that the
// writer puts in front of a line counts, since the server sees it.
constexpr size_t kMaxLineLength = 998;

// Whether a line (which may hold line breaks of its own, each of which ends a wire line) has a
// wire line longer than kMaxLineLength.
bool HasOverlongLine(std::string_view line)
{
    size_t from = 0;
    for (;;) {
        const size_t stop = line.find_first_of("\r\n", from);
        const std::string_view piece = line.substr(from, stop == std::string_view::npos ? stop : stop - from);
        if (piece.size() + (!piece.empty() && piece[0] == '.' ? 1 : 0) > kMaxLineLength)
            return true;
        if (stop == std::string_view::npos)
            return false;
        from = stop + 1;
        if (line[stop] == '\r' && from < line.size() && line[from] == '\n')
            ++from;
    }
}

// Whether raw attachment data, cut into lines as the writer sends it (CR LF, a lone CR and a
// lone LF each end a line), has a line longer than kMaxLineLength. The source is read from its
// start and left there.
bool HasOverlongDataLine(TStream& source)
{
    source.Seek(0, soBeginning);
    char buffer[65536];
    size_t length = 0;
    bool dot = false;
    bool overlong = false;
    for (int64_t n; !overlong && (n = source.Read(buffer, sizeof buffer)) > 0;) {
        for (int64_t k = 0; k < n; ++k) {
            const char c = buffer[k];
            if (c == '\r' || c == '\n') {
                length = 0;
                continue;
            }
            if (length == 0)
                dot = c == '.';
            if (++length + (dot ? 1 : 0) > kMaxLineLength) {
                overlong = true;
                break;
            }
        }
    }
    source.Seek(0, soBeginning);
    return overlong;
}

// A CR or LF inside a line would end it early and start another line of the caller's choosing.
void RequireSingleLine(std::string_view text)
{
    if (text.find_first_of("\r\n") != std::string_view::npos)
        throw EKvLineBreakInLine();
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
// passed on before the bracket opens, so that the header block already written is not counted as
// body, and again before it closes, so that the last bytes are sent, and counted by OnWork, inside
// it.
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

// The destination as the writer and the part encoders write into it, knowing whether the text
// stands at the start of a line.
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

    void Put(std::string_view text) { WriteBuffer(text.data(), int64_t(text.size())); }
    bool AtLineStart() const { return atLineStart_; }
    // Text that was counted, not written: an encoder's counted text ends with a line break.
    void Counted(int64_t length)
    {
        if (length > 0)
            atLineStart_ = true;
    }

private:
    TStream& destination_;
    bool atLineStart_ = true;
};

TKvMessageWriter::TKvMessageWriter(TStream& destination, TKvComponent* events)
    : out_(std::make_unique<TLineStream>(destination)), events_(events)
{
}

TKvMessageWriter::~TKvMessageWriter() = default;

// ---- Small helpers ----------------------------------------------------------------------------

std::string TKvMessageWriter::BuildTextContentTypeLine(const std::string& contentType, const std::string& charset)
{
    if (charset.empty())
        return "Content-Type: " + contentType;
    return "Content-Type: " + RemoveHeaderParameter(contentType, "charset") + " ; charset=\"" + charset + "\"";
}

void TKvMessageWriter::Line(std::string_view text)
{
    RequireSingleLine(text);
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text);
    line.append("\r\n");
    out_->Put(line);
}

void TKvMessageWriter::LineBlock(const TStringList& lines)
{
    size_t total = 0;
    for (const auto& line : lines) {
        RequireSingleLine(line);
        total += line.size() + 2;
    }
    std::string all;
    all.reserve(total);
    for (const auto& line : lines) {
        all.append(line);
        all.append("\r\n");
    }
    out_->Put(all);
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
        out_->Put(out);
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
        InWorkBracket(events_, *out_, [&] {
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
    LineBlock(message.LastGeneratedHeaders());
}

void TKvMessageWriter::WriteMainBody(TKvMessage& message)
{
    WriteLines(message.Body());
}

void TKvMessageWriter::WriteBody(TKvMessage& message)
{
    char headerEncoding = KvHeaderEncodingBase64;
    message.ComputeHeaderEncoding(transfer_, headerEncoding, headerCharSet_);
    // Settled now, before the begin handler can write the message again.
    singlePart_ = message.SinglePart();
    textPartCount_ = message.MessageParts().TextPartCount();
    const bool encodedBody = !singlePart_ && KvTransferEncodingOf(message.ContentTransferEncoding()).IsEncodedText();
    const bool plainText = message.Encoding() == mePlainText;

    InWorkBracket(events_, *out_, [&] {
        if (encodedBody)
            WriteEncodedBody(message);
        else if (plainText)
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
    KvTransferEncodingOf(message.ContentTransferEncoding()).newEncoder()->EncodePart(source, *out_);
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
            out_->Put(out);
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
    const std::unique_ptr<TKvMessageEncoder> encoder =
        NewEncoderFor(KindOf(part.ContentTransfer()) == TKvTransferKind::XXE ? "XXE" : "UUE");
    encoder->SetFilename(part.FileName());
    TKvAttachmentSource source(part, ReadBlock());
    encoder->EncodePart(source, *out_);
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
    bool preamblePart = false;

    if (!singlePart_) {
        Line();
        if (message.BodyIsBlank()) {
            if (parts.Count() > 0)
                Line(kPreambleText);
        } else if (message.ConvertPreamble() && textPartCount_ == 0 && parts.Count() > 0) {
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
        if (kv::StartsText("multipart/", contentType)) {
            Line("--" + boundary);
            boundary += RandomBoundaryChar();
            PushLevel(message, boundary, i);
            Line("Content-Type: " + HeaderSafeLine(contentType) + ";");
            Line(std::string(kParamIndent) + "boundary=\"" + boundary + "\"");
            Line();
            continue;
        }
        if (!singlePart_) {
            while (parts.GetItem(i)->ParentPart() != topParent()) {
                Line("--" + boundary + "--");
                Line();
                PopLevel(message);
                boundary = top();
            }
            Line("--" + boundary);
        }
        if (dynamic_cast<TKvText*>(parts.GetItem(i))) {
            Status("Encoding text");
            WriteTextSection(PartAs<TKvText>(parts, i));
            EndPartData();
        } else if (dynamic_cast<TKvAttachment*>(parts.GetItem(i))) {
            WriteAttachmentSection(PartAs<TKvAttachment>(parts, i));
            EndPartData();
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
// 5.1.1): it is written here, after the part's data, which thus ends exactly where its last byte
// does. A single part is the letter's whole body, and its lines are the body's lines: the data's
// own last line break ends it, and only a last line that the data left open is ended here (the
// "." that ends the SMTP data must begin a line). An empty line more would reach every reader.
void TKvMessageWriter::EndPartData()
{
    if (!singlePart_ || !out_->AtLineStart())
        Line();
}

void TKvMessageWriter::WriteAttachmentSection(TKvAttachment& part)
{
    Status("Encoding attachment");

    if (part.ContentTransfer().empty())
        part.SetContentTransfer("base64");
    if (part.Disposition().empty())
        part.SetDisposition("attachment");
    if (part.ContentType().empty())
        part.SetContentType(KindOf(part.ContentTransfer()) == TKvTransferKind::Base64 ? "application/octet-stream"
                                                                                      : "text/plain");

    // Data sent as it stands goes out as lines, and a line over 998 octets is refused or cut by
    // servers: such data goes out in Base64, and the part says so (also for the next writing of
    // this letter). Only raw data is read ahead; an encoded part's file is opened once its header
    // lines are out.
    std::optional<TKvAttachmentSource> source;
    if (!IsEncodedTransfer(part.ContentTransfer()) && KindOf(part.ContentTransfer()) != TKvTransferKind::BinHex40) {
        source.emplace(part, ReadBlock());
        if (HasOverlongDataLine(*source))
            part.SetContentTransfer("base64");
    }
    const std::string transfer = part.ContentTransfer();
    const TKvTransferKind kind = KindOf(transfer);
    const std::string name = AttachmentFileNameOf(part.FileName());
    // Values from the caller go on one line each: a CR or LF in them must not start a header line.
    const std::string charSet = HeaderSafeLine(part.CharSet());

    TStringList lines;
    auto addName = [&](std::string_view parameter, bool extended) {
        for (auto& line : NameParameterLines(parameter, name, extended, transfer_, headerCharSet_))
            lines.Add(std::move(line));
    };
    if (kind == TKvTransferKind::BinHex40) {
        part.SetContentType("application/mac-binhex40");
        if (!charSet.empty())
            lines.Add("Content-Type: " + part.ContentType() + "; charset=\"" + charSet + "\";");
        else
            lines.Add("Content-Type: " + part.ContentType() + ";");
        addName("name", false);
    } else {
        const std::string contentType = HeaderSafeLine(part.ContentType());
        if (!charSet.empty())
            lines.Add("Content-Type: " + RemoveHeaderParameter(contentType, "charset") + "; charset=\"" + charSet +
                      "\";");
        else
            lines.Add("Content-Type: " + contentType + ";");
        addName("name", false);
        lines.Add("Content-Transfer-Encoding: " + HeaderSafeLine(transfer));
        lines.Add("Content-Disposition: " + HeaderSafeLine(part.Disposition()) + ";");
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
    if (kind == TKvTransferKind::Base64 && counter_) {
        // Only counted (the letter's size): the length of the text the encoder would make, from
        // the data's size, without reading or encoding the data.
        const int64_t length = Base64PartLength(source->Size());
        counter_->Add(length);
        out_->Counted(length);
    } else if (kind == TKvTransferKind::Base64) {
        const std::unique_ptr<TKvMessageEncoder> encoder = NewEncoderFor(transfer);
        encoder->SetFilename(part.FileName());
        // The encoder reads the file in blocks itself.
        encoder->EncodePart(*source, *out_);
    } else if (kind == TKvTransferKind::QuotedPrintable) {
        const std::unique_ptr<TKvMessageEncoder> encoder = NewEncoderFor(transfer);
        encoder->SetFilename(part.FileName());
        // An attachment is bytes, not lines: it must come back exactly, bare CR and LF included.
        // Before a boundary line nothing may follow the last byte (a last "=" stands before
        // nothing there, and some readers keep it as a byte); as a letter's only part the last
        // line needs the soft break that says the data has no line break of its own.
        if (auto* qp = dynamic_cast<TKvMessageEncoderQuotedPrintable*>(encoder.get())) {
            qp->Binary = true;
            qp->SoftBreakAtEnd = singlePart_;
        }
        encoder->EncodePart(*source, *out_);
    } else if (kind == TKvTransferKind::BinHex40) {
        // The BinHex form needs the file's name and length up front: not a table encoder.
        NewComponent<TKvEncoderBinHex4>()->EncodeFileData(part.FileName(), *source, *out_);
    } else {
        // Raw data ("7bit", "8bit", "binary" and any other name): its own lines, each ended with
        // CR LF.
        std::string line;
        while (ReadStreamLine(*source, line))
            out_->Put(line);
    }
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
        // A line over 998 octets is refused or cut by servers: such a text goes quoted-printable,
        // which keeps its lines. Otherwise 8-bit letters make it "8bit".
        TStringList& lines = part.Body();
        bool overlong = false;
        for (int i = 0; i < lines.Count() && !overlong; ++i)
            overlong = HasOverlongLine(lines[i]);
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
    const TKvTransferKind kind = KindOf(transfer);
    if (kind == TKvTransferKind::QuotedPrintable) {
        // Line by line (each line's hard break is its own), through one coder for the part.
        const auto coder = NewComponent<TKvEncoderQuotedPrintable>();
        std::string encoded;
        std::string line;
        for (int i = 0; i < body.Count(); ++i) {
            line.assign(body[i]);
            line.append("\r\n");
            encoded = coder->EncodeText(line);
            if (transfer_ == iso2022jp)
                encoded = EncodeToISO2022JP(encoded);
            out_->Put(encoded);
        }
        if (!encoded.empty() && encoded.back() != '\r' && encoded.back() != '\n')
            Line();
    } else if (kind == TKvTransferKind::Base64) {
        TStringStream source(body.Text());
        source.SetPosition(0);
        NewEncoderFor(transfer)->EncodePart(source, *out_);
    } else {
        WriteLines(body);
    }
}

bool TKvMessageWriter::ReadStreamLine(TStream& source, std::string& line)
{
    line.clear();
    char chunk[512];
    bool any = false;
    for (;;) {
        const int64_t n = source.Read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        any = true;
        const char* end = chunk + n;
        const char* stop = chunk;
        while (stop < end && *stop != '\r' && *stop != '\n')
            ++stop;
        line.append(chunk, size_t(stop - chunk));
        if (stop == end)
            continue;
        // A line end: CR LF, a lone CR or a lone LF. After a CR only an LF goes with it.
        const char* after = stop + 1;
        if (*stop == '\r') {
            if (after < end) {
                if (*after == '\n')
                    ++after;
            } else {
                char next;
                if (source.Read(&next, 1) == 1 && next != '\n')
                    source.Seek(-1, soCurrent);
            }
        }
        if (after < end)
            source.Seek(-(end - after), soCurrent);
        line.append("\r\n");
        break;
    }
    return any;
}
