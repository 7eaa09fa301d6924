// TLS over the socket handler with OpenSSL. The session runs on the handler's own non-blocking
// socket through a small BIO that sends with MSG_NOSIGNAL (OpenSSL's socket BIO would raise
// SIGPIPE against a peer that has gone), so the handler's poll-based time-outs hold for TLS too.
#include "KvSSLIOHandler.h"

#include "KvSysUtils.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace {

int BioWrite(BIO* bio, const char* data, int size)
{
    int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n >= 0)
            return int(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return -1;
    }
}

int BioRead(BIO* bio, char* buffer, int size)
{
    int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size_t(size), 0);
        if (n > 0)
            KvAcknowledgeReceived(fd);
        if (n >= 0)
            return int(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }
}

long BioCtrl(BIO*, int cmd, long, void*)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* SocketMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvata socket");
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

// The system's error number behind an OpenSSL failure: for SSL_ERROR_SYSCALL the socket call's
// errno (cleared before the OpenSSL call, so 0 when the peer only closed), else 0.
int SyscallError(int sslError)
{
    return sslError == SSL_ERROR_SYSCALL ? errno : 0;
}

// OpenSSL's reason for the last failure, or 'fallback' when its queue is empty.
std::string OpenSSLReason(const std::string& fallback)
{
    std::string reason;
    while (unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        if (!reason.empty())
            reason += "; ";
        reason += text;
    }
    return reason.empty() ? fallback : reason;
}

bool IsLiteralAddress(const std::string& host)
{
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// What the user is told about a certificate that did not verify; the finer reasons stay in the
// message.
TKvTLSVerifyFailure VerifyFailure(long result)
{
    switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return tvfUntrustedIssuer;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return tvfExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return tvfNotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return tvfNameMismatch;
    default:
        return tvfOther;
    }
}

[[noreturn]] void RaiseVerifyError(long result, const std::string& host)
{
    ERR_clear_error();
    throw EKvTLSVerifyError(
        kv::Format("TLS handshake failed: certificate verify failed: %s", X509_verify_cert_error_string(result)),
        VerifyFailure(result), host);
}

} // namespace

// ---- Switch ---------------------------------------------------------------------------------------

void TKvSSLIOHandlerSocketBase::SetPassThrough(bool value)
{
    if (value == passThrough_)
        return;
    if (!value) {
        if (Opened() && fd_ >= 0) {
            // Whatever the server sent after its go-ahead and before our handshake cannot be
            // trusted as part of the encrypted session (it could be injected in plain text).
            if (InputBufferSize() > 0)
                throw EKvTLSHandshakeError("TLS handshake refused: plain data arrived before the handshake.");
            StartTLS();
        }
        passThrough_ = false;
        return;
    }
    if (TLSActive())
        throw EKvTLSHandshakeError("A TLS session cannot return to plain text.");
    passThrough_ = true;
}

void TKvSSLIOHandlerSocketBase::AfterConnect()
{
    if (!passThrough_)
        StartTLS();
}

void TKvSSLIOHandlerSocketBase::BeforeClose()
{
    if (TLSActive())
        EndTLS();
}

// ---- OpenSSL --------------------------------------------------------------------------------------

struct TKvSSLIOHandlerSocketOpenSSL::Context {
    SSL_CTX* ctx = nullptr;
    // The ExtraCAFile the store was read with.
    std::string extraCAFile;
    ~Context()
    {
        if (ctx)
            SSL_CTX_free(ctx);
    }
};

// A session holds its own reference to the context it was made from (SSL_new), so the kept
// context may be dropped or replaced while a session runs.
struct TKvSSLIOHandlerSocketOpenSSL::State {
    SSL* ssl = nullptr;
    ~State()
    {
        if (ssl)
            SSL_free(ssl);
    }
};

TKvSSLIOHandlerSocketOpenSSL::TKvSSLIOHandlerSocketOpenSSL(TComponent* owner) : TKvSSLIOHandlerSocketBase(owner) {}

