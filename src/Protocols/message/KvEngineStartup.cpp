#include "message/KvEngineStartup.h"

#include "headers/KvGlobalProtocols.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "message/KvMessageCoder.h"
#include "message/KvMessageDecoderMIME.h"
#include "message/KvMessageDecoderUUE.h"

#include <mutex>
#include <string>

namespace {

// Every step below runs from here and nowhere else, so no unit's start depends on the order in
// which the linker happens to run static initialisers.
void StartEngine()
{
    // Part encoders, under the names the table of transfer encodings gives them, in its order.
    for (const TKvTransferEncoding& encoding : KvTransferEncodings())
        if (encoding.newEncoderInfo)
            RegisterMessageEncoder(std::string(encoding.encoderName), encoding.newEncoderInfo());

    // Part decoders, in registration order; the first entry that recognises a line wins, so
    // "UUE" must stay in front of "MIME".
    //   slot "UUE": the uuencode part decoder entry.
    RegisterMessageDecoder("UUE", std::make_unique<TKvMessageDecoderInfoUUE>());
    //   slot "MIME": the MIME part decoder entry.
    RegisterMessageDecoder("MIME", std::make_unique<TKvMessageDecoderInfoMIME>());

    // The one boundary generator of the process; its text is made on first use.
    CreateBoundaryGenerator();

    // The default directory for the reader's temporary files, read once.
    InitializeProcessTempDirectory();
}

} // namespace

void KvEngineStartup()
{
    static std::once_flag started;
    std::call_once(started, StartEngine);
}
