// The message reader on arbitrary received text: headers, then the body cut into parts by the
// part decoders, with attachments on temporary files, and the message read written again. Any
// input may fail with the engine's errors; none may crash, leak, grow without bound or leave a
// temporary file behind.
#include "KvFuzzTarget.h"
#include "KvIOHandler.h"
#include "client/KvMessageClient.h"
#include "message/KvMessage.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The attachments' temporary files go into a folder of the process's own, which goes with it.
struct TempFolder {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kv-fuzz-reader-" + std::to_string(::getpid()))).string();
    TempFolder() { std::filesystem::create_directories(path); }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::string& TempDirectory()
{
    static const TempFolder folder;
    return folder.path;
}

void ReadOnce(const std::string& text, bool noDecode, const std::string& endLine)
{
    auto message = NewComponent<TKvMessage>();
    message->SetAttachmentTempDirectory(TempDirectory());
    message->SetNoDecode(noDecode);
    auto client = NewComponent<TKvMessageClient>();
    auto handler = NewComponent<TKvIOHandlerStream>(static_cast<TStream*>(new TStringStream(text)));
    client->SetIOHandler(handler.get());
    try {
        client->ReadHeaders(*message, endLine);
        client->ReadBody(*message, ".");
    } catch (const EKvException&) {
        handler.reset();
        return;
    }
    handler.reset();
    // What was read is written again, with the part header lines as they were received.
    try {
        TStringStream out;
        message->WriteToStream(out);
    } catch (const EKvException&) {
    }
}

} // namespace

KV_FUZZ_TARGET(fuzz_message_reader)
{
    if (size == 0)
        return 0;
    // The first byte picks the mode, the rest is the wire text.
    const uint8_t mode = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    ReadOnce(text, (mode & 1) != 0, (mode & 2) ? "." : "");
    // Every attachment's temporary file goes with its message.
    if (!std::filesystem::is_empty(TempDirectory()))
        std::abort();
    return 0;
}