TKvSSLIOHandlerSocketOpenSSL::~TKvSSLIOHandlerSocketOpenSSL()
{
    tls_.reset();
    context_.reset();
}

void TKvSSLIOHandlerSocketOpenSSL::ResetTLSContext()
{
    context_.reset();
}

SSL_CTX* TKvSSLIOHandlerSocketOpenSSL::TLSContext()
{
    // Reading the system's trust store (some 150 certificates) costs tens of milliseconds: that
    // is done once, not at every recipient's handshake.
    if (context_ && context_->extraCAFile == ExtraCAFile)
        return context_->ctx;
    context_.reset();
    auto made = std::make_unique<Context>();
    made->extraCAFile = ExtraCAFile;
    made->ctx = SSL_CTX_new(TLS_client_method());
    if (!made->ctx)
        throw EKvTLSHandshakeError("TLS handshake failed: " + OpenSSLReason("cannot create a TLS context"));
    SSL_CTX_set_min_proto_version(made->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(made->ctx, SSL_VERIFY_PEER, nullptr);
    // No session is kept for resumption: a resumed session skips the certificate check, and
    // every connection's peer is verified as the first one was.
    SSL_CTX_set_session_cache_mode(made->ctx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_set_default_verify_paths(made->ctx) != 1)
        throw EKvTLSHandshakeError("TLS handshake failed: " + OpenSSLReason("cannot load the system trust store"));
    if (!ExtraCAFile.empty() && SSL_CTX_load_verify_locations(made->ctx, ExtraCAFile.c_str(), nullptr) != 1)
        throw EKvTLSHandshakeError(
            kv::Format("TLS handshake failed: cannot load %s: %s", ExtraCAFile, OpenSSLReason("unreadable file")));
    context_ = std::move(made);
    return context_->ctx;
}

bool TKvSSLIOHandlerSocketOpenSSL::TLSActive() const
{
    return tls_ && tls_->ssl;
}

void TKvSSLIOHandlerSocketOpenSSL::StartTLS()
{
    // The whole handshake is bounded like a reply: a server that takes the connection and never
    // answers the greeting of TLS must not hold the session. The bound counts from here, so the
    // loading of the trust store, when this handshake makes the context, is inside it too.
    const int bound = ReadTimeout() > 0      ? ReadTimeout()
                      : ConnectTimeout() > 0 ? ConnectTimeout()
                                             : KvTLSHandshakeTimeoutFallback;
    const TKvDeadline deadline = TKvDeadline::After(bound);
    ERR_clear_error();
    SSL_CTX* ctx = TLSContext();
    auto state = std::make_unique<State>();
    state->ssl = SSL_new(ctx);
    if (!state->ssl)
        throw EKvTLSHandshakeError("TLS handshake failed: " + OpenSSLReason("cannot create a TLS session"));
    std::string name = VerifyHostName.empty() ? Host() : VerifyHostName;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (name.empty())
        throw EKvTLSHandshakeError("TLS handshake failed: no host name to verify the certificate against.");
    X509_VERIFY_PARAM* param = SSL_get0_param(state->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool nameSet;
    if (IsLiteralAddress(name)) {
        nameSet = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    } else {
        nameSet = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
                  SSL_set_tlsext_host_name(state->ssl, name.c_str()) == 1;
    }
    if (!nameSet)
        throw EKvTLSHandshakeError("TLS handshake failed: " + OpenSSLReason("cannot set the host name to verify"));

    BIO* bio = BIO_new(SocketMethod());
    if (!bio)
        throw EKvTLSHandshakeError("TLS handshake failed: " + OpenSSLReason("cannot create a BIO"));
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd_)));
    SSL_set_bio(state->ssl, bio, bio);
    SSL_set_connect_state(state->ssl);

    for (;;) {
        errno = 0;
        int r = SSL_connect(state->ssl);
        if (r == 1)
            break;
        int err = SSL_get_error(state->ssl, r);
        const int sysErr = SyscallError(err);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!WaitSocket(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                throw EKvTLSHandshakeError("TLS handshake failed: timed out.", ETIMEDOUT);
            continue;
        }
        long verify = SSL_get_verify_result(state->ssl);
        if (verify != X509_V_OK)
            RaiseVerifyError(verify, name);
        std::string fallback = err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN
                                   ? std::string("the server closed the connection during the handshake")
                                   : kv::Format("error %d", err);
        throw EKvTLSHandshakeError("TLS handshake failed: " + OpenSSLReason(fallback), sysErr);
    }
    // SSL_VERIFY_PEER already fails the handshake on a bad chain or name; checked again so that
    // no path ever ends with an unverified session.
    if (long verify = SSL_get_verify_result(state->ssl); verify != X509_V_OK)
        RaiseVerifyError(verify, name);
    if (!SSL_get0_peer_certificate(state->ssl))
        throw EKvTLSHandshakeError("TLS handshake failed: the server's certificate was not verified.");
    tls_ = std::move(state);
}

