// The SMTP client's protocol half: greeting the server (EHLO, HELO as fallback) into the
// capability lines, the STARTTLS step, and the envelope: reset, sender, recipients and DATA,
// one command at a time or all in one write when the server offers pipelining. The session
// operations (connect, log-in, SendMail, QUIT) are TKvSMTP's.
#pragma once

#include "KvReplySMTP.h"
#include "client/KvMessageClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// An envelope address (the sender or a recipient) holding CR, LF or NUL: refused before anything
// of the envelope is sent, since it would end the command line and start another.
KV_DECLARE_EXCEPTION(EKvSMTPInvalidAddress, EKvException, "An envelope address holds a line break or a NUL character.");

// The message is larger than the fixed maximum the server announced with SIZE (RFC 1870
// section 3): refused before MAIL FROM, since the server would refuse it only after the whole
// text went out. Size and Limit in octets, as RFC 1870 section 5 counts them.
class EKvSMTPMessageTooLarge : public EKvException {
public:
    EKvSMTPMessageTooLarge(int64_t size, int64_t limit);
    int64_t Size;
    int64_t Limit;
};

class TKvMessage;
class TKvEMailAddressItem;
class TKvEMailAddressList;

// A message's size as the session sends it, counted once before its envelope.
struct TKvSMTPMessageSize {
    // What the server receives of the message (RFC 1870 section 5): its text with CR LF line
    // ends, without the dots of dot-stuffing and without the "." that ends the data. The SIZE
    // parameter of MAIL FROM.
    int64_t Octets = 0;
    // What goes out after the header lines: the empty line that ends them, the rest of the text,
    // dot-stuffed, and the "." line.
    int64_t BodyOctets = 0;
};

// Asked whether to go on when the server refuses a recipient: AAddress as sent, ACode the reply
// code (three digits), AText the reply's lines each followed by CR LF. VContinue comes in true;
// true skips the recipient, false fails the send.
using TKvSMTPFailedRecipient = std::function<void(TObject* Sender, const std::string& AAddress,
                                                  const std::string& ACode, const std::string& AText, bool& VContinue)>;

// Whether a name may stand in the greeting as the client's fully-qualified domain name (RFC 5321
// sections 2.3.5 and 4.1.2): two or more dot-separated labels of letters, digits and inner hyphens,
// each of 1 to 63 characters, 253 at most in all, the last one not all digits (such a name is an
// IPv4 address); and none of the names that hosts files give every machine's loopback
// (localhost, localhost.localdomain, localhost6.localdomain6, anything under .localhost,
// RFC 6761 section 6.3), which name no host to a server.
bool KvIsGreetingDomain(std::string_view name);
// The address literal of a numeric address (RFC 5321 section 4.1.3): "[192.0.2.1]" for IPv4,
// "[IPv6:2001:db8::1]" for IPv6 (a zone after "%" left out); "" for anything else.
std::string KvAddressLiteral(std::string_view ip);

class TKvSMTPBase : public TKvMessageClient {
public:
    KV_CLASS_NAME(TKvSMTPBase)
    using TKvMessageClient::TKvMessageClient;

    // The "X-Mailer" value SendMail puts into the message; empty removes that header.
    std::string MailAgent;
    // The name sent with EHLO and HELO, as it stands; empty: the host's own (see GreetingName).
    std::string HeloName;
    // How long the greeting waits for the resolver to give the host's fully-qualified name: one
    // that knows it answers from its files or a near name server within milliseconds.
    static constexpr int LocalNameWaitMs = 2000;

    bool PipeLine() const { return pipeLine_; }
    // True also turns UseEhlo on: pipelining is only known from the EHLO reply.
    void SetPipeLine(bool value);
    bool UseEhlo() const { return useEhlo_; }
    // False also turns PipeLine off.
    virtual void SetUseEhlo(bool value);

    TKvSMTPFailedRecipient OnFailedRecipient;

    // Delivers one message over the open connection.
    virtual void SendMail(TKvMessage& message) = 0;

    // EHLO (250 fills ServerCapabilities without its first line) or, when EHLO is off or
    // answered otherwise, HELO, which must be answered 250 (EKvSMTPReplyError). A 421 to EHLO,
    // and a HELO that fails because the server closed after refusing EHLO, raise the EHLO reply.
    void GreetServer();
    // Whether the capabilities hold the line "STARTTLS".
    bool ServerOffersTLS() override;
    // The STARTTLS step: acts only with an SSL IO handler still in pass-through and a TLS mode.
    // Every failure drops the connection before it is raised.
    void NegotiateTLS();

