#include "client/KvMessageClient.h"

#include "KvCountingStream.h"
#include "KvStreams.h"
#include "client/KvDotStuffingFilter.h"
#include "coders/KvCoderBinHex4.h"
#include "coders/KvCoderQuotedPrintable.h"
#include "headers/KvCoderHeader.h"
#include "headers/KvGlobalProtocols.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "message/KvAttachment.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvMessageCoder.h"
#include "message/KvMessageCoderQuotedPrintable.h"
#include "message/KvText.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kPreambleText = "This is a multi-part message in MIME format";
constexpr const char* kParamIndent = "        ";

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

// Dot-stuffs what the client sends for the life of the scope (see KvDotStuffedWrites). A client
// without an IO handler meets its error where it first writes, as before.
class TKvStuffedScope {
public:
    explicit TKvStuffedScope(TKvTCPConnection& client)
    {
        if (TKvIOHandler* handler = client.IOHandler())
            scope_.emplace(*handler);
    }

private:
    std::optional<KvDotStuffedWrites> scope_;
};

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

// Runs the body of a write inside one wmWrite bracket that is closed also when a step (or the
// begin handler itself) fails. A write buffer the caller opened is flushed before the bracket
// opens, so that the header block already written is not counted as body, and again before it
// closes, so that the last bytes are sent, and counted by OnWork, inside it.
template <class F> void InWriteBracket(TKvTCPConnection& component, F&& body)
{
    auto flush = [&component] {
        if (TKvIOHandler* handler = component.IOHandler(); handler && handler->WriteBufferingActive())
            handler->WriteBufferFlush();
    };
    flush();
    try {
        component.NotifyWorkBegin(wmWrite, 0);
        body();
        flush();
    } catch (...) {
        component.NotifyWorkEnd(wmWrite);
        throw;
    }
    component.NotifyWorkEnd(wmWrite);
}

// An attachment's data for the encoders, read from the part's source stream in large pieces.
// The part's stream is opened here and closed when this object goes, also on failure. A handler
// that writes the same message again while this part is on its way (from an OnWork event) opens
// and closes the same part's stream; the next refill notices that the stream it had is gone and
// opens the part again at the same position, so the outer write goes on unharmed.
//
// A read costs what it reads. The part's stream is only ever asked for a whole block or more, so
// a file stream reads straight into our memory without a buffer of its own; smaller requests
// (the encoders' blocks, the raw data's lines) are served from the client's block, which is made
// on the first of them, never zero-filled, and kept for every later part and letter. A run writes
// the same letter for each recipient: memory taken, filled and given back for every part would
// be paid again for every recipient.
class TKvAttachmentSource : public TStream {
public:
    TKvAttachmentSource(TKvAttachment& part, TKvReadBlock& clientBlock)
        : part_(part), block_(clientBlock.inUse ? own_ : clientBlock)
    {
        try {
            stream_ = part_.OpenSourceStream();
            size_ = stream_->Size();
        } catch (...) {
            part_.CloseSourceStream();
            throw;
        }
        block_.inUse = true;
    }
    ~TKvAttachmentSource() override
    {
        block_.inUse = false;
        try {
            part_.CloseSourceStream();
        } catch (...) {
            // Closing a read stream has nothing left to lose.
        }
    }
    TKvAttachmentSource(const TKvAttachmentSource&) = delete;
    TKvAttachmentSource& operator=(const TKvAttachmentSource&) = delete;

    int64_t Read(void* buffer, int64_t count) override
    {
        char* out = static_cast<char*>(buffer);
        int64_t done = 0;
        while (done < count) {
            if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLength_) {
                if (count - done >= TKvReadBlock::kSize) {
                    const int64_t n = Source().Read(out + done, count - done);
                    if (n <= 0)
                        break;
                    done += n;
                    pos_ += n;
                    continue;
                }
                if (!Refill())
                    break;
            }
            const int64_t offset = pos_ - bufStart_;
            const int64_t take = std::min<int64_t>(count - done, bufLength_ - offset);
            std::memcpy(out + done, block_.data.get() + offset, size_t(take));
            done += take;
            pos_ += take;
        }
        return done;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : size_;
        pos_ = std::max<int64_t>(0, base + offset);
        return pos_;
    }
    int64_t Size() override { return size_; }

