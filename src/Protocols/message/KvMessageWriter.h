// The MIME writer: a TKvMessage as Internet message text on any byte stream. The header block
// that header generation builds, then the body in one of three layouts: the MIME layout
// (preamble, boundary lines, part header lines, transfer-encoded part data, closing boundary
// lines), the plain-text layout (framed text parts, uuencoded attachments) and the layout in which
// the whole body is transfer-encoded.
//
// The writer writes the letter as it is; it stuffs no dots. Where the letter becomes SMTP data the
// caller passes it through the dot-stuffing filter (KvDotStuffingFilter.h): the session on its
// connection, TKvMessage::WriteToStream on the caller's stream. Every line ends with CR LF, and
// every write reaches the stream as it is made, so a handler of the events sees the text up to
// where the event comes.
//
// A status or work handler may write the same message again. The writer therefore holds no
// iterator or reference into the message across an event: parts and lines are looked up again by
// index after every write, and its boundary stack is its own.
//
// A letter's data goes to the stream as the encoders make it, one Base64 line per write: the
// writer adds no layer of its own on that way.
#pragma once

#include "KvStreams.h"
#include "headers/KvCoderHeader.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TKvAttachment;
class TKvComponent;
class TKvCountingStream;
class TKvMessage;
class TKvText;
class TStringList;
struct TKvReadBlock;
struct TKvTransferEncoding;

// Where the writer's header block departs from what header generation makes, for a document that
// is written as a message but is no letter (a saved page).
struct TKvHeaderOptions {
    // Each parameter of the message's Content-Type on a line of its own (TKvHeaderList::
    // PutParametersOnLines): header generation puts the type, its parameters and the boundary on
    // one line, past the 76 characters that a web archive keeps every line within.
    bool ParametersOnLines = false;
    // A Message-ID line: a letter must name itself, a saved page names no message (and so not the
    // machine it was saved on).
    bool MessageId = true;
};

class TKvMessageWriter {
public:
    // Writes into the destination. Status texts ("Encoding text", "Encoding attachment") and the
    // wmWrite work bracket go to 'events' (the session that sends the letter); without one the
    // writer raises no event.
    explicit TKvMessageWriter(TStream& destination, TKvComponent* events = nullptr);
    ~TKvMessageWriter();
    TKvMessageWriter(const TKvMessageWriter&) = delete;
    TKvMessageWriter& operator=(const TKvMessageWriter&) = delete;

    // Where attachment data is read: a block the caller keeps from one letter to the next. Without
    // one the writer makes its own when it first needs it.
    void SetReadBlock(TKvReadBlock* block) { readBlock_ = block; }
    // The destination only counts (the letter's size): an attachment whose encoder knows the
    // length of its text from the data's size is added to the counter, neither read nor encoded.
    // The count is the same.
    void SetCounter(TKvCountingStream* counter) { counter_ = counter; }
    // How WriteHeaders departs from header generation's block; by default it does not.
    void SetHeaderOptions(const TKvHeaderOptions& options) { headerOptions_ = options; }

    // The whole message; with headersOnly only the header block (and, for a NoEncode message, the
    // empty line after it). Errors of header generation, of an attachment's file and of the
    // destination propagate; the work bracket is closed and the parts' streams are closed first.
    void WriteMessage(TKvMessage& message, bool headersOnly = false);
    // Header generation, the header options applied to the generated block (LastGeneratedHeaders
    // shows them too), then the block in one write. No empty line follows.
    void WriteHeaders(TKvMessage& message);
    // The body in the layout the message calls for, inside one wmWrite bracket. Raises
    // EKvException for a message with parts and an encoded ContentTransferEncoding.
    void WriteBody(TKvMessage& message);
    // The message's own Body lines.
    void WriteMainBody(TKvMessage& message);
    // Header lines and encoded body of one text part; stores its defaults (type, transfer).
    void WriteTextSection(TKvText& part);
    // Each list line as a line. A line that holds line breaks of its own (a CR, an LF or both)
    // goes out as several lines, each ended with CR LF, so that the dot-stuffing filter sees
    // every line start: a bare LF followed by "." must never reach a server that might take it for
    // the end of the data.
    void WriteLines(const TStringList& lines);

    // "Content-Type: " + type, with any charset parameter replaced by ' ; charset="<charset>"'
    // when a charset is given.
    static std::string BuildTextContentTypeLine(const std::string& contentType, const std::string& charset);

private:
    class TLineStream;

    // The layouts and part sections.
    void WriteEncodedBody(TKvMessage& message);
    void WritePlainTextBody(TKvMessage& message);
    void WriteMIMEBody(TKvMessage& message);
    void WriteAttachmentSection(TKvMessage& message, TKvAttachment& part);
    void WritePlainTextAttachment(TKvMessage& message, TKvAttachment& part);
    // An attachment's data through the part encoder of its transfer encoding, or, into a counter,
    // only counted where the encoder knows its text's length.
    void EncodeData(TKvMessage& message, const TKvTransferEncoding& form, TKvAttachment& part, TStream& source);
    // The line end after a part's data in the MIME layout: the next boundary line's, or, for a
    // single part, the end of a last line that the data left open.
    void EndPartData(TKvMessage& message);

    // The text in one write.
    void Put(std::string_view text);
    // One line with CR LF, in one write; EKvLineBreakInLine (nothing written) when it holds a CR
    // or LF.
    void Line(std::string_view text = {});
    // Every line with CR LF, in one write; EKvLineBreakInLine (nothing written) when one holds a CR
    // or LF.
    void LineBlock(const TStringList& lines);
    // A part's header lines as they go out: each stays one line, and none is empty.
    void HeaderBlock(const TStringList& lines);
    void Status(const std::string& text);
    TKvReadBlock& ReadBlock();

    // The boundary stack of the MIME layout. The message's stack shows the same levels (what the
    // reader and the callers see); a handler that writes the message again in between changes
    // the message's, never this one.
    void PushLevel(TKvMessage& message, const std::string& boundary, int partIndex);
    // On an empty stack this raises the stack's own error.
    void PopLevel(TKvMessage& message);
    void ShowLevels(TKvMessage& message) const;

    TStream& out_;
    TKvComponent* events_;
    TKvReadBlock* readBlock_ = nullptr;
    std::unique_ptr<TKvReadBlock> ownBlock_;
    TKvCountingStream* counter_ = nullptr;
    TKvHeaderOptions headerOptions_;

    // The header transfer and charset of the running WriteBody, for the attachments' names.
    TTransfer transfer_ = bit8;
    std::string headerCharSet_;
    // The data of a single part ended without a line break of its own. The writer's own lines and
    // a text part's data always end theirs; only an attachment's data may stop inside a line.
    bool lineLeftOpen_ = false;
    // Bottom first.
    std::vector<std::pair<std::string, int>> levels_;
};
