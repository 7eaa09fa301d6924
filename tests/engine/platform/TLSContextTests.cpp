// The TLS handler's context is made once and kept from one handshake to the next (reading the
// trust store costs tens of milliseconds a recipient otherwise), and every handshake on it still
// verifies its peer in full.
#include "KvSSLIOHandler.h"
#include "NetLayerTestServer.h"
#include "TestCertificates.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

using namespace kvtest;

namespace {

// One session of TLS from the first byte with the certificates' server, echoing one line.
void EchoSession(int fd, ScriptCertificates& certificates)
{
    SSL* ssl = SSL_new(certificates.ServerContext());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string line;
        char c;
        while (SSL_read(ssl, &c, 1) == 1 && c != '\n')
            line += c;
        const std::string reply = "echo: " + line + "\n";
        SSL_write(ssl, reply.data(), int(reply.size()));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

// A connection through the handler to a server with these certificates: true when the peer
// verified and a line went both ways, false when the certificate was refused.
bool Handshake(TKvSSLIOHandlerSocketOpenSSL& handler, ScriptCertificates& certificates)
{
    TestServer server([&](int fd) { EchoSession(fd, certificates); });
    handler.SetPort(server.Port());
    try {
        handler.OpenChannel();
    } catch (const EKvTLSVerifyError&) {
        handler.CloseChannel();
        return false;
    }
    handler.WriteLine("hello");
    EXPECT_EQ(handler.ReadLine(), "echo: hello");
    handler.CloseChannel();
    return true;
}

} // namespace

TEST(TLSContext, TheTrustStoreIsReadOnceAndAgainAfterAReset)
{
    ScratchDir dir;
    // A CA file of our own, so that the test can change what is in it.
    const std::string caFile = dir.WriteFile("ca.pem", ReadFileBytes(ScriptCertificates::Get().CAFile()));
    auto handler = NewComponent<TKvSSLIOHandlerSocketOpenSSL>();
    handler->SetHost("127.0.0.1");
    handler->SetReadTimeout(30000);
    handler->ExtraCAFile = caFile;
    handler->SetPassThrough(false);

    EXPECT_TRUE(Handshake(*handler, ScriptCertificates::Get()));
    // The kept context still checks every peer: a certificate of a CA it does not trust fails.
    EXPECT_FALSE(Handshake(*handler, ScriptCertificates::WrongName()));

    // The file now holds another CA; the kept context trusts what it read the first time.
    dir.WriteFile("ca.pem", ReadFileBytes(ScriptCertificates::WrongName().CAFile()));
    EXPECT_TRUE(Handshake(*handler, ScriptCertificates::Get()));

    // After a reset the file is read again: the first CA is no longer trusted.
    handler->ResetTLSContext();
    EXPECT_FALSE(Handshake(*handler, ScriptCertificates::Get()));

    // Another CA file makes a new context at once.
    handler->ExtraCAFile = ScriptCertificates::Get().CAFile();
    EXPECT_TRUE(Handshake(*handler, ScriptCertificates::Get()));
}