private:
    // The part's stream at our position; opened again when a nested write has closed it.
    TStream& Source()
    {
        if (auto* file = dynamic_cast<TKvAttachmentFile*>(&part_); file && file->FileStream() != stream_)
            stream_ = part_.OpenSourceStream();
        stream_->Seek(pos_, soBeginning);
        return *stream_;
    }
    bool Refill()
    {
        TStream& source = Source();
        if (!block_.data)
            block_.data = std::make_unique_for_overwrite<char[]>(size_t(TKvReadBlock::kSize));
        const int64_t n = source.Read(block_.data.get(), TKvReadBlock::kSize);
        bufLength_ = std::max<int64_t>(n, 0);
        bufStart_ = pos_;
        return n > 0;
    }

    TKvAttachment& part_;
    // The client's block, or our own when another source of the same client holds that one.
    TKvReadBlock own_;
    TKvReadBlock& block_;
    TStream* stream_ = nullptr;
    int64_t size_ = 0;
    int64_t pos_ = 0;
    int64_t bufStart_ = 0;
    int64_t bufLength_ = 0;
};

// The boundary stack of one MIME write. This write's own copy decides; the message's stack is
// kept equal to it (what the reader and the callers see), and is put back from the copy when a
// nested write of the same message has emptied it in between.
class TKvBoundaryWalk {
public:
    explicit TKvBoundaryWalk(TKvMIMEBoundary& shared) : shared_(shared)
    {
        for (int i = shared_.Depth() - 1; i >= 0; --i)
            items_.emplace_back(shared_.BoundaryAt(i), shared_.ParentPartAt(i));
    }

    void Clear()
    {
        items_.clear();
        shared_.ClearStack();
    }
    void Push(const std::string& boundary, int partIndex)
    {
        Sync();
        items_.emplace_back(boundary, partIndex);
        shared_.PushBoundary(boundary, partIndex);
    }
    // On an empty stack this raises the stack's own error.
    void Pop()
    {
        Sync();
        shared_.PopBoundary();
        items_.pop_back();
    }
    std::string Top() const { return items_.empty() ? std::string() : items_.back().first; }
    int TopParentPart() const { return items_.empty() ? -1 : items_.back().second; }
    int Depth() const { return int(items_.size()); }

private:
    void Sync()
    {
        bool same = shared_.Depth() == int(items_.size());
        for (int i = 0; same && i < shared_.Depth(); ++i) {
            const auto& item = items_[items_.size() - 1 - size_t(i)];
            same = shared_.BoundaryAt(i) == item.first && shared_.ParentPartAt(i) == item.second;
        }
        if (same)
            return;
        shared_.ClearStack();
        for (const auto& [boundary, parent] : items_)
            shared_.PushBoundary(boundary, parent);
    }

    TKvMIMEBoundary& shared_;
    std::vector<std::pair<std::string, int>> items_; // bottom first
};

// One list line as wire lines, CR LF after it. A line that holds line breaks itself (a CR, an LF
// or both) goes out as several lines, each ended with CR LF, so that the dot-stuffing filter sees
// every line start: a bare LF followed by "." must never reach a server that might take it for
// the end of the data.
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

// A name that can stand between double quotes as it is: printable ASCII without a double quote.
bool IsPlainParameterValue(std::string_view name)
{
    for (unsigned char c : name)
        if (c < 32 || c > 126 || c == '"')
            return false;
    return true;
}

// RFC 2231 attribute characters, which stand for themselves in an extended parameter value.
bool IsAttributeChar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    return std::strchr("!#$&+-.^_`|~", c) != nullptr && c != 0;
}

