#include "KvTCPClient.h"

void TKvTCPClientCustom::InitializeComponent()
{
    TKvTCPConnection::InitializeComponent();
    SetReadTimeout(-1);
}

void TKvTCPClientCustom::SetBoundIP(const std::string& ip)
{
    boundIP_ = ip;
    if (auto* s = SocketHandler())
        s->BoundIP = ip;
}

void TKvTCPClientCustom::SetBoundPort(int port)
{
    boundPort_ = port;
    if (auto* s = SocketHandler())
        s->BoundPort = port;
}

void TKvTCPClientCustom::SetBoundPortRange(int lower, int upper)
{
    boundPortMin_ = lower;
    boundPortMax_ = upper;
    if (auto* s = SocketHandler()) {
        s->BoundPortMin = lower;
        s->BoundPortMax = upper;
    }
}

void TKvTCPClientCustom::SetOnBeforeBind(TNotifyEvent e)
{
    onBeforeBind_ = std::move(e);
    if (auto* s = SocketHandler())
        s->OnBeforeBind = onBeforeBind_;
}

void TKvTCPClientCustom::SetOnAfterBind(TNotifyEvent e)
{
    onAfterBind_ = std::move(e);
    if (auto* s = SocketHandler())
        s->OnAfterBind = onAfterBind_;
}

void TKvTCPClientCustom::SetConnectTimeout(int ms)
{
    connectTimeout_ = ms;
    if (auto* h = IOHandler())
        h->SetConnectTimeout(ms);
}

int TKvTCPClientCustom::ReadTimeout() const
{
    if (auto* h = IOHandler())
        return h->ReadTimeout();
    return readTimeout_;
}

void TKvTCPClientCustom::SetReadTimeout(int ms)
{
    readTimeout_ = ms;
    if (auto* h = IOHandler())
        h->SetReadTimeout(ms);
}

void TKvTCPClientCustom::SetHost(const std::string& host)
{
    host_ = host;
    if (auto* h = IOHandler())
        h->SetHost(host);
}

void TKvTCPClientCustom::SetPort(int port)
{
    port_ = port;
    if (auto* h = IOHandler())
        h->SetPort(port);
}

void TKvTCPClientCustom::SetIPVersion(TKvIPVersion version)
{
    ipVersion_ = version;
    if (auto* s = SocketHandler())
        s->IPVersion = version;
}

void TKvTCPClientCustom::CopySettingsTo(TKvIOHandler* handler)
{
    handler->SetPort(port_);
    handler->SetHost(host_);
    handler->SetConnectTimeout(connectTimeout_);
    handler->SetReadTimeout(readTimeout_);
}

void TKvTCPClientCustom::CopySocketSettingsTo(TKvIOHandlerSocket* s)
{
    s->BoundIP = boundIP_;
    s->BoundPort = boundPort_;
    s->BoundPortMin = boundPortMin_;
    s->BoundPortMax = boundPortMax_;
    s->IPVersion = ipVersion_;
    s->OnBeforeBind = onBeforeBind_;
    s->OnAfterBind = onAfterBind_;
}

void TKvTCPClientCustom::SetIOHandler(TKvIOHandler* handler)
{
    TKvTCPConnection::SetIOHandler(handler);
    if (TKvIOHandler* h = IOHandler()) {
        CopySettingsTo(h);
        if (auto* s = SocketHandler())
            CopySocketSettingsTo(s);
    }
}

TKvIOHandler* TKvTCPClientCustom::CreateDefaultIOHandler()
{
    return TKvIOHandler::NewDefaultHandler(this);
}

void TKvTCPClientCustom::OpenConnection()
{
    if (IsConnected())
        throw EKvAlreadyConnected();
    if (host_.empty())
        throw EKvHostRequired();
    if (port_ == 0)
        throw EKvPortRequired();
    if (!IOHandler()) {
        TKvIOHandler* h = CreateDefaultIOHandler();
        SetIOHandler(h);
        h->OnStatus = OnStatus;
        SetOwnsIOHandler(true);
    }
    ClearFarewellForgone();
    try {
        TKvIOHandler* h = IOHandler();
        RequireIOHandler();
        if (!destination_.empty())
            h->SetDestination(destination_);
        CopySettingsTo(h);
        if (auto* s = SocketHandler())
            CopySocketSettingsTo(s);
        h->OpenChannel();
        if (TKvConnectionIntercept* intercept = h->Intercept())
            intercept->Connect(this);
        NotifyStatus(hsConnected, {host_});
        NotifyConnected();
    } catch (...) {
        if (TKvIOHandler* h = IOHandler())
            h->CloseChannel();
        if (OwnsIOHandler())
            SetIOHandler(nullptr);
        throw;
    }
}

void TKvTCPClientCustom::NotifyConnected()
{
    if (OnConnected)
        OnConnected(this);
}

std::string TKvTCPClientCustom::ConnectAndReadAll()
{
    OpenConnection();
    std::string all;
    try {
        all = IOHandler() ? IOHandler()->ReadAll() : std::string();
    } catch (...) {
        // The read's error is the one the caller needs; a failing farewell must not hide it.
        try {
            DropConnection();
        } catch (...) {
        }
        throw;
    }
    DropConnection();
    return all;
}
