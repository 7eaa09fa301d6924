#include "smtp/KvSMTPBase.h"

#include "KvCountingStream.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "headers/KvEMailAddress.h"
#include "message/KvDotStuffingFilter.h"
#include "message/KvMessage.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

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

bool KvIsGreetingDomain(std::string_view name)
{
    if (name.empty() || name.size() > 253)
        return false;
    std::vector<std::string_view> labels;
    for (size_t from = 0;;) {
        const size_t dot = name.find('.', from);
        labels.push_back(name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
        if (dot == std::string_view::npos)
            break;
        from = dot + 1;
    }
    if (labels.size() < 2)
        return false;
    // ASCII letters and digits only, whatever the locale says of other bytes.
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > 63 || !alnum(label.front()) || !alnum(label.back()))
            return false;
        for (char c : label)
            if (!alnum(c) && c != '-')
                return false;
    }
    const auto allDigits = [](std::string_view label) {
        return std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // "localhost" with a digit or none after it (localhost4, localhost6), and "localdomain" so.
    const auto placeholder = [&](std::string_view label, std::string_view word) {
        return label.size() >= word.size() && kv::AnsiSameText(label.substr(0, word.size()), word) &&
               allDigits(label.substr(word.size()));
    };
    const std::string_view first = labels.front(), last = labels.back();
    return !allDigits(last) && !placeholder(first, "localhost") && !kv::AnsiSameText(last, "localhost") &&
           !placeholder(last, "localdomain");
}

std::string KvAddressLiteral(std::string_view ip)
{
    const std::string address(ip.substr(0, ip.find('%')));
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1)
        return "[" + address + "]";
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1)
        return "[IPv6:" + address + "]";
    return {};
}

void TKvSMTPBase::StartLocalNameLookup() const
{
    if (!HeloName.empty())
        return;
    const std::string host = kv::sys::ComputerName();
    if (!KvIsGreetingDomain(host))
        kv::sys::CanonicalHostName(host, 0);
}

std::string TKvSMTPBase::GreetingName() const
{
    if (!HeloName.empty())
        return HeloName;
    // A name without a dot, or the loopback's, names nothing a server can look up, and strict
    // servers refuse it (Postfix's reject_non_fqdn_helo_hostname).
    const std::string host = kv::sys::ComputerName();
    if (KvIsGreetingDomain(host))
        return host;
    // The resolver is asked on a thread of its own and waited for only so long: a resolver whose
    // name servers do not answer would hold the session, and the window with it, for many
    // seconds; the letter goes with the address literal instead, and a later session gets the
    // name once the resolver has given it.
    const std::optional<std::string> canonical =
        kv::sys::CanonicalHostName(host, LocalNameWaitMs, [] { KvRunNetworkWaitHook(); });
    if (canonical && KvIsGreetingDomain(*canonical))
        return *canonical;
    if (const auto* socket = dynamic_cast<const TKvIOHandlerStack*>(IOHandler())) {
        if (std::string literal = KvAddressLiteral(socket->LocalIP()); !literal.empty())
            return literal;
    }
    return host;
}

bool TKvSMTPBase::ServerOffersTLS()
{
    return ServerCapabilities().IndexOf("STARTTLS") >= 0;
}

void TKvSMTPBase::ReadReplyLines()
{
    TKvMessageClient::ReadReplyLines();
    // 421: the server is closing the channel, after any command or on its own (RFC 5321 section
    // 3.8). Nothing more is said to it, QUIT included.
    if (LastReply()->CodeNumber() == 421)
        ForgoFarewell();
}

void TKvSMTPBase::GreetServer()
{
    ServerCapabilities().Clear();
    const std::string name = GreetingName();
    // EHLO, and HELO where the server does not take it (RFC 5321 section 3.2). The EHLO reply
    // names the server on its first line and one extension on each further line (RFC 5321
    // section 4.1.1.1): those are the capabilities.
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
            // After the handshake the session starts afresh: what the server said in the clear
            // is forgotten and it is greeted again (RFC 3207 section 4.2).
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
    // RSET ends the transaction the refusal left open (RFC 5321 section 4.1.1.5). The refusal
    // is what the caller must hear; a reset that fails (the server closed after its refusal)
    // must not replace it.
    try {
        SendCommand("RSET", int16_t(-1));
    } catch (const EKvException&) {
    }
}

// The rules for the replies of one envelope, the same for both forms: it is fed every reply in
// reading order, whether read right after its command or after the pipelined batch. It keeps the
// first failure, which is the one raised; OnFailedRecipient hears only of refusals before it.
// Success is 250 for MAIL, 250 or 251 for RCPT, 354 and then 250 for DATA (RFC 5321 sections
// 4.1.1.2 to 4.1.1.4 and 4.3.2).
class TKvSMTPBase::EnvelopeReplies {
public:
    // 'batched': every command of the envelope went out before the first reply was read.
    EnvelopeReplies(TKvSMTPBase& session, int recipients, bool batched)
        : session_(session), recipients_(recipients), batched_(batched)
    {
    }