std::string PercentEncode(std::string_view bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        if (IsAttributeChar(c)) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The header lines of a "name" or "filename" parameter. A plain name goes between double quotes
// as it is. Any other name (8-bit letters, a double quote, a control character) would either
// arrive unreadable or break the header, so "name" carries it as Base64 encoded words in the
// header charset and "filename" as an RFC 2231 value, continued over several lines when long.
std::vector<std::string> NameParameterLines(std::string_view parameter, std::string_view name, bool extended,
                                            TTransfer transfer, const std::string& charSet)
{
    std::vector<std::string> lines;
    if (IsPlainParameterValue(name)) {
        lines.push_back(std::string(kParamIndent) + std::string(parameter) + "=\"" + std::string(name) + "\"");
        return lines;
    }
    const std::string bytes = transfer == iso2022jp ? EncodeToISO2022JP(name) : std::string(name);
    const std::string cs = charSet.empty() ? std::string("us-ascii") : charSet;
    if (!extended) {
        const std::string words = EncodeWordRun(bytes, "=?" + cs + "?B?", KvHeaderEncodingBase64, TKvByteSet());
        lines.push_back(std::string(kParamIndent) + std::string(parameter) + "=\"" + words + "\"");
        return lines;
    }
    const std::string value = PercentEncode(bytes);
    const std::string head = cs + "''";
    constexpr size_t kPiece = 60;
    if (head.size() + value.size() <= kPiece + 10) {
        lines.push_back(std::string(kParamIndent) + std::string(parameter) + "*=" + head + value);
        return lines;
    }
    // Pieces never split a %XX escape.
    size_t from = 0;
    for (int index = 0; from < value.size(); ++index) {
        size_t end = std::min(value.size(), from + kPiece);
        if (end < value.size()) {
            if (end >= 1 && value[end - 1] == '%')
                end -= 1;
            else if (end >= 2 && value[end - 2] == '%')
                end -= 2;
        }
        std::string line = std::string(kParamIndent) + std::string(parameter) + "*" + kv::IntToStr(index) + "*=";
        if (index == 0)
            line += head;
        line.append(value, from, end - from);
        from = end;
        if (from < value.size())
            line += ";";
        lines.push_back(std::move(line));
    }
    return lines;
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

// Header lines of a part as they go out: each stays one line (a folded name parameter becomes its
// own continuation lines), and none is empty.
void WriteHeaderBlock(TKvIOHandler& handler, const TStringList& lines)
{
    TStringList block;
    block.Assign(lines);
    KeepHeaderLinesWhole(block);
    handler.WriteLines(block);
}

} // namespace

// ---- Small helpers ----------------------------------------------------------------------------

TKvIOHandler& TKvMessageClient::Handler() const
{
    TKvIOHandler* handler = IOHandler();
    kv::Assert(handler != nullptr, "The message client has no IO handler");
    return *handler;
}

std::string TKvMessageClient::BuildTextContentTypeLine(const std::string& contentType, const std::string& charset)
{
    if (charset.empty())
        return "Content-Type: " + contentType;
    return "Content-Type: " + RemoveHeaderParameter(contentType, "charset") + " ; charset=\"" + charset + "\"";
}

void TKvMessageClient::DropTrailingEmptyLine(TStringList* lines)
{
    if (lines && lines->Count() > 0 && (*lines)[lines->Count() - 1].empty())
        lines->Delete(lines->Count() - 1);
}

void TKvMessageClient::WriteLinesDotStuffed(const TStringList* lines)
{
    kv::Assert(lines != nullptr, "WriteLinesDotStuffed needs a list");
    TKvIOHandler& handler = Handler();
    KvDotStuffedWrites stuffed(handler);
    std::string out;
    // By index, and the line copied out before the send: a handler of the send may change lists.
    for (int i = 0; i < lines->Count(); ++i) {
        out.clear();
        AppendWireLine(out, (*lines)[i]);
        handler.Write(out);
    }
}

bool TKvMessageClient::ReadStreamLineDotStuffed(TStream& source, std::string& line)
{
    if (!ReadStreamLine(source, line))
        return false;
    if (!line.empty() && line[0] == '.')
        line.insert(line.begin(), '.');
    return true;
}

bool TKvMessageClient::ReadStreamLine(TStream& source, std::string& line)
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

// ---- Message and header block -----------------------------------------------------------------

// The public writers dot-stuff what they send (KvDotStuffedWrites): the whole message text is
// SMTP data, header lines included, whichever entry point a caller uses. Nested calls share the
// outer filter; a caller's own "." that ends the data goes out after the scope.
void TKvMessageClient::WriteMessage(TKvMessage& message, bool headersOnly)
{
    TKvStuffedScope stuffed(*this);
    if (message.NoEncode()) {
        InWriteBracket(*this, [&] {
            TKvIOHandler& handler = Handler();
            handler.WriteLines(message.Headers());
            handler.WriteLine();
            if (!headersOnly)
                WriteLinesDotStuffed(&message.Body());
        });
        return;
    }
    WriteHeaders(message);
    if (!headersOnly)
        WriteBody(message);
}

void TKvMessageClient::WriteHeaders(TKvMessage& message)
{
    TKvIOHandler& handler = Handler();
    KvDotStuffedWrites stuffed(handler);
    message.BuildHeaders();
    handler.WriteLines(message.LastGeneratedHeaders());
}

void TKvMessageClient::WriteMainBody(TKvMessage& message)
{
    WriteLinesDotStuffed(&message.Body());
}

void TKvMessageClient::WriteBody(TKvMessage& message)
{
    WriteState state;
    char headerEncoding = KvHeaderEncodingBase64;
    message.ComputeHeaderEncoding(state.transfer, headerEncoding, state.headerCharSet);
    // Settled now, before the begin handler can write the message again.
    state.singlePart = message.SinglePart();
    state.textPartCount = message.MessageParts().TextPartCount();
    const bool encodedBody = !state.singlePart && IsEncodedTransfer(message.ContentTransferEncoding());
    const bool plainText = message.Encoding() == mePlainText;

    TKvStuffedScope stuffed(*this);
    const WriteState* outer = running_;
    running_ = &state;
    try {
        InWriteBracket(*this, [&] {
            if (encodedBody)
                WriteEncodedBody(message, state);
            else if (plainText)
                WritePlainTextBody(message, state);
            else
                WriteMIMEBody(message, state);
        });
    } catch (...) {
        running_ = outer;
        throw;
    }
    running_ = outer;
}

// ---- Encoded-body layout ----------------------------------------------------------------------

void TKvMessageClient::WriteEncodedBody(TKvMessage& message, const WriteState&)
{
    if (message.MessageParts().Count() > 0)
        throw EKvException("Message parts cannot be used in a message which has a ContentTransferEncoding value.");
    TKvIOHandler& handler = Handler();
    handler.WriteLine();
    NotifyStatusText("Encoding text");
    TStringStream source(message.Body().Text());
    source.SetPosition(0);
    const std::unique_ptr<TKvMessageEncoder> encoder = NewEncoderFor(message.ContentTransferEncoding());
    TKvTCPStream destination(&handler);
    encoder->EncodePart(source, destination);
}

// ---- Plain-text layout ------------------------------------------------------------------------

void TKvMessageClient::WritePlainTextBody(TKvMessage& message, const WriteState& state)
{
    TKvIOHandler& handler = Handler();
    handler.WriteLine();
    NotifyStatusText("Encoding text");
    if (state.transfer == iso2022jp) {
        TStringList& body = message.Body();
        std::string out;
        for (int i = 0; i < body.Count(); ++i) {
            out.clear();
            AppendWireLine(out, EncodeToISO2022JP(body[i]));
            handler.Write(out);
        }
    } else {
        WriteMainBody(message);
    }
    TKvMessageParts& parts = message.MessageParts();
    // The empty line parts the body from the first part; a letter without parts ends with its
    // body's own last line, so that a reader gets the body back as it was.
    if (parts.Count() > 0)
        handler.WriteLine();

    for (int i = 0; i < parts.Count(); ++i) {
        if (dynamic_cast<TKvText*>(parts.GetItem(i))) {
            handler.WriteLine();
            handler.WriteLine("------- Start of text attachment -------");
            NotifyStatusText("Encoding text");
            WriteTextSection(PartAs<TKvText>(parts, i), state);
            handler.WriteLine("------- End of text attachment -------");
        } else if (dynamic_cast<TKvAttachment*>(parts.GetItem(i))) {
            NotifyStatusText("Encoding attachment");
            WritePlainTextAttachment(message, PartAs<TKvAttachment>(parts, i));
        }
        handler.WriteLine();
    }
}

void TKvMessageClient::WritePlainTextAttachment(TKvMessage& message, TKvAttachment& part)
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
    TKvAttachmentSource source(part, readBlock_);
    TKvTCPStream destination(&Handler());
    encoder->EncodePart(source, destination);
}

