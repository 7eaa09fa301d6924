// The TLS handler against a loopback TLS server with a CA and a server certificate for
// "localhost" that the test makes in memory: no trust without the CA, no session for another
// name, data both ways once trusted, and plain bytes left over at the switch refused.
#include "KvSSLIOHandler.h"
#include "NetLayerTestServer.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <unistd.h>

using namespace kvtest;

namespace {

// The server side of one session: an optional plain STARTTLS exchange, then TLS; echoes one line
// back with "echo: " in front.
void TlsSession(int fd, bool startTls, const std::string& extraAfterGoAhead = {})
{
    if (startTls) {
        SendAll(fd, "220 ready\r\n");
        if (RecvLine(fd) != "STARTTLS\r\n")
            return;
        SendAll(fd, "220 go ahead\r\n" + extraAfterGoAhead);
    }
    SSL* ssl = SSL_new(ScriptCertificates::NameOnly().ServerContext());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string line;
        char c;
        while (SSL_read(ssl, &c, 1) == 1 && c != '\n')
            line += c;
        std::string reply = "echo: " + line + "\n";
        SSL_write(ssl, reply.data(), int(reply.size()));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

std::unique_ptr<TKvSSLIOHandlerSocketOpenSSL> TlsHandler(int port, const std::string& host, bool trustTestCa)
{
    auto h = NewComponent<TKvSSLIOHandlerSocketOpenSSL>();
    h->SetHost(host);
    h->SetPort(port);
    h->SetReadTimeout(5000);
    if (trustTestCa)
        h->ExtraCAFile = ScriptCertificates::NameOnly().CAFile();
    return h;
}

// Plain greeting and STARTTLS, then the switch.
void StartTls(TKvSSLIOHandlerSocketOpenSSL& h)
{
    h.OpenChannel();
    EXPECT_TRUE(h.PassThrough());
    EXPECT_EQ(h.ReadLine(), "220 ready");
    h.WriteLine("STARTTLS");
    EXPECT_EQ(h.ReadLine(), "220 go ahead");
    h.SetPassThrough(false);
}

} // namespace

TEST(NetLayerTLS, TrustedCertificateForTheHostCarriesDataAfterStartTls)
{
    TestServer server([](int fd) { TlsSession(fd, true); });
    auto h = TlsHandler(server.Port(), "localhost", true);
    StartTls(*h);
    EXPECT_FALSE(h->PassThrough());
    EXPECT_FALSE(h->TLSVersion().empty());
    h->WriteLine("EHLO over tls");
    EXPECT_EQ(h->ReadLine(), "echo: EHLO over tls");
    EXPECT_THROW(h->SetPassThrough(true), EKvTLSHandshakeError);
    EXPECT_THROW(h->ReadLine(), EKvConnClosedGracefully);
}

TEST(NetLayerTLS, PassThroughOffBeforeOpenRunsTlsFromTheFirstByte)
{
    TestServer server([](int fd) { TlsSession(fd, false); });
    auto h = TlsHandler(server.Port(), "localhost", true);
    h->SetPassThrough(false);
    h->OpenChannel();
    h->WriteLine("hello");
    EXPECT_EQ(h->ReadLine(), "echo: hello");
}

TEST(NetLayerTLS, VerificationFailuresRaiseWithOpenSSLsReason)
{
    struct Case {
        const char* what;
        const char* host;
        bool trust;
        const char* reason;
    } cases[] = {
        {"untrusted CA", "localhost", false, "certificate verify failed"},
        {"name mismatch", "127.0.0.1", true, "IP address mismatch"},
    };
    for (const auto& c : cases) {
        TestServer server([](int fd) { TlsSession(fd, true); });
        auto h = TlsHandler(server.Port(), c.host, c.trust);
        try {
            StartTls(*h);
            ADD_FAILURE() << c.what << ": the handshake succeeded";
        } catch (const EKvTLSHandshakeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_TRUE(h->PassThrough()) << c.what;
        h->CloseChannel();
    }
    // A name that the certificate does not carry, on a name connection.
    TestServer server([](int fd) { TlsSession(fd, true); });
    auto h = TlsHandler(server.Port(), "localhost", true);
    h->VerifyHostName = "mail.example.org";
    try {
        StartTls(*h);
        ADD_FAILURE() << "a certificate for another name was accepted";
    } catch (const EKvTLSHandshakeError& e) {
        EXPECT_NE(std::string(e.what()).find("hostname mismatch"), std::string::npos) << e.what();
    }
}

TEST(NetLayerTLS, PlainBytesAfterTheGoAheadAreRefused)
{
    TestServer server([](int fd) { TlsSession(fd, true, "250 injected\r\n"); });
    auto h = TlsHandler(server.Port(), "localhost", true);
    h->OpenChannel();
    EXPECT_EQ(h->ReadLine(), "220 ready");
    h->WriteLine("STARTTLS");
    ::usleep(50000); // both lines arrive before the go-ahead is read
    EXPECT_EQ(h->ReadLine(), "220 go ahead");
    EXPECT_THROW(h->SetPassThrough(false), EKvTLSHandshakeError);
    EXPECT_TRUE(h->PassThrough());
}
