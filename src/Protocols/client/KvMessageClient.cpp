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

template <class F> void TKvMessageClient::WriteThroughConnection(F&& step)
{
    TKvIOHandler& handler = Handler();
    // The connection is where the letter becomes SMTP data: dot-stuffed, whichever entry point a
    // caller uses. Nested calls share the outer filter; a caller's own "." that ends the data goes
    // out after the scope.
    KvDotStuffedWrites stuffed(handler);
    TKvTCPStream connection(&handler);
    TKvMessageWriter writer(connection, this);
    writer.SetReadBlock(&readBlock_);
    step(writer);
}

void TKvMessageClient::WriteMessage(TKvMessage& message, bool headersOnly)
{
    WriteThroughConnection([&](TKvMessageWriter& writer) { writer.WriteMessage(message, headersOnly); });
}

void TKvMessageClient::WriteHeaders(TKvMessage& message)
{
    WriteThroughConnection([&](TKvMessageWriter& writer) { writer.WriteHeaders(message); });
}

void TKvMessageClient::WriteBody(TKvMessage& message)
{
    WriteThroughConnection([&](TKvMessageWriter& writer) { writer.WriteBody(message); });
}

void TKvMessageClient::WriteMainBody(TKvMessage& message)
{
    WriteThroughConnection([&](TKvMessageWriter& writer) { writer.WriteMainBody(message); });
}

void TKvMessageClient::WriteTextSection(TKvText& part)
{
    WriteThroughConnection([&](TKvMessageWriter& writer) { writer.WriteTextSection(part); });
}

void TKvMessageClient::WriteLinesDotStuffed(const TStringList* lines)
{
    kv::Assert(lines != nullptr, "WriteLinesDotStuffed needs a list");
    WriteThroughConnection([&](TKvMessageWriter& writer) { writer.WriteLines(*lines); });
}

std::string TKvMessageClient::BuildTextContentTypeLine(const std::string& contentType, const std::string& charset)
{
    return TKvMessageWriter::BuildTextContentTypeLine(contentType, charset);
}

void TKvMessageClient::DropTrailingEmptyLine(TStringList* lines)
{
    if (lines && lines->Count() > 0 && (*lines)[lines->Count() - 1].empty())
        lines->Delete(lines->Count() - 1);
}