    // Raises EKvSMTPInvalidAddress when the sender or an envelope entry holds CR, LF or NUL.
    static void CheckEnvelope(TKvMessage& message, const TKvEMailAddressList& envelope);
    // Measures the message (MeasureMessage), raises EKvSMTPMessageTooLarge when it exceeds the
    // server's SIZE limit, then sends it pipelined when PipeLine is on and the server offers
    // "PIPELINING", else sequentially. Both forms check the envelope first (CheckEnvelope),
    // before anything is written.
    void SendEnvelope(TKvMessage& message, const TKvEMailAddressList& envelope);
    // While SendEnvelope runs (its events included): the size of the message it sends; else none.
    const std::optional<TKvSMTPMessageSize>& MessageSize() const { return messageSize_; }
    // The SIZE capability (RFC 1870 section 3): none when the server does not announce it, else
    // its fixed maximum in octets, 0 when it names none (or one too large to hold).
    std::optional<int64_t> ServerSizeLimit() const;
    // Raises EKvSMTPReplyError for a refused sender, recipient, DATA or end of data; after any
    // but the sender a "RSET" goes out first. The refusal is what is raised, also when the RSET
    // fails; a 421 is raised at once, without RSET.
    void SendEnvelopeSequential(TKvMessage& message, const TKvEMailAddressList& envelope);
    // Writes RSET, MAIL FROM, every RCPT and DATA in one send, then reads the replies in order;
    // the first refused one is raised (after a "RSET") once the message has gone out. A 421
    // ends the reading there; a failure to read the rest after a refusal raises the refusal.
    void SendEnvelopePipelined(TKvMessage& message, const TKvEMailAddressList& envelope);
    // One RCPT at a time; a refusal that OnFailedRecipient does not let pass, or all recipients
    // refused, raises the refusing reply.
    void SendRecipientCommands(const TKvEMailAddressList& envelope);
    // True when the recipient is accepted (250 or 251).
    bool SendRecipientCommand(const TKvEMailAddressItem& entry);
    void WriteRecipientCommands(const TKvEMailAddressList& envelope);
    void WriteRecipientCommand(const TKvEMailAddressItem& entry);
    // OnFailedRecipient's verdict on LastReply; false without a handler.
    bool NotifyFailedRecipient(const std::string& address);
    // A free-standing copy of LastReply: code, text lines and enhanced code.
    std::unique_ptr<TKvReplySMTP> CopyLastReply() const;

    // The SMTP replies of the last exchange.
    TKvReplySMTP& LastSMTPReply() const;
    // Every reply read; a 421 makes the next disconnect forgo its QUIT.
    void ReadReplyLines() override;

    // With a blank after the colon, which the syntax of RFC 5321 sections 3.3 and 4.1.1.2 does not
    // have (RcptToCommand writes none); servers that keep to it strictly refuse the command.
    static std::string MailFromCommand(const std::string& address) { return "MAIL FROM: <" + address + ">"; }
    // The sender line of the message, with " SIZE=<octets>" when the server announces SIZE and
    // the message has been measured (RFC 1870 section 6).
    std::string MailFromLine(TKvMessage& message) const;
    static std::string RcptToCommand(const std::string& address) { return "RCPT TO:<" + address + ">"; }

    // The message text collects in the IO handler up to this many bytes per send: a letter is
    // thousands of short Base64 lines, and one send each would cost a system call per line.
    static constexpr int MessageSendChunk = 32768;

protected:
    void InitializeComponent() override;
    // Counts the message as WriteMessage writes it, in one writing into a stream that only
    // counts: the bytes are not kept, and a Base64 attachment is counted from its file's size.
    virtual TKvSMTPMessageSize MeasureMessage(TKvMessage& message);
    // WriteMessage with the whole message, its lines sent in chunks. When the writer fails, what
    // was collected still goes out and the connection is closed without QUIT (the server would
    // read it as message text), then the failure is raised.
    void WriteMessageText(TKvMessage& message);
    TKvReplyClass ReplyClass() const override { return &TKvReplySMTP::CreateWithTexts; }
    // The server has ended the session (a 421, or a reply that timed out).
    bool ServerEndedSession() const { return FarewellForgone(); }
    // "RSET" after a refusal, unless the server ended the session; its failure is dropped.
    void ResetAfterRefusal();
    // The name for the greeting (RFC 5321 section 4.1.4): HeloName when set; else the host's
    // fully-qualified domain name: the computer name when it is one (KvIsGreetingDomain), else
    // the canonical name the resolver gives for it, waited for at most LocalNameWaitMs with the
    // network wait hook running; else the address literal of the connection's local address; and
    // where there is no socket to ask, the computer name as it stands.
    std::string GreetingName() const;
    // Starts the resolver's lookup of the host's full name when the greeting will need it, so
    // that it runs while the connection is made.
    void StartLocalNameLookup() const;

    void StoreUseEhlo(bool value) { useEhlo_ = value; }
    void StorePipeLine(bool value) { pipeLine_ = value; }

private:
    class EnvelopeReplies;
    // The reply to one command of the envelope: sent now and answered, or sent with the batch.
    int16_t EnvelopeReply(const std::string& command, bool batched);
    // RCPT replies for every entry, while the rules let the exchange go on.
    void ExchangeRecipients(EnvelopeReplies& replies, const TKvEMailAddressList& envelope);
    // The envelope's replies in order, the message text after a 354, and the kept failure raised.
    void ExchangeEnvelope(TKvMessage& message, const TKvEMailAddressList& envelope, bool batched);

    bool pipeLine_ = true;
    bool useEhlo_ = true;
    std::optional<TKvSMTPMessageSize> messageSize_;
};
