// The TLS handler against a loopback TLS server with a CA and a server certificate for
// "localhost" that the test makes in memory: no trust without the CA, no session for another
// name, data both ways once trusted, and plain bytes left over at the switch refused.
#include "KvSSLIOHandler.h"
#include "NetLayerTestServer.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <unistd.h>

using namespace kvtest;

namespace {

void AddExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (!issuer) {
        AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExt(cert, cert, NID_subject_key_identifier, "hash");
    } else {
        AddExt(cert, signer, NID_basic_constraints, "CA:FALSE");
        AddExt(cert, signer, NID_subject_alt_name, "DNS:localhost");
        AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

// A test CA, a server certificate it signed for "localhost", and the CA as a PEM file.
struct TestPki {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = MakeCert(caKey, "Korvata Test CA", nullptr, nullptr, 1);
    X509* cert = MakeCert(key, "localhost", ca, caKey, 2);
    std::string caFile;

    TestPki()
    {
        char name[] = "/tmp/korvata-test-ca-XXXXXX";
        int fd = mkstemp(name);
        std::FILE* f = fdopen(fd, "w");
        PEM_write_X509(f, ca);
        std::fclose(f);
        caFile = name;
    }
    ~TestPki()
    {
        ::unlink(caFile.c_str());
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);
    }
};

TestPki& Pki()
{
    static TestPki pki;
    return pki;
}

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
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, Pki().cert);
    SSL_CTX_use_PrivateKey(ctx, Pki().key);
    SSL* ssl = SSL_new(ctx);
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
    SSL_CTX_free(ctx);
    ERR_clear_error();
}

std::unique_ptr<TKvSSLIOHandlerSocketOpenSSL> TlsHandler(int port, const std::string& host, bool trustTestCa)
{
    auto h = NewComponent<TKvSSLIOHandlerSocketOpenSSL>();
    h->SetHost(host);
    h->SetPort(port);
    h->SetReadTimeout(5000);
    if (trustTestCa)
        h->ExtraCAFile = Pki().caFile;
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
