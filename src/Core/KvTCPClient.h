// The client side of the command connection: the peer's host and port, the time-outs, local
// binding, and the connect, which creates a default IO handler when none is attached.
#pragma once

#include "KvTCPConnection.h"

class TKvTCPClientCustom : public TKvTCPConnection {
public:
    KV_CLASS_NAME(TKvTCPClientCustom)
    using TKvTCPConnection::TKvTCPConnection;

    const std::string& BoundIP() const { return boundIP_; }
    void SetBoundIP(const std::string& ip);
    int BoundPort() const { return boundPort_; }
    void SetBoundPort(int port);
    int BoundPortMin() const { return boundPortMin_; }
    int BoundPortMax() const { return boundPortMax_; }
    void SetBoundPortRange(int lower, int upper);
    const TNotifyEvent& OnBeforeBind() const { return onBeforeBind_; }
    void SetOnBeforeBind(TNotifyEvent e);
    const TNotifyEvent& OnAfterBind() const { return onAfterBind_; }
    void SetOnAfterBind(TNotifyEvent e);

    // Milliseconds; 0: the connect waits without a limit of its own.
    int ConnectTimeout() const { return connectTimeout_; }
    void SetConnectTimeout(int ms);
    // Milliseconds for each wait for data; -1 and 0: no limit. An attached handler's value wins.
    int ReadTimeout() const;
    void SetReadTimeout(int ms);

    const std::string& Host() const { return host_; }
    virtual void SetHost(const std::string& host);
    int Port() const { return port_; }
    virtual void SetPort(int port);
    TKvIPVersion IPVersion() const { return ipVersion_; }
    virtual void SetIPVersion(TKvIPVersion version);

    TNotifyEvent OnConnected;

    // Kept for the protocols that log in.
    std::string Username;
    std::string Password;

    void SetIOHandler(TKvIOHandler* handler) override;

    // Connects to Host and Port; reads nothing from the peer. Raises EKvAlreadyConnected,
    // EKvHostRequired, EKvPortRequired (before any handler is made) or the handler's errors;
    // after a failed open a handler the connection made itself is freed.
    virtual void OpenConnection();
    void Connect() { OpenConnection(); }
    // Connects, returns everything the peer sends until it closes, and disconnects.
    virtual std::string ConnectAndReadAll();

protected:
    void InitializeComponent() override;
    virtual void NotifyConnected();
    // A new default socket handler owned by this connection.
    virtual TKvIOHandler* CreateDefaultIOHandler();

private:
    void CopySettingsTo(TKvIOHandler* handler);
    void CopySocketSettingsTo(TKvIOHandlerSocket* handler);

    std::string boundIP_;
    int boundPort_ = 0;
    int boundPortMax_ = 0;
    int boundPortMin_ = 0;
    int connectTimeout_ = 0;
    std::string destination_;
    std::string host_;
    TKvIPVersion ipVersion_ = Id_IPv4;
    int port_ = 0;
    int readTimeout_ = -1;
    TNotifyEvent onBeforeBind_;
    TNotifyEvent onAfterBind_;
};

// The plain TCP client.
class TKvTCPClient : public TKvTCPClientCustom {
public:
    KV_CLASS_NAME(TKvTCPClient)
    using TKvTCPClientCustom::TKvTCPClientCustom;
};
