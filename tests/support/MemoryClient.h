// Message clients over memory: one whose connection is a memory stream that collects everything
// it sends (the letter as SMTP data, dot-stuffed), with the component's events as on a socket; and
// the reading of a wire text into a message as a client reads it off a connection.
#pragma once

#include "KvIOHandler.h"
#include "KvStreams.h"
#include "client/KvMessageClient.h"
#include "message/KvMessage.h"

#include <memory>
#include <string>

namespace kvtest {

struct MemoryClient {
    MemoryClient()
    {
        Handler->FreeStreams = false;
        Client->SetIOHandler(Handler.get());
    }
    MemoryClient(const MemoryClient&) = delete;
    MemoryClient& operator=(const MemoryClient&) = delete;

    TKvMessageClient& operator*() const { return *Client; }
    TKvMessageClient* operator->() const { return Client.get(); }

    TStringStream Out;
    std::unique_ptr<TKvMessageClient> Client = NewComponent<TKvMessageClient>();
    std::unique_ptr<TKvIOHandlerStream> Handler = NewComponent<TKvIOHandlerStream>(nullptr, &Out);
};

// The message that a wire text (SMTP data up to its ".") reads as: its header block, then its
// body. Attachments go to temporary files in tempDir, when one is given.
inline std::unique_ptr<TKvMessage> ReadWire(const std::string& wire, const std::string& tempDir = {})
{
    auto message = NewComponent<TKvMessage>();
    if (!tempDir.empty())
        message->SetAttachmentTempDirectory(tempDir);
    auto client = NewComponent<TKvMessageClient>();
    auto handler = NewComponent<TKvIOHandlerStream>(static_cast<TStream*>(new TStringStream(wire)));
    client->SetIOHandler(handler.get());
    client->ReadHeaders(*message, "");
    client->ReadBody(*message, ".");
    return message;
}

} // namespace kvtest
