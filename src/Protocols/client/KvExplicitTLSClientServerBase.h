// The switch from a plain connection to TLS after the server accepted STARTTLS (its 220 reply,
// RFC 3207 section 4), the TLS mode of a protocol client with its plain and implicit-TLS ports,
// and the capabilities the server announced. TLS itself is the SSL IO handler's business; this
// class only drives it.
#pragma once

#include "KvSSLIOHandler.h"
#include "KvTCPClient.h"

#include <exception>
#include <functional>

enum TKvUseTLS {
    utNoTLSSupport,   // plain; no STARTTLS
    utUseImplicitTLS, // TLS from the first byte, on the implicit-TLS port
    utUseRequireTLS,  // plain connect, then STARTTLS; every TLS failure is an error
    utUseExplicitTLS, // plain connect, then STARTTLS when offered; the events decide on failures
};

// VContinue true goes on without TLS; false ends with an error.
using TKvOnTLSNegotiationFailure = std::function<void(TObject* Asender, bool& VContinue)>;

KV_DECLARE_EXCEPTION(EKvTLSClientException, EKvException, "");
KV_DECLARE_EXCEPTION(EKvTLSClientSSLIOHandlerRequred, EKvTLSClientException,
                     "SSL IOHandler is required for this setting");
KV_DECLARE_EXCEPTION(EKvTLSClientCanNotSetWhileConnected, EKvTLSClientException,
                     "This value can not be set while the client is connected.");
// The server does not offer STARTTLS, or (StartTLSRefused) it offered it and then refused it.
class EKvTLSClientTLSNotAvailable : public EKvTLSClientException {
public:
    explicit EKvTLSClientTLSNotAvailable(std::string message = "SSL is not available on this server.",
                                         bool startTLSRefused = false)
        : EKvTLSClientException(std::move(message)), StartTLSRefused(startTLSRefused)
    {
    }
    bool StartTLSRefused;
};
KV_DECLARE_EXCEPTION(EKvTLSClientTLSHandShakeFailed, EKvTLSClientException, "SSL is not available on this server.");

class TKvExplicitTLSClient : public TKvTCPClientCustom {
public:
    KV_CLASS_NAME(TKvExplicitTLSClient)
    using TKvTCPClientCustom::TKvTCPClientCustom;

    // The texts of EKvTLSClientTLSNotAvailable: STARTTLS not offered, STARTTLS refused.
    static constexpr const char* TextTLSNotOffered = "SSL is not available on this server.";
    static constexpr const char* TextStartTLSRefused = "Start SSL negotiation command failed.";

    // The protocol's plain port and its port for TLS from the first byte.
    int RegularPort = 0;
    int ImplicitTLSPort = 0;

    TKvUseTLS UseTLS() const { return useTLS_; }
    // Raises EKvTLSClientCanNotSetWhileConnected while connected (also for the current value),
    // EKvTLSClientSSLIOHandlerRequred for a TLS mode without an SSL IO handler; moves Port
    // between RegularPort and ImplicitTLSPort.
    virtual void SetUseTLS(TKvUseTLS value);

    TKvOnTLSNegotiationFailure OnTLSNotAvailable;     // VContinue preset true
    TKvOnTLSNegotiationFailure OnStartTLSRefused;     // VContinue preset false
    TKvOnTLSNegotiationFailure OnTLSActivationFailed; // VContinue preset false

    // The server's capability lines, without the first line of its EHLO reply; filled by the
    // protocol client's greeting. Lookups ignore case.
    TStringList& ServerCapabilities() { return serverCapabilities_; }
    const TStringList& ServerCapabilities() const { return serverCapabilities_; }

    // A plain handler makes a TLS mode fall back to utNoTLSSupport.
    void SetIOHandler(TKvIOHandler* handler) override;
    // Sets PassThrough from UseTLS, then connects. A TLS mode whose SSL IO handler has gone
    // raises EKvTLSClientSSLIOHandlerRequred instead of connecting in plain text.
    void OpenConnection() override;

    // Whether the server offers STARTTLS; the protocol client answers from its capabilities.
    virtual bool ServerOffersTLS() { return false; }
    // Raises EKvTLSClientSSLIOHandlerRequred when IOHandler is not an SSL IO handler.
    virtual void CheckTLSPossible();
    // Runs the TLS handshake on the open plain channel; a failure goes to
    // HandleTLSActivationFailed with the handler's error.
    virtual void SwitchToTLS();

    // Loading from a stored form: between BeginLoading and Loaded the UseTLS setter only stores.
    void BeginLoading() { loading_ = true; }
    bool Loading() const { return loading_; }
    virtual void Loaded();

    // Per failure, an error (utUseRequireTLS, or an event that says stop) or the event's leave to
    // go on unencrypted. The connection is dropped, with farewell, before an error is raised.
    void HandleTLSNotAvailable();
    void HandleStartTLSRefused();
    // The error raised is the handler's EKvTLSVerifyError unchanged when the certificate did not
    // verify, else EKvTLSClientTLSHandShakeFailed with the cause's text (without a cause, or one
    // without text: "SSL is not available on this server."). No farewell is sent after it.
    void HandleTLSActivationFailed(const std::exception_ptr& cause = nullptr);

protected:
    void InitializeComponent() override;
    TKvSSLIOHandlerSocketBase* SSLHandler() const;
    // Stores a mode without the setter's checks and port swap (the SMTP client's EHLO switch
    // drops a STARTTLS mode this way, also while connected).
    void StoreUseTLS(TKvUseTLS value) { useTLS_ = value; }

    bool FireTLSNotAvailable();
    bool FireStartTLSRefused();
    bool FireTLSActivationFailed();
    [[noreturn]] void DoOnTLSNotAvailableError(bool startTLSRefused);
    [[noreturn]] void DoOnTLSHandShakeFailed(const std::exception_ptr& cause);

private:
    void DropIfConnected();

    TKvUseTLS useTLS_ = utNoTLSSupport;
    bool loading_ = false;
    TStringList serverCapabilities_;
};