// ---- MIME layout ------------------------------------------------------------------------------

void TKvMessageClient::WriteMIMEBody(TKvMessage& message, const WriteState& state)
{
    TKvIOHandler& handler = Handler();
    TKvMessageParts& parts = message.MessageParts();
    TKvBoundaryWalk stack(message.MIMEBoundary());
    std::string boundary;
    bool preamblePart = false;

    if (!state.singlePart) {
        handler.WriteLine();
        if (message.BodyIsBlank()) {
            if (parts.Count() > 0)
                handler.WriteLine(kPreambleText);
        } else if (message.ConvertPreamble() && state.textPartCount == 0 && parts.Count() > 0) {
            TKvText* text = TKvText::Create(parts);
            text->Body().SetText(message.Body().Text());
            text->SetContentType("text/plain");
            text->SetContentTransfer("7bit");
            handler.WriteLine(kPreambleText);
            preamblePart = true;
        } else {
            WriteMainBody(message);
        }
        // As in the plain-text layout: the empty line parts the body from the first part only.
        if (parts.Count() > 0)
            handler.WriteLine();
        stack.Clear();
        boundary = BoundaryGenerator().SharedBoundary();
        stack.Push(boundary, -1);
    }

    int last = parts.Count() - 1;
    if (preamblePart) {
        handler.WriteLine("--" + boundary);
        NotifyStatusText("Encoding text");
        WriteTextSection(PartAs<TKvText>(parts, last), state);
        handler.WriteLine();
        --last;
    }

    // Parts are looked up by index after every send: a handler may add parts to the collection.
    for (int i = 0; i <= last; ++i) {
        const std::string contentType = parts.GetItem(i)->ContentType();
        if (kv::StartsText("multipart/", contentType)) {
            handler.WriteLine("--" + boundary);
            boundary += RandomBoundaryChar();
            stack.Push(boundary, i);
            handler.WriteLine("Content-Type: " + HeaderSafeLine(contentType) + ";");
            handler.WriteLine(std::string(kParamIndent) + "boundary=\"" + boundary + "\"");
            handler.WriteLine();
            continue;
        }
        if (!state.singlePart) {
            while (parts.GetItem(i)->ParentPart() != stack.TopParentPart()) {
                handler.WriteLine("--" + boundary + "--");
                handler.WriteLine();
                stack.Pop();
                boundary = stack.Top();
            }
            handler.WriteLine("--" + boundary);
        }
        if (dynamic_cast<TKvText*>(parts.GetItem(i))) {
            NotifyStatusText("Encoding text");
            WriteTextSection(PartAs<TKvText>(parts, i), state);
            EndPartData(state);
        } else if (dynamic_cast<TKvAttachment*>(parts.GetItem(i))) {
            WriteAttachmentSection(PartAs<TKvAttachment>(parts, i), state);
            EndPartData(state);
        }
    }

    if (parts.Count() > 0) {
        while (stack.Depth() > 0) {
            handler.WriteLine("--" + stack.Top() + "--");
            handler.WriteLine();
            stack.Pop();
        }
    }
}

