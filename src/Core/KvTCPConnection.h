// The command connection of line-oriented protocols: write a command line, read the reply's
// lines into LastReply, check its code against the codes the caller allows, and close with a
// farewell and status events. The line channel itself is the attached IO handler.
#pragma once

#include "KvComponent.h"
#include "KvIOHandler.h"
#include "KvReply.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

KV_DECLARE_EXCEPTION(EKvNotConnected, EKvException, "Not connected.");
KV_DECLARE_EXCEPTION(EKvAlreadyConnected, EKvException, "Already connected.");
KV_DECLARE_EXCEPTION(EKvHostRequired, EKvException, "");
KV_DECLARE_EXCEPTION(EKvPortRequired, EKvException, "");
// A reply that announces more lines without end. The default read time-out sets no limit, so
// this bound is what keeps a hostile peer from filling memory one "250-" line at a time.
KV_DECLARE_EXCEPTION(EKvReplyLinesExceeded, EKvException, "Max reply lines exceeded.");

// Reply codes the caller accepts; an empty list accepts every code.
using TKvReplyCodes = std::vector<int16_t>;
// Raises an error of the caller's class with the given message ("the error class" of
// RaiseLastReplyError).
using TKvRaiseWithMessage = std::function<void(const std::string& message)>;

// The one-code forms of SendCommand and ReadReply and DropConnection() call the virtual forms;
// a descendant that overrides one of those brings the other forms back with a using-declaration
// (C++ hides overloads of a name that a class redeclares).
class TKvTCPConnection : public TKvComponent {
public:
    KV_CLASS_NAME(TKvTCPConnection)
    explicit TKvTCPConnection(TComponent* owner = nullptr);
    ~TKvTCPConnection() override;

    // Lines of one reply at most; see EKvReplyLinesExceeded.
    static constexpr int MaxReplyLines = 1000;

    TKvIOHandler* IOHandler() const { return ioHandler_; }
    // Attaches a handler (none detaches). An owned previous handler is freed; the new one relays
    // its work events to this connection and tells it when it is destroyed.
    virtual void SetIOHandler(TKvIOHandler* handler);
    // The attached handler when it is a socket handler, else none.
    TKvIOHandlerSocket* SocketHandler() const { return socketHandler_; }
    bool OwnsIOHandler() const { return ownsIOHandler_; }
    TKvReply* LastReply() const { return lastReply_.get(); }
    // Created and freed with the connection; nothing fills it.
    TKvReply* WelcomeReply() const { return welcomeReply_.get(); }

    TNotifyEvent OnDisconnected;

    // An IO handler is attached and says it is connected (a socket handler notices the peer's
    // close here and reports "Disconnected." itself).
    virtual bool IsConnected();
    // Raises EKvNotConnected "Not connected." without an IO handler.
    void RequireIOHandler() const;

    // Writes the command line, reads the reply into LastReply and checks its code; returns it.
    // A refused code raises the reply's error while LastReply keeps the reply.
    virtual int16_t SendCommand(const std::string& command, const TKvReplyCodes& allowed);
    // -1 allows every code; any other value allows that code alone.
    int16_t SendCommand(const std::string& command, int16_t code = -1);

    virtual int16_t ReadReply(const TKvReplyCodes& allowed);
    // That code alone is allowed (-1 is no wildcard here).
    int16_t ReadReply(int16_t code);
    // Compares the code text without regard to case; an empty allowed text allows every code.
    virtual std::string ReadReply(const std::string& allowedCode);
    // Reads the lines of one reply (empty lines before it skipped, the first line trimmed) and
    // has LastReply parse them. A failed read leaves LastReply as it was. The wait for the reply
    // begins once the peer has received what was sent (TKvIOHandler::AwaitDelivery). With a
    // read time-out set on the handler, the whole reply must arrive within it from then
    // (EKvReadTimeout otherwise), and the peer must not go that long taking in nothing before
    // (EKvWriteTimeout); either forgoes the farewell of the next disconnect.
    virtual void ReadReplyLines();

    virtual int16_t CheckReplyCode(int16_t code, const TKvReplyCodes& allowed);
    virtual std::string CheckReplyCode(const std::string& code, const std::string& allowedCode);
    // The reply's own error (EKvReplyRFCError, EKvSMTPReplyError for SMTP replies). Does not
    // return; an override that returns is caught by an assertion.
    virtual void RaiseLastReplyError();
    // An error of the caller's class with the text lines of LastReply, each followed by CR LF.
    virtual void RaiseLastReplyError(const TKvRaiseWithMessage& raise);
    template <class E> [[noreturn]] void RaiseLastReplyErrorOf()
    {
        RaiseLastReplyError([](const std::string& message) { throw E(message); });
        throw EKvAssertionFailed("reply error not raised");
    }

    // Asks the handler whether the peer closed; without a handler and with raiseIfClosed set,
    // raises EKvException "Not Connected".
    virtual void CheckGracefulClose(bool raiseIfClosed);

    // Farewell (when asked, connected and not forgone), then, when the channel is open,
    // "Disconnecting.", the close, OnDisconnected and "Disconnected."; the closing steps run also
    // when the farewell fails, and its error is raised afterwards. The handler stays attached.
    virtual void DropConnection(bool notifyPeer);

    // The peer has ended the conversation (it let a reply time out, or said it is closing the
    // channel): the next disconnect closes without a farewell. A new connect clears it.
    void ForgoFarewell() { farewellForgone_ = true; }
    bool FarewellForgone() const { return farewellForgone_; }
    void DropConnection() { DropConnection(true); }
    void Disconnect() { DropConnection(true); }

protected:
    void InitializeComponent() override;
    void Notification(TComponent* component, TOperation operation) override;

    virtual void NotifyDisconnected();
    // The factory of both reply objects; a descendant's choice applies from construction on.
    virtual TKvReplyClass ReplyClass() const;
    // Hook before a command is written; may change it.
    virtual void PrepareCommand(std::string& command) { (void)command; }
    // Tells the peer goodbye before a disconnect; nothing here.
    virtual void SendFarewell() {}

    void SetOwnsIOHandler(bool owns) { ownsIOHandler_ = owns; }
    void ClearFarewellForgone() { farewellForgone_ = false; }

private:
    std::unique_ptr<TKvReply> welcomeReply_;
    TKvIOHandler* ioHandler_ = nullptr;
    std::unique_ptr<TKvReply> lastReply_;
    bool ownsIOHandler_ = false;
    TKvIOHandlerSocket* socketHandler_ = nullptr;
    bool farewellForgone_ = false;
};
