// A private CA and a server certificate it signed, made fresh for a test run, with a server TLS
// context for the test servers.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace kvtest {

class ScriptCertificates {
public:
    // Made once per process. Get()'s certificate names "localhost" and 127.0.0.1; NameOnly()'s
    // names only "localhost", for the tests that a literal address is checked too.
    static ScriptCertificates& Get();
    static ScriptCertificates& NameOnly();
    ~ScriptCertificates();

    // PEM file of the CA, to be trusted by the client's SSL handler.
    const std::string& CAFile() const { return caFile_; }
    // A server context with the certificate and its key; owned by this object.
    SSL_CTX* ServerContext() const { return ctx_; }

private:
    explicit ScriptCertificates(const char* subjectAltNames);
    std::string caFile_;
    SSL_CTX* ctx_ = nullptr;
};

} // namespace kvtest
