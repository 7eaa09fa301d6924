#include "client/KvMessageClient.h"

#include "KvIOHandler.h"
#include "message/KvDotStuffingFilter.h"
#include "message/KvMessageWriter.h"

#include <string>

TKvIOHandler& TKvMessageClient::Handler() const
{
    TKvIOHandler* handler = IOHandler();
    kv::Assert(handler != nullptr, "The message client has no IO handler");
    return *handler;
}

void TKvMessageClient::WriteMessage(TKvMessage& message, bool headersOnly)
{
    TKvIOHandler& handler = Handler();
    // The connection is where the letter becomes SMTP data: dot-stuffed. Nested calls share the
    // outer filter; a caller's own "." that ends the data goes out after the scope.
    KvDotStuffedWrites stuffed(handler);
    TKvTCPStream connection(&handler);
    TKvMessageWriter writer(connection, this);
    writer.SetReadBlock(&readBlock_);
    writer.WriteMessage(message, headersOnly);
}

void TKvMessageClient::DropTrailingEmptyLine(TStringList* lines)
{
    if (lines && lines->Count() > 0 && (*lines)[lines->Count() - 1].empty())
        lines->Delete(lines->Count() - 1);
}
