// A private CA and a server certificate it signed, made fresh for a test run, with a server TLS
// context for the test servers.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
class TKvSSLIOHandlerSocketOpenSSL;
class TKvTCPConnection;

namespace kvtest {

class ScriptCertificates {
public:
    // Made once per process. Get()'s certificate names "localhost" and 127.0.0.1; NameOnly()'s
    // names only "localhost", for the tests that a literal address is checked too.
    static ScriptCertificates& Get();
    static ScriptCertificates& NameOnly();
    // Server certificates for "localhost" and 127.0.0.1 that must fail verification although
    // their CA is trusted: one whose validity ended yesterday, one valid only from tomorrow.
    static ScriptCertificates& Expired();
    static ScriptCertificates& NotYetValid();
    // A valid certificate that names only "mail.example.org".
    static ScriptCertificates& WrongName();
    ~ScriptCertificates();

    // PEM file of the CA, to be trusted by the client's SSL handler.
    const std::string& CAFile() const { return caFile_; }
    // A server context with the certificate and its key; owned by this object.
    SSL_CTX* ServerContext() const { return ctx_; }

private:
    // The server certificate is valid from notBefore to notAfter, in seconds from now.
    ScriptCertificates(const char* commonName, const char* subjectAltNames, long notBefore = -3600,
                       long notAfter = 7L * 86400);
    std::string caFile_;
    SSL_CTX* ctx_ = nullptr;
};

// A TLS handler owned by the connection and set as its IO handler, trusting the tests' CA.
TKvSSLIOHandlerSocketOpenSSL* UseTrustingTLSHandler(TKvTCPConnection& connection);

} // namespace kvtest
