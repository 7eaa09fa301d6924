#include "smtp/KvSMTPBase.h"

#include "KvCountingStream.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "headers/KvEMailAddress.h"
#include "message/KvDotStuffingFilter.h"
#include "message/KvMessage.h"

#include <charconv>
#include <cstring>

EKvSMTPMessageTooLarge::EKvSMTPMessageTooLarge(int64_t size, int64_t limit)
    : EKvException("The message (" + std::to_string(size) + " octets) is larger than the server accepts (" +
                   std::to_string(limit) + " octets)."),
      Size(size), Limit(limit)
{
}

namespace {

// Counts what the writer sends and, besides, two things of its lines (a line starts at the first
// byte and after every LF, as for the stuffing filter): those that begin with "." (the writer's
// text arrives dot-stuffed, so each of them carries one dot that the server takes off again), and
// where the first empty line begins, which ends the header block. A Base64 part, which the writer
// only adds to the count, holds neither.
class TKvDataCounter : public TKvCountingStream {
public:
    int64_t Write(const void* buffer, int64_t count) override
    {
        const char* const begin = static_cast<const char*>(buffer);
        const char* const end = begin + std::max<int64_t>(count, 0);
        const int64_t base = Count();
        for (const char* p = begin; p < end;) {
            if (atLineStart_) {
                lineStart_ = base + (p - begin);
                if (*p == '.')
                    ++dotLines_;
            }
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (!lf) {
                atLineStart_ = false;
                break;
            }
            const int64_t at = base + (lf - begin);
            const char before = lf > begin ? lf[-1] : last_;
            if (headerOctets_ < 0 && (at == lineStart_ || (at == lineStart_ + 1 && before == '\r')))
                headerOctets_ = lineStart_;
            atLineStart_ = true;
            p = lf + 1;
        }
        if (end > begin)
            last_ = end[-1];
        return TKvCountingStream::Write(buffer, count);
    }
    int64_t DotLines() const { return dotLines_; }
    // The octets before the first empty line; all of them when there is none.
    int64_t HeaderOctets() const { return headerOctets_ < 0 ? Count() : headerOctets_; }

private:
    bool atLineStart_ = true;
    int64_t lineStart_ = 0;
    char last_ = 0;
    int64_t dotLines_ = 0;
    int64_t headerOctets_ = -1;
};

} // namespace

void TKvSMTPBase::InitializeComponent()
{
    TKvMessageClient::InitializeComponent();
    RegularPort = 25;
    ImplicitTLSPort = 465;
    pipeLine_ = true;
    useEhlo_ = true;
    MailAgent.clear();
    HeloName.clear();
    SetPort(25);
}

void TKvSMTPBase::SetPipeLine(bool value)
{
    pipeLine_ = value;
    if (value)
        useEhlo_ = true;
}

void TKvSMTPBase::SetUseEhlo(bool value)
{
    useEhlo_ = value;
    if (!value)
        pipeLine_ = false;
}

TKvReplySMTP& TKvSMTPBase::LastSMTPReply() const
{
    // ReplyClass makes every reply of this connection an SMTP reply; a descendant that chose
    // another class has broken the session's contract.
    auto* reply = dynamic_cast<TKvReplySMTP*>(LastReply());
    if (!reply)
        throw EKvAssertionFailed("the SMTP session needs SMTP replies");
    return *reply;
}

std::string TKvSMTPBase::GreetingName() const
{
    if (!HeloName.empty())
        return HeloName;
    // The socket stack's host name and the computer name are the same system name here.
    return kv::sys::ComputerName();
}

bool TKvSMTPBase::ServerOffersTLS()
{
    return ServerCapabilities().IndexOf("STARTTLS") >= 0;
}

void TKvSMTPBase::ReadReplyLines()
{
    TKvMessageClient::ReadReplyLines();
    // 421: the server is closing the channel. Nothing more is said to it, QUIT included.
    if (LastReply()->CodeNumber() == 421)
        ForgoFarewell();
}

void TKvSMTPBase::GreetServer()
{
    ServerCapabilities().Clear();
    const std::string name = GreetingName();
    if (!useEhlo_) {
        SendCommand("HELO " + name, int16_t(250));
        return;
    }
    if (SendCommand("EHLO " + name, int16_t(-1)) == 250) {
        ServerCapabilities().AddStrings(LastReply()->Text());
        if (!ServerCapabilities().Empty())
            ServerCapabilities().Delete(0);
        return;
    }
    if (ServerEndedSession())
        LastSMTPReply().ThrowReplyError();
    // A server that refused EHLO and then closed has told its reason in that refusal; the
    // failure of the HELO on the closed channel would only hide it.
    std::unique_ptr<TKvReplySMTP> refusal = CopyLastReply();
    try {
        SendCommand("HELO " + name, int16_t(250));
    } catch (const EKvReplyError&) {
        throw;
    } catch (const EKvException&) {
        refusal->ThrowReplyError();
    }
}

