#include "TestCertificates.h"
#include "TestFiles.h"

#include "KvSSLIOHandler.h"
#include "KvTCPConnection.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace kvtest {

namespace {

void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("cannot make certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* NewCertificate(EVP_PKEY* key, const char* commonName, long serial, long notBefore = -3600,
                     long notAfter = 7L * 86400)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return cert;
}

} // namespace

ScriptCertificates& ScriptCertificates::Get()
{
    static ScriptCertificates certificates("localhost", "DNS:localhost,IP:127.0.0.1");
    return certificates;
}

ScriptCertificates& ScriptCertificates::NameOnly()
{
    static ScriptCertificates certificates("localhost", "DNS:localhost");
    return certificates;
}

ScriptCertificates& ScriptCertificates::Expired()
{
    static ScriptCertificates certificates("localhost", "DNS:localhost,IP:127.0.0.1", -10L * 86400, -86400);
    return certificates;
}

ScriptCertificates& ScriptCertificates::NotYetValid()
{
    static ScriptCertificates certificates("localhost", "DNS:localhost,IP:127.0.0.1", 86400, 10L * 86400);
    return certificates;
}

ScriptCertificates& ScriptCertificates::WrongName()
{
    static ScriptCertificates certificates("mail.example.org", "DNS:mail.example.org");
    return certificates;
}

ScriptCertificates::ScriptCertificates(const char* commonName, const char* subjectAltNames, long notBefore,
                                       long notAfter)
{
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!caKey || !key)
        throw std::runtime_error("cannot make test keys");

    X509* ca = NewCertificate(caKey, "Korvata Script CA", 1);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, caKey, EVP_sha256());

    X509* cert = NewCertificate(key, commonName, 2, notBefore, notAfter);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    AddExtension(cert, ca, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, ca, NID_subject_alt_name, subjectAltNames);
    AddExtension(cert, ca, NID_ext_key_usage, "serverAuth");
    X509_sign(cert, caKey, EVP_sha256());

    std::string name = kvtest::TempRoot() + "/korvata-script-ca-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("cannot write the test CA");
    std::FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
    caFile_ = name;

    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
        throw std::runtime_error("cannot make the server TLS context");

    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
}

ScriptCertificates::~ScriptCertificates()
{
    ::unlink(caFile_.c_str());
    SSL_CTX_free(ctx_);
}

TKvSSLIOHandlerSocketOpenSSL* UseTrustingTLSHandler(TKvTCPConnection& connection)
{
    auto* ssl = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(connection);
    ssl->ExtraCAFile = ScriptCertificates::Get().CAFile();
    connection.SetIOHandler(ssl);
    return ssl;
}

} // namespace kvtest
