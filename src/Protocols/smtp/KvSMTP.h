// The SMTP client component: connect with the server's greeting and EHLO, log in (AUTH LOGIN or
// the SASL list), deliver a message (SendMail) and say QUIT when the connection is dropped.
// One SendMail is one letter over an open connection; the caller drops the connection.
#pragma once

#include "smtp/KvSASLCollection.h"
#include "smtp/KvSMTPBase.h"

#include <memory>
#include <string>
#include <vector>

// A log-in was asked for on a connection that is not encrypted (the server offers no STARTTLS):
// the credentials are never sent in the clear.
KV_DECLARE_EXCEPTION(EKvSMTPEncryptionRequired, EKvException,
                     "The server offers no encryption; the password was not sent.");

// A log-in was asked for (atDefault with a user name) and the server offers no mechanism this
// client speaks (LOGIN): the letter is not sent without it. Offered: the mechanism names of the
// server's AUTH capability, upper-cased, in its order; empty when it announced no AUTH at all.
class EKvSMTPLoginNotOffered : public EKvException {
public:
    explicit EKvSMTPLoginNotOffered(std::vector<std::string> offered);
    std::vector<std::string> Offered;
};

enum TKvSMTPAuthenticationType {
    atNone,    // no authentication
    atDefault, // AUTH LOGIN when the server offers LOGIN and Username is not empty
    atSASL,    // the mechanisms of SASLMechanisms
};

class TKvSMTP : public TKvSMTPBase {
public:
    KV_CLASS_NAME(TKvSMTP)
    using TKvSMTPBase::TKvSMTPBase;
    ~TKvSMTP() override;

    // The virtual DropConnection is overridden below; its no-argument form comes back here.
    using TKvSMTPBase::DropConnection;

    TKvSMTPAuthenticationType AuthType = atDefault;
    // The current connection has been authenticated (or needs none); every disconnect clears it.
    bool IsAuthenticated() const { return isAuthenticated_; }

    TKvSASLEntries& SASLMechanisms() { return *saslMechanisms_; }
    const TKvSASLEntries& SASLMechanisms() const { return *saslMechanisms_; }
    // Copies the entries; the owned collection stays.
    void SetSASLMechanisms(const TKvSASLEntries& entries);

    // From another TKvSMTP: settings and event references (not PipeLine, OnFailedRecipient,
    // the time-outs, the bind settings or IOHandler). Any other source raises the platform's
    // assignment error.
    void Assign(const TPersistent* source) override;

    // The TCP connect, then the greeting (220, RFC 5321 section 3.1) and EHLO/HELO. A failure after
    // the connect drops the connection with QUIT (none after a 421 or a time-out) and is raised
    // again; a QUIT that fails on the way never replaces it.
    void OpenConnection() override;
    // The STARTTLS step, then authentication by AuthType; returns IsAuthenticated. A login
    // (AuthType not atNone, Username not empty) on a connection that is not TLS-encrypted raises
    // EKvSMTPEncryptionRequired before any AUTH command; under atDefault a server that does not
    // offer LOGIN raises EKvSMTPLoginNotOffered, also before any. A refused AUTH LOGIN step
    // raises EKvSMTPReplyError and sets LoginRefused; atSASL with an empty list raises
    // EKvSASLMechNeeded before anything is sent. The user name and password go out as UTF-8.
    virtual bool LogIn();
    // The server refused a step of this connection's AUTH LOGIN (the EKvSMTPReplyError that
    // LogIn raised carries its reply). Kept after the disconnect; the next connect clears it.
    bool LoginRefused() const { return loginRefused_; }
    // The connection runs TLS now (after STARTTLS, or from the first byte).
    bool ChannelEncrypted() const;
    // The forms in which a server may repeat the password of a log-in: the program's own cp1251
    // and the UTF-8 that AUTH LOGIN sends, each as it is and in Base64. What the session trace
    // masks, and what a program that shows a server's reply should mask too.
    static std::vector<std::string> PasswordForms(const std::string& password);
    // The envelope of To, Cc and Bcc (checked: EKvSMTPInvalidAddress before anything is sent),
    // LogIn (its result is not used: the server decides), the "X-Mailer" header, then the
    // envelope exchange and the message.
    void SendMail(TKvMessage& message) override;
    // The inherited disconnect (QUIT, which must be answered 221: RFC 5321 section 4.1.1.10), then
    // IsAuthenticated false, also when the QUIT failed; that failure is raised afterwards.
    void DropConnection(bool notifyPeer) override;

    // "EXPN " + name, 250 or 251; the expansion stays in LastReply.
    virtual void ExpandMailingList(const std::string& name);
    // "VRFY " + name, 250 or 251; the first line of the reply's text.
    virtual std::string VerifyAddress(const std::string& name);

    // A STARTTLS mode also turns UseEhlo on: the STARTTLS step reads what only EHLO collects.
    void SetUseTLS(TKvUseTLS value) override;
    // False also turns PipeLine off, sets AuthType to atDefault and drops a STARTTLS mode.
    void SetUseEhlo(bool value) override;

protected:
    void InitializeComponent() override;
    void Notification(TComponent* component, TOperation operation) override;
    void SendFarewell() override;

private:
    void SendAuthLogin();

    bool isAuthenticated_ = false;
    bool loginRefused_ = false;
    std::unique_ptr<TKvSASLEntries> saslMechanisms_;
};