// Inside a multipart the line break in front of a boundary line belongs to that line (RFC 2046
// 5.1.1): it is written here, after the part's data, which thus ends exactly where its last byte
// does. A single part is the letter's whole body, and its lines are the body's lines: the data's
// own last line break ends it, and only a last line that the data left open is ended here (the
// "." that ends the SMTP data must begin a line). An empty line more would reach every reader.
void TKvMessageClient::EndPartData(const WriteState& state)
{
    TKvIOHandler& handler = Handler();
    const auto* lines = dynamic_cast<const TKvDotStuffingFilter*>(handler.WriteFilter());
    if (!state.singlePart || !lines || !lines->AtLineStart())
        handler.WriteLine();
}

void TKvMessageClient::WriteAttachmentSection(TKvAttachment& part, const WriteState& state)
{
    TKvIOHandler& handler = Handler();
    NotifyStatusText("Encoding attachment");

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
        source.emplace(part, readBlock_);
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
        for (auto& line : NameParameterLines(parameter, name, extended, state.transfer, state.headerCharSet))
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
    // Line by line, as each header line is made; the part's own extra headers in one send.
    KeepHeaderLinesWhole(lines);
    for (int i = 0; i < lines.Count(); ++i)
        handler.WriteLine(lines[i]);
    WriteHeaderBlock(handler, part.ExtraHeaders());
    handler.WriteLine();

    if (!source)
        source.emplace(part, readBlock_);
    if (kind == TKvTransferKind::Base64 && counter_) {
        // Only counted (the progress bar's span): the length of the text the encoder would make,
        // from the data's size, without reading or encoding the data.
        counter_->Add(Base64PartLength(source->Size()));
    } else if (kind == TKvTransferKind::Base64) {
        const std::unique_ptr<TKvMessageEncoder> encoder = NewEncoderFor(transfer);
        encoder->SetFilename(part.FileName());
        // The encoder reads the file in blocks itself.
        TKvTCPStream destination(&handler);
        encoder->EncodePart(*source, destination);
    } else if (kind == TKvTransferKind::QuotedPrintable) {
        const std::unique_ptr<TKvMessageEncoder> encoder = NewEncoderFor(transfer);
        encoder->SetFilename(part.FileName());
        // An attachment is bytes, not lines: it must come back exactly, bare CR and LF included.
        // Before a boundary line nothing may follow the last byte (a last "=" stands before
        // nothing there, and some readers keep it as a byte); as a letter's only part the last
        // line needs the soft break that says the data has no line break of its own.
        if (auto* qp = dynamic_cast<TKvMessageEncoderQuotedPrintable*>(encoder.get())) {
            qp->Binary = true;
            qp->SoftBreakAtEnd = state.singlePart;
        }
        TKvTCPStream destination(&handler);
        encoder->EncodePart(*source, destination);
    } else if (kind == TKvTransferKind::BinHex40) {
        // The BinHex form needs the file's name and length up front: not a table encoder.
        auto encoder = NewComponent<TKvEncoderBinHex4>();
        TKvTCPStream destination(&handler);
        encoder->EncodeFileData(part.FileName(), *source, destination);
    } else {
        // Raw data ("7bit", "8bit", "binary" and any other name): its own lines, each ended with
        // CR LF.
        TKvTCPStream destination(&handler);
        std::string line;
        while (ReadStreamLine(*source, line))
            destination.WriteBuffer(line.data(), int64_t(line.size()));
    }
}

