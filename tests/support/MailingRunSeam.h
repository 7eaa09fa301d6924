// What the tests reach of a mailing run beyond its face: the SMTP session it drives (to name the
// client as the transcripts do, to watch its statuses and its body's writes), the message it
// fills, and its TLS handler (to trust the tests' own CA). The program reaches none of these.
#pragma once

#include "KvSSLIOHandler.h"
#include "message/KvMessage.h"
#include "run/MailingRun.h"
#include "smtp/KvSMTP.h"

class TMailingRunSeam {
public:
    static TKvSMTP& Session(TMailingRun& run) { return *run.smtp_; }
    static TKvMessage& Message(TMailingRun& run) { return *run.message_; }
    static TKvSSLIOHandlerSocketOpenSSL& TLSHandler(TMailingRun& run) { return *run.tls_; }
    static TKvUseTLS TLSModeForPort(int port, int implicitTLSPort)
    {
        return TMailingRun::TLSModeForPort(port, implicitTLSPort);
    }
};
