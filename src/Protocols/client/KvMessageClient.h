// The message client: the connection through which a TKvMessage goes out as Internet message
// text (written by TKvMessageWriter onto the connection, dot-stuffed there as SMTP data) and
// through which one is read. The SMTP session derives from this class and sends the final "."
// itself.
#pragma once

#include "KvStreams.h"
#include "client/KvExplicitTLSClientServerBase.h"
#include "message/KvAttachmentSource.h"

#include <memory>
#include <string>

class TKvMessage;
class TKvMessageDecoder;
class TStringList;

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

    // Sends the message as SMTP data: written by the message writer (KvMessageWriter.h) onto the
    // connection and dot-stuffed there (a line that begins with "." gets one more in front), header
    // lines included, through one filter on the IO handler (KvDotStuffedWrites) that nested calls
    // share. Status texts and the wmWrite bracket are this component's. The "." that ends the data
    // is the caller's, sent after the call.
    //
    // The whole message; with headersOnly only the header block (and, for a NoEncode message, the
    // empty line after it). Errors of header generation, of an attachment's file and of the
    // connection propagate; the work bracket is closed and the parts' streams are closed first.
    // Raises EKvAssertionFailed without an IO handler.
    virtual void WriteMessage(TKvMessage& message, bool headersOnly = false);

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
    // The connection's IO handler; EKvAssertionFailed without one.
    TKvIOHandler& Handler() const;

private:
    // Where this client's attachments are read, from one letter to the next.
    TKvReadBlock readBlock_;
};