    bool Batched() const { return batched_; }
    // Whether the next reply is to be read. One command at a time, none follows a failure; in a
    // batch every command is out already, and every reply is read. A 421 ends either.
    bool GoesOn() const { return !ended_ && (batched_ || !kept_); }

    // The reset's reply is not examined: a letter the server goes on to accept must not be
    // reported as failed because the reset was answered oddly.
    void Reset() { Ended(); }
    void Sender(int16_t code)
    {
        if (!Ended() && code != 250)
            Keep(true);
    }
    void Recipient(int16_t code, const std::string& address)
    {
        if (Ended() || code == 250 || code == 251)
            return;
        ++refused_;
        // With every recipient refused (each let pass) there is no one to send to: the last
        // refusal is the failure.
        if (!kept_ && (!session_.NotifyFailedRecipient(address) || refused_ == recipients_))
            Keep(false);
    }
    // Whether the message text goes out: after a 354 it does, also behind a kept failure, since
    // the server now takes every line as the letter's until the "." that ends it.
    bool Data(int16_t code)
    {
        if (!Ended() && code != 354)
            Keep(false);
        return code == 354;
    }
    void EndOfData(int16_t code)
    {
        if (!Ended() && code != 250)
            Keep(false);
    }

    // In a catch block: a failure after a kept one (the server refused, then went away). The
    // refusal is the server's reason and is raised instead; without one the failure goes on.
    void Abandon()
    {
        if (!kept_)
            throw;
        ended_ = true;
    }
    // Raises the kept failure, after a "RSET" while the server still listens. A refused sender
    // leaves no transaction to reset, unless more of the envelope went out behind it.
    void Finish()
    {
        if (!kept_)
            return;
        if (!ended_ && (batched_ || !keptSender_))
            session_.ResetAfterRefusal();
        kept_->ThrowReplyError();
    }
    // Raises the kept failure as it is.
    void RaiseKept()
    {
        if (kept_)
            kept_->ThrowReplyError();
    }

private:
    // A 421: the server is closing the channel and answers nothing more; a failure like any other.
    bool Ended()
    {
        if (!session_.ServerEndedSession())
            return false;
        Keep(false);
        ended_ = true;
        return true;
    }
    // The first failure in reading order is the one kept.
    void Keep(bool sender)
    {
        if (kept_)
            return;
        kept_ = session_.CopyLastReply();
        keptSender_ = sender;
    }

    TKvSMTPBase& session_;
    const int recipients_;
    const bool batched_;
    int refused_ = 0;
    bool ended_ = false;
    std::unique_ptr<TKvReplySMTP> kept_;
    bool keptSender_ = false;
};

int16_t TKvSMTPBase::EnvelopeReply(const std::string& command, bool batched)
{
    return batched ? ReadReply(TKvReplyCodes{}) : SendCommand(command, int16_t(-1));
}

void TKvSMTPBase::ExchangeRecipients(EnvelopeReplies& replies, const TKvEMailAddressList& envelope)
{
    const int count = envelope.Count();
    for (int i = 0; i < count && replies.GoesOn(); ++i) {
        // Copied: the recipient handler may do anything, the entry must not be read through it.
        const std::string address = envelope[i]->Address();
        replies.Recipient(EnvelopeReply(RcptToCommand(address), replies.Batched()), address);
    }
}

void TKvSMTPBase::ExchangeEnvelope(TKvMessage& message, const TKvEMailAddressList& envelope, bool batched)
{
    EnvelopeReplies replies(*this, envelope.Count(), batched);
    try {
        EnvelopeReply("RSET", batched);
        replies.Reset();
        if (replies.GoesOn())
            replies.Sender(EnvelopeReply(MailFromLine(message), batched));
        ExchangeRecipients(replies, envelope);
        if (replies.GoesOn() && replies.Data(EnvelopeReply("DATA", batched))) {
            WriteMessageText(message);
            replies.EndOfData(SendCommand(".", int16_t(-1)));
        }
    } catch (const EKvException&) {
        replies.Abandon();
    }
    replies.Finish();
}

void TKvSMTPBase::SendEnvelopeSequential(TKvMessage& message, const TKvEMailAddressList& envelope)
{
    CheckEnvelope(message, envelope);
    ExchangeEnvelope(message, envelope, false);
}

// One command group, sent at once: RSET, MAIL and RCPT may stand anywhere in a group, DATA only
// last (RFC 2920 section 3.1); the replies come back in the order of the commands.
void TKvSMTPBase::SendEnvelopePipelined(TKvMessage& message, const TKvEMailAddressList& envelope)
{
    CheckEnvelope(message, envelope);
    RequireIOHandler();
    TKvIOHandler& handler = *IOHandler();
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
    ExchangeEnvelope(message, envelope, true);
}

void TKvSMTPBase::WriteMessageText(TKvMessage& message)
{
    RequireIOHandler();
    TKvIOHandler& handler = *IOHandler();
    handler.WriteBufferOpen(MessageSendChunk);
    try {
        // Everything between the 354 and the final "." is dot-stuffed; the "." itself is not
        // (RFC 5321 section 4.5.2).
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
    EnvelopeReplies replies(*this, envelope.Count(), false);
    ExchangeRecipients(replies, envelope);
    replies.RaiseKept();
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