void TKvSMTPBase::NegotiateTLS()
{
    TKvSSLIOHandlerSocketBase* ssl = SSLHandler();
    if (!ssl || UseTLS() == utNoTLSSupport || !ssl->PassThrough())
        return;
    try {
        if (!ServerOffersTLS()) {
            HandleTLSNotAvailable();
        } else if (SendCommand("STARTTLS", int16_t(-1)) == 220) {
            SwitchToTLS();
            GreetServer();
        } else if (ServerEndedSession()) {
            // A 421 is no refusal of TLS: the server is closing, and says why.
            LastSMTPReply().ThrowReplyError();
        } else {
            HandleStartTLSRefused();
        }
    } catch (...) {
        // The TLS failure is what the caller must see; a QUIT that fails on the way out must
        // not replace it.
        try {
            DropConnection(true);
        } catch (const EKvException&) {
        }
        throw;
    }
}

void TKvSMTPBase::CheckEnvelope(TKvMessage& message, const TKvEMailAddressList& envelope)
{
    // An address is put into a command line as it stands: a line break in it would end that
    // command and start another one of the caller's choosing.
    auto check = [](const std::string& address) {
        if (address.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw EKvSMTPInvalidAddress();
    };
    check(message.From().Address());
    for (int i = 0; i < envelope.Count(); ++i)
        check(envelope[i]->Address());
}

TKvSMTPMessageSize TKvSMTPBase::MeasureMessage(TKvMessage& message)
{
    TKvDataCounter whole;
    message.WriteToStream(whole);
    TKvSMTPMessageSize size;
    size.BodyOctets = whole.Count() - whole.HeaderOctets();
    // The text ends with the "." line, whose dot the counter took for a stuffed one: of that
    // line, its CR LF is left to take off.
    size.Octets = whole.Count() - whole.DotLines() - 2;
    return size;
}

std::optional<int64_t> TKvSMTPBase::ServerSizeLimit() const
{
    for (const std::string& line : ServerCapabilities()) {
        const std::string upper = kv::UpperCase(line);
        if (upper != "SIZE" && !upper.starts_with("SIZE "))
            continue;
        const std::string value = kv::Trim(upper.substr(4));
        int64_t limit = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), limit);
        // A value that is no number (or none) names no maximum; the extension is there all the same.
        if (error != std::errc() || end != value.data() + value.size() || limit < 0)
            limit = 0;
        return limit;
    }
    return std::nullopt;
}

std::string TKvSMTPBase::MailFromLine(TKvMessage& message) const
{
    std::string line = MailFromCommand(message.From().Address());
    if (messageSize_ && ServerSizeLimit())
        line += " SIZE=" + std::to_string(messageSize_->Octets);
    return line;
}

void TKvSMTPBase::SendEnvelope(TKvMessage& message, const TKvEMailAddressList& envelope)
{
    // Known for this send only: the forms and the work events read it while it runs.
    struct Measured {
        std::optional<TKvSMTPMessageSize>& size;
        ~Measured() { size.reset(); }
    } measured{messageSize_};
    messageSize_ = MeasureMessage(message);
    if (const std::optional<int64_t> limit = ServerSizeLimit(); limit && *limit > 0 && messageSize_->Octets > *limit)
        throw EKvSMTPMessageTooLarge(messageSize_->Octets, *limit);
    if (pipeLine_ && ServerCapabilities().IndexOf("PIPELINING") >= 0)
        SendEnvelopePipelined(message, envelope);
    else
        SendEnvelopeSequential(message, envelope);
}

void TKvSMTPBase::ResetAfterRefusal()
{
    if (ServerEndedSession())
        return;
    // The refusal is what the caller must hear; a reset that fails (the server closed after
    // its refusal) must not replace it.
    try {
        SendCommand("RSET", int16_t(-1));
    } catch (const EKvException&) {
    }
}

void TKvSMTPBase::SendEnvelopeSequential(TKvMessage& message, const TKvEMailAddressList& envelope)
{
    CheckEnvelope(message, envelope);
    SendCommand("RSET", int16_t(-1));
    if (ServerEndedSession())
        LastSMTPReply().ThrowReplyError();
    SendCommand(MailFromLine(message), int16_t(250));
    try {
        SendRecipientCommands(envelope);
        SendCommand("DATA", int16_t(354));
        WriteMessageText(message);
        SendCommand(".", int16_t(250));
    } catch (const EKvSMTPReplyError&) {
        ResetAfterRefusal();
        throw;
    }
}

void TKvSMTPBase::WriteMessageText(TKvMessage& message)
{
    RequireIOHandler();
    TKvIOHandler& handler = *IOHandler();
    handler.WriteBufferOpen(MessageSendChunk);
    try {
        // Everything between the 354 and the final "." is dot-stuffed; the "." itself is not.
        KvDotStuffedWrites stuffed(handler);
        WriteMessage(message, false);
    } catch (...) {
        // The server is inside the message text now and takes every line as part of it: a QUIT
        // would be swallowed and its reply awaited for ever. The connection cannot go on, so it
        // is closed without a farewell before the failure is passed on.
        try {
            handler.WriteBufferClose();
        } catch (const EKvException&) {
        }
        try {
            DropConnection(false);
        } catch (const EKvException&) {
        }
        throw;
    }
    handler.WriteBufferClose();
}

