#include "KvTCPConnection.h"

#include "KvReplyRFC.h"
#include "KvSysUtils.h"

#include <algorithm>
#include <exception>

TKvTCPConnection::TKvTCPConnection(TComponent* owner) : TKvComponent(owner) {}

TKvTCPConnection::~TKvTCPConnection()
{
    if (ioHandler_) {
        ioHandler_->CloseChannel();
        // Only this class's setter can run now; it frees an owned handler.
        TKvTCPConnection::SetIOHandler(nullptr);
    }
}

void TKvTCPConnection::InitializeComponent()
{
    TKvComponent::InitializeComponent();
    TKvReplyClass make = ReplyClass();
    welcomeReply_ = make(nullptr, nullptr);
    lastReply_ = make(nullptr, nullptr);
}

TKvReplyClass TKvTCPConnection::ReplyClass() const
{
    return &TKvReplyRFC::CreateWithTexts;
}

void TKvTCPConnection::SetIOHandler(TKvIOHandler* handler)
{
    if (handler == ioHandler_)
        return;
    if (ownsIOHandler_ && ioHandler_) {
        TKvIOHandler* old = ioHandler_;
        // Its free notification clears ioHandler_; freeing it through its owner keeps the
        // owner tree right when that owner is not this connection.
        if (TComponent* owner = old->Owner())
            owner->FreeComponent(old);
        else
            delete old;
        ioHandler_ = nullptr;
        socketHandler_ = nullptr;
    }
    ownsIOHandler_ = false;
    if (ioHandler_) {
        ioHandler_->SetWorkRelay(nullptr);
        ioHandler_->RemoveFreeNotification(this);
    }
    if (handler) {
        handler->SetWorkRelay(this);
        handler->FreeNotification(this);
    }
    socketHandler_ = dynamic_cast<TKvIOHandlerSocket*>(handler);
    ioHandler_ = handler;
}

void TKvTCPConnection::Notification(TComponent* component, TOperation operation)
{
    TKvComponent::Notification(component, operation);
    if (operation == opRemove && component && component == ioHandler_) {
        ioHandler_ = nullptr;
        socketHandler_ = nullptr;
    }
}

bool TKvTCPConnection::IsConnected()
{
    return ioHandler_ && ioHandler_->IsConnected();
}

void TKvTCPConnection::RequireIOHandler() const
{
    if (!ioHandler_)
        throw EKvNotConnected();
}

int16_t TKvTCPConnection::SendCommand(const std::string& command, const TKvReplyCodes& allowed)
{
    RequireIOHandler();
    std::string line = command;
    PrepareCommand(line);
    ioHandler_->WriteLine(line);
    return ReadReply(allowed);
}

int16_t TKvTCPConnection::SendCommand(const std::string& command, int16_t code)
{
    return code == -1 ? SendCommand(command, TKvReplyCodes{}) : SendCommand(command, TKvReplyCodes{code});
}

int16_t TKvTCPConnection::ReadReply(const TKvReplyCodes& allowed)
{
    ReadReplyLines();
    // The reply grammar keeps codes between 0 and 999.
    return CheckReplyCode(int16_t(lastReply_->CodeNumber()), allowed);
}

int16_t TKvTCPConnection::ReadReply(int16_t code)
{
    return ReadReply(TKvReplyCodes{code});
}

std::string TKvTCPConnection::ReadReply(const std::string& allowedCode)
{
    ReadReplyLines();
    return CheckReplyCode(lastReply_->Code(), allowedCode);
}

void TKvTCPConnection::ReadReplyLines()
{
    RequireIOHandler();
    TKvIOHandler& handler = *ioHandler_;
    TStringList lines;
    try {
        // The server answers what it has received: on a slow line the end of a long letter may
        // still be on its way when its last byte has left here. The time-out is the server's to
        // answer in, so it starts once the server has what was sent; a reply wait that began
        // earlier would give up on a letter the server then takes, and a user who sends it again
        // mails it twice (RFC 5321 section 4.5.3.2).
        handler.AwaitDelivery();
        // The whole reply, with the empty lines before it, is due within one read time-out: a
        // peer that sends one line now and then must not keep the session alive for ever.
        const TKvDeadline deadline = TKvDeadline::After(handler.ReadTimeout());
        int skipped = 0;
        for (;;) {
            std::string first = kv::Trim(handler.ReadLine(deadline));
            if (!first.empty()) {
                lines.Add(std::move(first));
                break;
            }
            if (++skipped >= MaxReplyLines)
                throw EKvReplyLinesExceeded();
        }
        while (!lastReply_->IsLastLine(lines[lines.Count() - 1])) {
            if (lines.Count() >= MaxReplyLines)
                throw EKvReplyLinesExceeded();
            lines.Add(handler.ReadLine(deadline));
        }
    } catch (const EKvReadTimeout&) {
        // A peer that let the time-out pass is not asked again: the farewell would only wait
        // as long once more.
        farewellForgone_ = true;
        throw;
    } catch (const EKvWriteTimeout&) {
        // Nor one that stopped taking in what was sent: the farewell would wait behind it.
        farewellForgone_ = true;
        throw;
    }
    lastReply_->ParseReplyLines(lines);
}

int16_t TKvTCPConnection::CheckReplyCode(int16_t code, const TKvReplyCodes& allowed)
{
    if (allowed.empty())
        return code;
    for (int16_t a : allowed)
        if (a == code)
            return code;
    RaiseLastReplyError();
    throw EKvAssertionFailed("reply error not raised");
}

std::string TKvTCPConnection::CheckReplyCode(const std::string& code, const std::string& allowedCode)
{
    if (allowedCode.empty() || kv::AnsiSameText(code, allowedCode))
        return code;
    RaiseLastReplyError();
    throw EKvAssertionFailed("reply error not raised");
}

void TKvTCPConnection::RaiseLastReplyError()
{
    lastReply_->ThrowReplyError();
}

void TKvTCPConnection::RaiseLastReplyError(const TKvRaiseWithMessage& raise)
{
    raise(lastReply_->Text().Text());
    // A raiser that does not throw still must not let the refused reply pass.
    throw EKvException(lastReply_->Text().Text());
}

void TKvTCPConnection::CheckGracefulClose(bool raiseIfClosed)
{
    if (ioHandler_)
        ioHandler_->CheckPeerClosed(raiseIfClosed, false);
    else if (raiseIfClosed)
        throw EKvException("Not Connected");
}

void TKvTCPConnection::DropConnection(bool notifyPeer)
{
    std::exception_ptr farewellError;
    try {
        if (notifyPeer && !farewellForgone_ && IsConnected())
            SendFarewell();
    } catch (...) {
        farewellError = std::current_exception();
    }
    if (ioHandler_ && ioHandler_->Opened()) {
        NotifyStatus(hsDisconnecting);
        // A status handler may have let the handler go; close what is still attached.
        if (ioHandler_)
            ioHandler_->CloseChannel();
        NotifyDisconnected();
        NotifyStatus(hsDisconnected);
    }
    if (farewellError)
        std::rethrow_exception(farewellError);
}

void TKvTCPConnection::NotifyDisconnected()
{
    if (OnDisconnected)
        OnDisconnected(this);
}
