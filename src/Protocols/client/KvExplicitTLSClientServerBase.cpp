#include "client/KvExplicitTLSClientServerBase.h"

#include <exception>

void TKvExplicitTLSClient::InitializeComponent()
{
    TKvTCPClientCustom::InitializeComponent();
    serverCapabilities_.Clear();
    SetUseTLS(utNoTLSSupport);
}

TKvSSLIOHandlerSocketBase* TKvExplicitTLSClient::SSLHandler() const
{
    return dynamic_cast<TKvSSLIOHandlerSocketBase*>(IOHandler());
}

void TKvExplicitTLSClient::SetUseTLS(TKvUseTLS value)
{
    if (IsConnected())
        throw EKvTLSClientCanNotSetWhileConnected();
    if (loading_) {
        useTLS_ = value;
        return;
    }
    if (value != utNoTLSSupport)
        CheckTLSPossible();
    if (value != useTLS_) {
        if (value == utUseImplicitTLS) {
            if (Port() == RegularPort)
                SetPort(ImplicitTLSPort);
        } else if (Port() == ImplicitTLSPort) {
            SetPort(RegularPort);
        }
        useTLS_ = value;
    }
}

void TKvExplicitTLSClient::CheckTLSPossible()
{
    if (!SSLHandler())
        throw EKvTLSClientSSLIOHandlerRequred();
}

void TKvExplicitTLSClient::Loaded()
{
    loading_ = false;
    if (!SSLHandler())
        SetUseTLS(utNoTLSSupport);
}

void TKvExplicitTLSClient::SetIOHandler(TKvIOHandler* handler)
{
    TKvTCPClientCustom::SetIOHandler(handler);
    if (!SSLHandler() && useTLS_ != utNoTLSSupport)
        SetUseTLS(utNoTLSSupport);
}

void TKvExplicitTLSClient::OpenConnection()
{
    TKvSSLIOHandlerSocketBase* ssl = SSLHandler();
    // The SSL handler can be freed elsewhere without UseTLS learning of it; a client asked for
    // TLS must not quietly connect in plain text with the default handler instead.
    if (useTLS_ != utNoTLSSupport && !ssl && !IsConnected())
        throw EKvTLSClientSSLIOHandlerRequred();
    if (ssl && !IsConnected())
        ssl->SetPassThrough(useTLS_ != utUseImplicitTLS);
    TKvTCPClientCustom::OpenConnection();
}

void TKvExplicitTLSClient::SwitchToTLS()
{
    TKvSSLIOHandlerSocketBase* ssl = SSLHandler();
    if (!ssl)
        return;
    std::exception_ptr failure;
    try {
        ssl->SetPassThrough(false);
    } catch (const EKvException&) {
        failure = std::current_exception();
    }
    if (failure)
        HandleTLSActivationFailed(failure);
}

void TKvExplicitTLSClient::DropIfConnected()
{
    // The TLS error is the one the caller has to see; a farewell that fails on the way out must
    // not replace it.
    try {
        if (IsConnected())
            DropConnection(true);
    } catch (const EKvException&) {
    }
}

void TKvExplicitTLSClient::DoOnTLSNotAvailableError(bool startTLSRefused)
{
    DropIfConnected();
    throw EKvTLSClientTLSNotAvailable(startTLSRefused ? TextStartTLSRefused : TextTLSNotOffered, startTLSRefused);
}

void TKvExplicitTLSClient::DoOnTLSHandShakeFailed(const std::exception_ptr& cause)
{
    // After a failed handshake the channel carries neither plain SMTP nor TLS: a QUIT would
    // only wait for a reply that cannot come.
    ForgoFarewell();
    DropIfConnected();
    if (!cause)
        throw EKvTLSClientTLSHandShakeFailed();
    // Why the switch failed is what the user has to learn: a certificate that did not verify
    // reaches the caller as it is; any other failure keeps this error's class with its reason.
    try {
        std::rethrow_exception(cause);
    } catch (const EKvTLSVerifyError&) {
        throw;
    } catch (const EKvException& e) {
        if (e.Message().empty())
            throw EKvTLSClientTLSHandShakeFailed();
        throw EKvTLSClientTLSHandShakeFailed(e.Message());
    }
}

bool TKvExplicitTLSClient::FireTLSNotAvailable()
{
    bool goOn = true;
    if (OnTLSNotAvailable)
        OnTLSNotAvailable(this, goOn);
    return goOn;
}

bool TKvExplicitTLSClient::FireStartTLSRefused()
{
    bool goOn = false;
    if (OnStartTLSRefused)
        OnStartTLSRefused(this, goOn);
    return goOn;
}

bool TKvExplicitTLSClient::FireTLSActivationFailed()
{
    bool goOn = false;
    if (OnTLSActivationFailed)
        OnTLSActivationFailed(this, goOn);
    return goOn;
}

void TKvExplicitTLSClient::HandleTLSNotAvailable()
{
    if (useTLS_ == utUseRequireTLS || !FireTLSNotAvailable())
        DoOnTLSNotAvailableError(false);
}

void TKvExplicitTLSClient::HandleStartTLSRefused()
{
    if (useTLS_ == utUseRequireTLS || !FireStartTLSRefused())
        DoOnTLSNotAvailableError(true);
}

void TKvExplicitTLSClient::HandleTLSActivationFailed(const std::exception_ptr& cause)
{
    if (useTLS_ == utUseRequireTLS || !FireTLSActivationFailed())
        DoOnTLSHandShakeFailed(cause);
}