bool TKvSMTPBase::SendRecipientCommand(const TKvEMailAddressItem& entry)
{
    const int16_t code = SendCommand(RcptToCommand(entry.Address()), int16_t(-1));
    return code == 250 || code == 251;
}

void TKvSMTPBase::SendRecipientCommands(const TKvEMailAddressList& envelope)
{
    const int count = envelope.Count();
    if (count == 0)
        return;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        // Copied: the handler below may do anything, the entry must not be read through it.
        const std::string address = envelope[i]->Address();
        if (SendRecipientCommand(*envelope[i]))
            continue;
        ++refused;
        // A server that is closing the channel refuses every recipient that would follow.
        if (ServerEndedSession() || !NotifyFailedRecipient(address))
            LastSMTPReply().ThrowReplyError();
    }
    if (refused == count)
        LastSMTPReply().ThrowReplyError();
}

void TKvSMTPBase::WriteRecipientCommand(const TKvEMailAddressItem& entry)
{
    IOHandler()->WriteLine(RcptToCommand(entry.Address()));
}

void TKvSMTPBase::WriteRecipientCommands(const TKvEMailAddressList& envelope)
{
    for (int i = 0; i < envelope.Count(); ++i)
        WriteRecipientCommand(*envelope[i]);
}

bool TKvSMTPBase::NotifyFailedRecipient(const std::string& address)
{
    if (!OnFailedRecipient)
        return false;
    bool goOn = true;
    const TKvReply& reply = *LastReply();
    OnFailedRecipient(this, address, reply.Code(), reply.Text().Text(), goOn);
    return goOn;
}

std::unique_ptr<TKvReplySMTP> TKvSMTPBase::CopyLastReply() const
{
    const TKvReplySMTP& last = LastSMTPReply();
    auto copy = std::make_unique<TKvReplySMTP>();
    // The code first: a new code empties the text.
    copy->SetCodeNumber(last.CodeNumber());
    copy->SetText(last.Text());
    copy->SetEnhancedCode(last.EnhancedCode());
    return copy;
}

void TKvSMTPBase::SendEnvelopePipelined(TKvMessage& message, const TKvEMailAddressList& envelope)
{
    CheckEnvelope(message, envelope);
    RequireIOHandler();
    TKvIOHandler& handler = *IOHandler();
    const TKvReplyCodes any;
    std::unique_ptr<TKvReplySMTP> kept;

    handler.WriteBufferOpen();
    try {
        handler.WriteLine("RSET");
        handler.WriteLine(MailFromLine(message));
        WriteRecipientCommands(envelope);
        handler.WriteLine("DATA");
    } catch (...) {
        // Whatever was collected still goes out; the write's own failure is the one to report.
        try {
            handler.WriteBufferClose();
        } catch (const EKvException&) {
        }
        throw;
    }
    handler.WriteBufferClose();

    // A 421 ends the exchange where it stands: the server closes and answers nothing more. The
    // first failure in reading order stays the one that is raised.
    bool ended = false;
    auto serverEnded = [&] {
        if (!ServerEndedSession())
            return false;
        if (!kept)
            kept = CopyLastReply();
        ended = true;
        return true;
    };

    try {
        // The RSET reply is read and, as in the sequential form, not examined: a letter the
        // server goes on to accept must not be reported as failed because the reset was
        // answered oddly.
        ReadReply(any);
        if (!serverEnded()) {
            if (ReadReply(any) != 250)
                kept = CopyLastReply();
        }
        const int count = envelope.Count();
        if (!serverEnded() && count > 0) {
            int refused = 0;
            for (int i = 0; i < count; ++i) {
                const std::string address = envelope[i]->Address();
                const int16_t code = ReadReply(any);
                if (serverEnded())
                    break;
                if (code == 250 || code == 251)
                    continue;
                ++refused;
                if (!kept && !NotifyFailedRecipient(address))
                    kept = CopyLastReply();
            }
            if (!ended && !kept && refused == count)
                kept = CopyLastReply();
        }
        if (!ended) {
            if (ReadReply(any) == 354) {
                WriteMessageText(message);
                if (SendCommand(".", int16_t(-1)) != 250 && !serverEnded() && !kept)
                    kept = CopyLastReply();
            } else if (!serverEnded() && !kept) {
                kept = CopyLastReply();
            }
        }
    } catch (const EKvException&) {
        // The server refused first and then went away: the refusal is its reason, the failure
        // of reading the rest (or of the message after it) is not.
        if (!kept)
            throw;
        ended = true;
    }

    if (kept) {
        if (!ended)
            ResetAfterRefusal();
        kept->ThrowReplyError();
    }
}
