// The TLS handler against a loopback TLS server with a CA and server certificates that the test
// makes in memory: no trust without the CA, no session for another name or outside the
// certificate's validity (each failure named), data both ways once trusted, plain bytes left over
// at the switch refused, a server that never answers the handshake given up on in time, and one
// context (with the trust store read into it) kept from one handshake to the next.
#include "KvSSLIOHandler.h"
#include "NetLayerTestServer.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <typeinfo>
#include <unistd.h>
#include <vector>

using namespace kvtest;

namespace {

// The server side of one session: an optional plain STARTTLS exchange, then TLS; echoes one line
// back with "echo: " in front.
void TlsSession(int fd, bool startTls, const std::string& extraAfterGoAhead = {},
                ScriptCertificates& certificates = ScriptCertificates::NameOnly())
{
    if (startTls) {
        SendAll(fd, "220 ready\r\n");
        if (RecvLine(fd) != "STARTTLS\r\n")
            return;
        SendAll(fd, "220 go ahead\r\n" + extraAfterGoAhead);
    }
    SSL* ssl = SSL_new(certificates.ServerContext());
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

std::unique_ptr<TKvSSLIOHandlerSocketOpenSSL>
TlsHandler(int port, const std::string& host, bool trustTestCa,
           ScriptCertificates& certificates = ScriptCertificates::NameOnly())
{
    auto h = NewComponent<TKvSSLIOHandlerSocketOpenSSL>();
    h->SetHost(host);
    h->SetPort(port);
    h->SetReadTimeout(PatientMs);
    if (trustTestCa)
        h->ExtraCAFile = certificates.CAFile();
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

// A connection through the handler to a server with these certificates: true when the peer
// verified and a line went both ways, false when the certificate was refused.
bool Handshake(TKvSSLIOHandlerSocketOpenSSL& handler, ScriptCertificates& certificates)
{
    TestServer server([&](int fd) { TlsSession(fd, false, {}, certificates); });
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

TEST(NetLayerTLS, VerificationFailuresNameTheReasonAndTheHostChecked)
{
    struct Case {
        const char* what;
        ScriptCertificates& certificates;
        const char* host;
        const char* verifyName; // empty: Host is checked
        bool trust;
        bool implicit;
        TKvTLSVerifyFailure failure;
        const char* checked;
        const char* reason; // OpenSSL's own words, kept in the message
    } cases[] = {
        {"untrusted CA", ScriptCertificates::NameOnly(), "localhost", "", false, false, tvfUntrustedIssuer, "localhost",
         "unable to get local issuer certificate"},
        {"untrusted CA, TLS from the first byte", ScriptCertificates::NameOnly(), "localhost", "", false, true,
         tvfUntrustedIssuer, "localhost", "unable to get local issuer certificate"},
        {"address the certificate does not carry", ScriptCertificates::NameOnly(), "127.0.0.1", "", true, false,
         tvfNameMismatch, "127.0.0.1", "IP address mismatch"},
        {"name asked for is not the certificate's", ScriptCertificates::NameOnly(), "localhost", "mail.example.org",
         true, false, tvfNameMismatch, "mail.example.org", "hostname mismatch"},
        {"certificate for another name", ScriptCertificates::WrongName(), "localhost", "", true, true, tvfNameMismatch,
         "localhost", "hostname mismatch"},
        {"expired", ScriptCertificates::Expired(), "localhost", "", true, false, tvfExpired, "localhost",
         "certificate has expired"},
        {"expired, TLS from the first byte", ScriptCertificates::Expired(), "127.0.0.1", "", true, true, tvfExpired,
         "127.0.0.1", "certificate has expired"},
        {"not yet valid", ScriptCertificates::NotYetValid(), "localhost", "", true, false, tvfNotYetValid, "localhost",
         "certificate is not yet valid"},
    };
    for (const auto& c : cases) {
        ScriptCertificates& certificates = c.certificates;
        const bool implicit = c.implicit;
        TestServer server([&certificates, implicit](int fd) { TlsSession(fd, !implicit, {}, certificates); });
        auto h = TlsHandler(server.Port(), c.host, c.trust, certificates);
        h->VerifyHostName = c.verifyName;
        try {
            if (implicit) {
                h->SetPassThrough(false);
                h->OpenChannel();
            } else {
                StartTls(*h);
            }
            ADD_FAILURE() << c.what << ": the handshake succeeded";
        } catch (const EKvTLSVerifyError& e) {
            EXPECT_EQ(e.Failure, c.failure) << c.what << ": " << e.what();
            EXPECT_EQ(e.Host, c.checked) << c.what;
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
        } catch (const EKvException& e) {
            ADD_FAILURE() << c.what << ": not a verification error: " << e.what();
        }
        if (implicit)
            EXPECT_FALSE(h->Opened()) << c.what;
        else
            EXPECT_TRUE(h->PassThrough()) << c.what;
        h->CloseChannel();
    }
}

TEST(NetLayerTLS, CertificatesWithinTheirValidityAndNameVerify)
{
    // The fixtures of the failures above differ from a good certificate only where they should.
    TestServer server([](int fd) { TlsSession(fd, false, {}, ScriptCertificates::Get()); });
    auto h = TlsHandler(server.Port(), "127.0.0.1", true, ScriptCertificates::Get());
    h->SetPassThrough(false);
    h->OpenChannel();
    h->WriteLine("hello");
    EXPECT_EQ(h->ReadLine(), "echo: hello");
}

TEST(NetLayerTLS, AServerThatNeverAnswersTheHandshakeIsGivenUpInTime)
{
    // Never before the bound that applies, by the handshake's own time-out, and long before the
    // connect time-out where the read time-out is the bound.
    struct Case {
        const char* what;
        bool implicit;
        int readTimeout;
        int connectTimeout;
    } cases[] = {
        {"STARTTLS, read time-out", false, 800, 0},
        {"TLS from the first byte, read time-out", true, 800, 0},
        {"read time-out before the connect time-out", true, 800, 30000},
        {"no read time-out: the connect time-out", true, -1, 800},
    };
    for (const auto& c : cases) {
        const bool implicit = c.implicit;
        // Takes the connection and the ClientHello, answers nothing.
        TestServer server([implicit](int fd) {
            if (!implicit) {
                SendAll(fd, "220 ready\r\n");
                RecvLine(fd);
                SendAll(fd, "220 go ahead\r\n");
            }
            DrainUntilClosed(fd);
        });
        auto h = TlsHandler(server.Port(), "localhost", true);
        h->SetConnectTimeout(c.connectTimeout);
        if (!implicit) {
            // The plain part is not what is timed: it has the patient time-out.
            h->OpenChannel();
            EXPECT_EQ(h->ReadLine(), "220 ready");
            h->WriteLine("STARTTLS");
            EXPECT_EQ(h->ReadLine(), "220 go ahead");
        }
        h->SetReadTimeout(c.readTimeout);
        const int bound = c.readTimeout > 0 ? c.readTimeout : c.connectTimeout;
        const Stopwatch watch;
        try {
            if (implicit) {
                h->SetPassThrough(false);
                h->OpenChannel();
            } else {
                h->SetPassThrough(false);
            }
            ADD_FAILURE() << c.what << ": a handshake without answers succeeded";
        } catch (const EKvTLSVerifyError& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        } catch (const EKvTLSHandshakeError& e) {
            EXPECT_STREQ(e.what(), "TLS handshake failed: timed out.") << c.what;
        }
        const auto ms = watch.Ms();
        EXPECT_GE(ms, bound) << c.what;
        EXPECT_LT(ms, HangCeilingMs(bound)) << c.what;
        h->CloseChannel();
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

// The context is made once and kept from one handshake to the next (reading the trust store
// costs tens of milliseconds a recipient otherwise); every handshake on it still verifies its peer
// in full.
TEST(NetLayerTLS, TheTrustStoreIsReadOnceAndAgainAfterAReset)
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

TEST(NetLayerTLS, FailuresUnderTLSKeepTheSystemsErrorNumber)
{
    // A handshake that the server never answers ends by our own deadline; a write to a peer that
    // has gone fails in the socket call under OpenSSL, and that call's errno is what the program
    // words its reason from, as for a plain connection.
    TestServer mute([](int fd) { DrainUntilClosed(fd); });
    TestServer gone([](int fd) {
        SSL* ssl = SSL_new(ScriptCertificates::NameOnly().ServerContext());
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    });
    struct Case {
        const char* what;
        int port;
        int readTimeout;
        std::function<void(TKvSSLIOHandlerSocketOpenSSL&)> fail;
        const std::type_info& type;
        std::vector<int> numbers; // the one it must carry, or the ones the system may give
    } cases[] = {
        // The server never answers, so the handshake ends by its time-out, however slow.
        {"handshake time-out",
         mute.Port(),
         300,
         [](TKvSSLIOHandlerSocketOpenSSL& h) { h.OpenChannel(); },
         typeid(EKvTLSHandshakeError),
         {ETIMEDOUT}},
        {"peer gone while writing",
         gone.Port(),
         30000,
         [&](TKvSSLIOHandlerSocketOpenSSL& h) {
             h.OpenChannel();
             gone.Join();
             WriteUntilItFails(h);
         },
         typeid(EKvSocketError),
         {EPIPE, ECONNRESET}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = TlsHandler(c.port, "localhost", true);
        h->SetReadTimeout(c.readTimeout);
        h->SetPassThrough(false);
        try {
            c.fail(*h);
            ADD_FAILURE() << "no error";
        } catch (const EKvSocketError& e) {
            EXPECT_EQ(typeid(e), c.type) << e.what();
            EXPECT_NE(std::find(c.numbers.begin(), c.numbers.end(), e.ErrorNumber), c.numbers.end())
                << e.ErrorNumber << ": " << e.what();
        }
    }
}