// ---- Text part --------------------------------------------------------------------------------

void TKvMessageClient::WriteTextSection(TKvText& part)
{
    static const WriteState plain;
    TKvStuffedScope stuffed(*this);
    WriteTextSection(part, running_ ? *running_ : plain);
}

void TKvMessageClient::WriteTextSection(TKvText& part, const WriteState& state)
{
    TKvIOHandler& handler = Handler();
    if (part.ContentType().empty())
        part.SetContentType("text/plain");
    if (part.ContentTransfer().empty())
        part.SetContentTransfer("quoted-printable");
    handler.WriteLine(BuildTextContentTypeLine(HeaderSafeLine(part.ContentType()), HeaderSafeLine(part.CharSet())));
    if (!IsEncodedTransfer(part.ContentTransfer())) {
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
    handler.WriteLine("Content-Transfer-Encoding: " + HeaderSafeLine(transfer));
    const std::string contentID = HeaderSafeLine(part.ContentID());
    if (!contentID.empty())
        handler.WriteLine("Content-ID: " + contentID);
    WriteHeaderBlock(handler, part.ExtraHeaders());
    handler.WriteLine();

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
            if (state.transfer == iso2022jp)
                encoded = EncodeToISO2022JP(encoded);
            handler.Write(encoded);
        }
        if (!encoded.empty() && encoded.back() != '\r' && encoded.back() != '\n')
            handler.WriteLine();
    } else if (kind == TKvTransferKind::Base64) {
        TStringStream source(body.Text());
        source.SetPosition(0);
        const std::unique_ptr<TKvMessageEncoder> encoder = NewEncoderFor(transfer);
        TKvTCPStream destination(&handler);
        encoder->EncodePart(source, destination);
    } else {
        WriteLinesDotStuffed(&body);
    }
}

// ---- Writing into a stream --------------------------------------------------------------------

void TKvMessage::WriteToStream(TStream& stream, bool headersOnly)
{
    // Declared in this order so that the handler goes first, then the client, also on failure.
    auto client = NewComponent<TKvMessageClient>();
    auto handler = NewComponent<TKvIOHandlerStream>(nullptr, &stream);
    handler->FreeStreams = false;
    client->SetIOHandler(handler.get());
    // Into a stream that only counts, Base64 attachments are counted, not encoded.
    client->counter_ = dynamic_cast<TKvCountingStream*>(&stream);
    client->WriteMessage(*this, headersOnly);
    if (!headersOnly)
        handler->WriteLine(".");
}
