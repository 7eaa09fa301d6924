// The TLS-capable socket handler. While PassThrough is true it is a plain socket; switching it
// off on an open channel runs the TLS client handshake there (STARTTLS), and a channel opened
// with PassThrough off does the handshake right after the connect (TLS from the first byte).
// The peer's certificate chain is always verified against the system's trust store, and its
// name against Host: there is no setting that skips either check.
#pragma once

#include "KvIOHandler.h"

#include <memory>
#include <string>

struct ssl_ctx_st;

// The bound of a TLS handshake (milliseconds) when the handler has neither a read nor a connect
// time-out: the handshake is otherwise bounded by ReadTimeout, or else by ConnectTimeout.
constexpr int KvTLSHandshakeTimeoutFallback = 60000;

class TKvSSLIOHandlerSocketBase : public TKvIOHandlerStack {
public:
    KV_CLASS_NAME(TKvSSLIOHandlerSocketBase)
    using TKvIOHandlerStack::TKvIOHandlerStack;

    bool PassThrough() const { return passThrough_; }
    // False on an open channel runs the handshake and raises EKvTLSHandshakeError on failure,
    // EKvTLSVerifyError when the peer's certificate or name did not verify (the channel stays
    // open and plain then; the caller decides whether to drop it). The handshake ends within
    // ReadTimeout (else ConnectTimeout, else KvTLSHandshakeTimeoutFallback). Bytes
    // received in plain mode and not yet read make the switch fail: they cannot be TLS data.
    // True on a channel that runs TLS is refused with EKvTLSHandshakeError: the plain socket
    // cannot be recovered from a TLS session.
    virtual void SetPassThrough(bool value);

protected:
    // Runs the client handshake on the connected socket; raises EKvTLSHandshakeError (a
    // certificate that did not verify: EKvTLSVerifyError).
    virtual void StartTLS() = 0;
    // Ends the TLS session without closing the socket.
    virtual void EndTLS() = 0;
    virtual bool TLSActive() const = 0;
    void AfterConnect() override;
    void BeforeClose() override;

private:
    bool passThrough_ = true;
};

// OpenSSL behind the TLS handler.
class TKvSSLIOHandlerSocketOpenSSL : public TKvSSLIOHandlerSocketBase {
public:
    KV_CLASS_NAME(TKvSSLIOHandlerSocketOpenSSL)
    explicit TKvSSLIOHandlerSocketOpenSSL(TComponent* owner = nullptr);
    ~TKvSSLIOHandlerSocketOpenSSL() override;

    // A PEM file of certificates trusted in addition to the system's (a private CA, the tests').
    std::string ExtraCAFile;
    // The TLS context (the protocol settings and the trust store read from the system and from
    // ExtraCAFile) is made at the first handshake and kept for the later ones; a changed
    // ExtraCAFile makes a new one. This drops it: the next handshake reads the trust store
    // again. Each handshake still verifies the peer in full (sessions are never resumed).
    void ResetTLSContext();
    // The name the certificate must carry; empty: Host. A literal address is checked against the
    // certificate's IP entries.
    std::string VerifyHostName;
    // After a handshake: the negotiated protocol ("TLSv1.3") and cipher.
    std::string TLSVersion() const;
    std::string TLSCipher() const;

protected:
    void StartTLS() override;
    void EndTLS() override;
    bool TLSActive() const override;
    int64_t TransportRecv(char* buffer, size_t size, short& wantEvents) override;
    int64_t TransportSend(const char* data, size_t size, short& wantEvents) override;
    bool SourceHasPending() override;
    // The plain bytes sent before the switch and every TLS record since.
    uint64_t WireBytesSent() override;

private:
    struct Context;
    struct State;
    // The kept context, made first when there is none or ExtraCAFile changed.
    ssl_ctx_st* TLSContext();
    std::unique_ptr<Context> context_;
    std::unique_ptr<State> tls_;
};