void TKvSSLIOHandlerSocketOpenSSL::EndTLS()
{
    if (tls_ && tls_->ssl && fd_ >= 0) {
        // One non-blocking close_notify; the socket is closed right after, so no answer is awaited.
        ERR_clear_error();
        SSL_shutdown(tls_->ssl);
    }
    tls_.reset();
    ERR_clear_error();
}

int64_t TKvSSLIOHandlerSocketOpenSSL::TransportRecv(char* buffer, size_t size, short& wantEvents)
{
    if (!TLSActive())
        return TKvSSLIOHandlerSocketBase::TransportRecv(buffer, size, wantEvents);
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    if (SSL_read_ex(tls_->ssl, buffer, size, &got) == 1)
        return int64_t(got);
    int err = SSL_get_error(tls_->ssl, 0);
    const int sysErr = SyscallError(err);
    switch (err) {
    case SSL_ERROR_WANT_READ:
        wantEvents = POLLIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        wantEvents = POLLOUT;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0)
            return 0; // the peer closed without close_notify
        [[fallthrough]];
    default:
        throw EKvSocketError("TLS read failed: " + OpenSSLReason(kv::Format("error %d", err)), sysErr);
    }
}

int64_t TKvSSLIOHandlerSocketOpenSSL::TransportSend(const char* data, size_t size, short& wantEvents)
{
    if (!TLSActive())
        return TKvSSLIOHandlerSocketBase::TransportSend(data, size, wantEvents);
    // One record's payload at a time: what the peer has received is known per send, so a send
    // of a whole buffer would tell nothing until the buffer's last record had left. The records
    // are the same, as a TLS record holds this much at most.
    size = std::min<size_t>(size, SSL3_RT_MAX_PLAIN_LENGTH);
    ERR_clear_error();
    errno = 0;
    size_t sent = 0;
    if (SSL_write_ex(tls_->ssl, data, size, &sent) == 1)
        return int64_t(sent);
    int err = SSL_get_error(tls_->ssl, 0);
    const int sysErr = SyscallError(err);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        wantEvents = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return -1;
    }
    throw EKvSocketError("TLS write failed: " + OpenSSLReason(kv::Format("error %d", err)), sysErr);
}

uint64_t TKvSSLIOHandlerSocketOpenSSL::WireBytesSent()
{
    const uint64_t plain = TKvSSLIOHandlerSocketBase::WireBytesSent();
    return TLSActive() ? plain + BIO_number_written(SSL_get_wbio(tls_->ssl)) : plain;
}

bool TKvSSLIOHandlerSocketOpenSSL::SourceHasPending()
{
    return TLSActive() && SSL_pending(tls_->ssl) > 0;
}

std::string TKvSSLIOHandlerSocketOpenSSL::TLSVersion() const
{
    return TLSActive() ? SSL_get_version(tls_->ssl) : std::string();
}

std::string TKvSSLIOHandlerSocketOpenSSL::TLSCipher() const
{
    return TLSActive() ? SSL_get_cipher_name(tls_->ssl) : std::string();
}
