// The writing side of the message client: a TKvMessage goes out through the connection's IO
// handler as Internet message text (the generated header block, then the body in the MIME,
// plain-text or encoded-body layout). The SMTP session derives from this class and sends the
// final "." itself; TKvMessage::WriteToStream uses a temporary client over a caller's stream.
//
// A status or work handler may write the same message again (the progress handler renders it
// into a counting stream from OnWorkBegin). The writer therefore holds no iterator or reference into the
// message across an event: parts and lines are looked up again by index after every send.
#pragma once

#include "KvStreams.h"
#include "client/KvExplicitTLSClientServerBase.h"
#include "headers/KvCoderHeader.h"

#include <memory>
#include <string>

class TKvMessage;
class TKvMessageDecoder;
class TKvMessagePart;
class TKvText;
class TKvAttachment;
class TStream;
class TStringList;
class TKvCountingStream;

// A block that attachment data is read into: a whole file-stream buffer, so that a file stream
// asked for it reads straight into it. A client makes it on its first attachment and keeps it.
struct TKvReadBlock {
    static constexpr int64_t kSize = TFileStream::kBufferSize;
    std::unique_ptr<char[]> data;
    bool inUse = false;
};

class TKvMessageClient : public TKvExplicitTLSClient {
public:
    KV_CLASS_NAME(TKvMessageClient)
    using TKvExplicitTLSClient::TKvExplicitTLSClient;

    // ---- Reading (defined in KvMessageClientReader.cpp) ------------------------------------------
    // The body up to a line equal to endLine (or up to the "." a part decoder meets): raw into
    // Body with NoDecode, else cut into text parts and attachments (temporary files). Raises
    // EKvException "Unknown Message Part Type." for a part whose headers run into the message's
    // end; connection errors and errors of text parts propagate. Failures of one attachment only
    // drop that attachment. Work bracket wmRead (none for NoDecode).
    virtual void ReadBody(TKvMessage& message, const std::string& endLine);
    // Header lines up to the block's end into the message's Headers, then ApplyReceivedHeaders.
    // With an empty endLine the block ends at an empty line or "."; else at a line equal to it.
    // Returns the line that ended the block. Work bracket wmRead.
    virtual std::string ReadHeaders(TKvMessage& message, const std::string& endLine);

    // The writers below send message text, which is SMTP data: each dot-stuffs everything it
    // sends (a line that begins with "." gets one more in front), header lines included, through
    // one filter on the IO handler (KvDotStuffedWrites) that nested calls share. The "." that ends
    // the data is the caller's, sent after the call.
    //
    // The whole message; with headersOnly only the header block (and, for a NoEncode message, the
    // empty line after it). Errors of header generation, of an attachment's file and of the
    // connection propagate; the work bracket is closed and the parts' streams are closed first.
    virtual void WriteMessage(TKvMessage& message, bool headersOnly = false);
    // Header generation, then the generated block in one send. No empty line follows.
    virtual void WriteHeaders(TKvMessage& message);
    // The body in the layout the message calls for, inside one wmWrite bracket. Raises
    // EKvException for a message with parts and an encoded ContentTransferEncoding.
    virtual void WriteBody(TKvMessage& message);
    // The message's own Body lines, dot-stuffed.
    virtual void WriteMainBody(TKvMessage& message);

    // Header lines and encoded body of one text part; stores its defaults (type, transfer).
    // Dot-stuffed like the writers above.
    void WriteTextSection(TKvText& part);
    // Each line as a line, with one more "." in front of a line that begins with ".". Raises
    // EKvAssertionFailed without a list or without an IO handler.
    void WriteLinesDotStuffed(const TStringList* lines);
    void WriteLinesDotStuffed(const TStringList& lines) { WriteLinesDotStuffed(&lines); }

    // The next line of raw attachment data from the source's position: CR LF, a lone CR and a
    // lone LF each end a line; the line comes back with CR LF after it, except a last piece
    // without a line end. False (line empty) when the source is at its end.
    static bool ReadStreamLine(TStream& source, std::string& line);
    // The same line with one more "." in front when it begins with ".".
    static bool ReadStreamLineDotStuffed(TStream& source, std::string& line);
    // "Content-Type: " + type, with any charset parameter replaced by ' ; charset="<charset>"'
    // when a charset is given.
    static std::string BuildTextContentTypeLine(const std::string& contentType, const std::string& charset);
    // Deletes the last line when it is empty (one at most); nothing without a list.
    static void DropTrailingEmptyLine(TStringList* lines);

protected:
    // The state that ReadBody shares with its two part steps for one call.
    struct ReadState {
        bool messageEnd = false;
        int parentBeforeHeaders = -1;
        int parentAfterHeaders = -1;
    };
    std::unique_ptr<TKvMessageDecoder> ReadTextPart(TKvMessage& message, std::unique_ptr<TKvMessageDecoder> decoder,
                                                    bool useMessageBody, ReadState& state);
    std::unique_ptr<TKvMessageDecoder> ReadAttachmentPart(TKvMessage& message,
                                                          std::unique_ptr<TKvMessageDecoder> decoder, ReadState& state);

    // What one WriteBody call settles before its work bracket opens, read by the layouts and part
    // sections from here rather than from the message, so that a handler that writes the same
    // message again (and so recomputes the message's flags) cannot change the running write.
    struct WriteState {
        TTransfer transfer = bit8;
        std::string headerCharSet;
        bool singlePart = false;
        int textPartCount = 0;
    };

    // The three layouts, run inside WriteBody's work bracket.
    void WriteEncodedBody(TKvMessage& message, const WriteState& state);
    void WritePlainTextBody(TKvMessage& message, const WriteState& state);
    void WriteMIMEBody(TKvMessage& message, const WriteState& state);
    void WriteTextSection(TKvText& part, const WriteState& state);
    // Header lines and data of one attachment in the MIME layout.
    void WriteAttachmentSection(TKvAttachment& part, const WriteState& state);
    // The line end after a part's data in the MIME layout: the next boundary line's, or, for a
    // single part, the end of a last line that the data left open.
    void EndPartData(const WriteState& state);
    // The uuencoded or xxencoded data of one attachment in the plain-text layout.
    void WritePlainTextAttachment(TKvMessage& message, TKvAttachment& part);
    // The connection's IO handler; EKvAssertionFailed without one.
    TKvIOHandler& Handler() const;

private:
    friend class TKvMessage;
    // The state of the running WriteBody, for a WriteTextSection called from outside it.
    const WriteState* running_ = nullptr;
    // Set by TKvMessage::WriteToStream when its stream only counts: a Base64 attachment's length
    // is then added to it from the data's size, without encoding the data.
    TKvCountingStream* counter_ = nullptr;
    // Where this client's attachments are read (TKvAttachmentSource).
    TKvReadBlock readBlock_;
};
