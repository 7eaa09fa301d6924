#include "message/KvEngineStartup.h"

#include "headers/KvGlobalProtocols.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "message/KvMessageCoder.h"
#include "message/KvMessageCoderMIME.h"
#include "message/KvMessageCoderQuotedPrintable.h"
#include "message/KvMessageCoderUUE.h"
#include "message/KvMessageCoderXXE.h"
#include "message/KvMessageDecoderMIME.h"
#include "message/KvMessageDecoderUUE.h"

#include <mutex>

namespace {

// Every step below runs from here and nowhere else, so no unit's start depends on the order in
// which the linker happens to run static initialisers.
void StartEngine()
{
    // Part encoders, in registration order; the order is what the registry lists and what a
    // message selects by default.
    //   slot "UUE": the uuencode part encoder entry.
    RegisterMessageEncoder("UUE", std::make_unique<TKvMessageEncoderInfoUUE>());
    //   slot "XXE": the xxencode part encoder entry.
    RegisterMessageEncoder("XXE", std::make_unique<TKvMessageEncoderInfoXXE>());
    //   slot "MIME": the Base64 part encoder entry.
    RegisterMessageEncoder("MIME", std::make_unique<TKvMessageEncoderInfoMIME>());
    //   slot "QP": the quoted-printable part encoder entry.
    RegisterMessageEncoder("QP", std::make_unique<TKvMessageEncoderInfoQuotedPrintable>());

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
