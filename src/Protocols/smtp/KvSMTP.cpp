#include "smtp/KvSMTP.h"

#include "KvSysUtils.h"
#include "coders/KvCoderMIME.h"
#include "headers/KvEMailAddress.h"
#include "message/KvMessage.h"

namespace {

std::string LoginNotOfferedText(const std::vector<std::string>& offered)
{
    if (offered.empty())
        return "The server offers no login (AUTH); the letter was not sent without one.";
    std::string names;
    for (const std::string& name : offered)
        names += (names.empty() ? "" : " ") + name;
    return "The server does not offer AUTH LOGIN (it offers " + names + "); the letter was not sent without a login.";
}

} // namespace

EKvSMTPLoginNotOffered::EKvSMTPLoginNotOffered(std::vector<std::string> offered)
    : EKvException(LoginNotOfferedText(offered)), Offered(std::move(offered))
{
}

TKvSMTP::~TKvSMTP()
{
    // The owner tree frees our components after this body; a mechanism among them must not
    // find the list half gone.
    saslMechanisms_.reset();
}

void TKvSMTP::InitializeComponent()
{
    TKvSMTPBase::InitializeComponent();
    saslMechanisms_ = std::make_unique<TKvSASLEntries>(this);
    AuthType = atDefault;
    SetUseEhlo(true);
    ImplicitTLSPort = 465;
    RegularPort = 25;
    SetPipeLine(true);
    SetPort(25);
}

void TKvSMTP::SetSASLMechanisms(const TKvSASLEntries& entries)
{
    saslMechanisms_->Assign(&entries);
}

void TKvSMTP::SetUseTLS(TKvUseTLS value)
{
    TKvSMTPBase::SetUseTLS(value);
    if (UseTLS() == utUseRequireTLS || UseTLS() == utUseExplicitTLS)
        SetUseEhlo(true);
}

void TKvSMTP::SetUseEhlo(bool value)
{
    StoreUseEhlo(value);
    if (value)
        return;
    StorePipeLine(false);
    AuthType = atDefault;
    if (UseTLS() == utUseRequireTLS || UseTLS() == utUseExplicitTLS)
        StoreUseTLS(utNoTLSSupport);
}

void TKvSMTP::Assign(const TPersistent* source)
{
    const auto* other = dynamic_cast<const TKvSMTP*>(source);
    if (!other) {
        TKvSMTPBase::Assign(source);
        return;
    }
    AuthType = other->AuthType;
    HeloName = other->HeloName;
    SetSASLMechanisms(other->SASLMechanisms());
    SetUseEhlo(other->UseEhlo());
    SetUseTLS(other->UseTLS());
    SetHost(other->Host());
    MailAgent = other->MailAgent;
    SetPort(other->Port());
    Tag = other->Tag;
    Username = other->Username;
    Password = other->Password;
    OnTLSNotAvailable = other->OnTLSNotAvailable;
    OnTLSActivationFailed = other->OnTLSActivationFailed;
    OnStartTLSRefused = other->OnStartTLSRefused;
    OnConnected = other->OnConnected;
    OnDisconnected = other->OnDisconnected;
    OnWork = other->OnWork;
    OnWorkBegin = other->OnWorkBegin;
    OnWorkEnd = other->OnWorkEnd;
    OnStatus = other->OnStatus;
}

void TKvSMTP::Notification(TComponent* component, TOperation operation)
{
    if (operation == opRemove && saslMechanisms_)
        saslMechanisms_->RemoveByComponent(component);
    TKvSMTPBase::Notification(component, operation);
}

void TKvSMTP::OpenConnection()
{
    loginRefused_ = false;
    StartLocalNameLookup();
    TKvSMTPBase::OpenConnection();
    try {
        ReadReply(int16_t(220));
        GreetServer();
    } catch (...) {
        // The greeting's failure is the server's reason; a QUIT that fails on the way out (the
        // server closed after its refusal) must not replace it.
        try {
            DropConnection(true);
        } catch (const EKvException&) {
        }
        throw;
    }
}

bool TKvSMTP::ChannelEncrypted() const
{
    const TKvSSLIOHandlerSocketBase* ssl = SSLHandler();
    return ssl && ssl->Opened() && !ssl->PassThrough();
}

void TKvSMTP::SendAuthLogin()
{
    auto encoder = NewComponent<TKvEncoderMIME>();
    try {
        // The exchange of RFC 4954 section 4: each 334 asks for the next value, which goes in
        // Base64 on a line of its own, and 235 ends it.
        SendCommand("AUTH LOGIN", int16_t(334));
        // The user name and the password stay out of the session trace, and so does a password
        // that the server repeats in any form the program knows: in its own cp1251 and as sent
        // in UTF-8, each as it is and in Base64. SASL carries them as UTF-8 (RFC 4616 section 2),
        // and servers keep and compare them so for LOGIN as well, so the program's cp1251 text
        // goes out converted, here and nowhere else; ASCII stays as it is.
        KvTraceHiddenSends hidden(*IOHandler());
        for (const std::string& form : PasswordForms(Password))
            IOHandler()->AddTraceSecret(form);
        SendCommand(encoder->EncodeText(kv::Cp1251ToUtf8(Username)), int16_t(334));
        SendCommand(encoder->EncodeText(kv::Cp1251ToUtf8(Password)), int16_t(235));
    } catch (const EKvSMTPReplyError&) {
        loginRefused_ = true;
        throw;
    }
}

std::vector<std::string> TKvSMTP::PasswordForms(const std::string& password)
{
    auto encoder = NewComponent<TKvEncoderMIME>();
    const std::string utf8 = kv::Cp1251ToUtf8(password);
    return {password, encoder->EncodeText(password), utf8, encoder->EncodeText(utf8)};
}

bool TKvSMTP::LogIn()
{
    if (isAuthenticated_)
        return true;
    NegotiateTLS();
    // A login is never sent in the clear: without TLS on this connection (no STARTTLS offered,
    // or no TLS asked for) the log-in ends here, before any AUTH command.
    if (AuthType != atNone && !Username.empty() && !ChannelEncrypted())
        throw EKvSMTPEncryptionRequired();
    switch (AuthType) {
    case atNone:
        isAuthenticated_ = true;
        break;
    case atDefault:
        if (!Username.empty()) {
            std::unique_ptr<TStringList> names = TKvSASLEntries::ParseServerMechanisms(&ServerCapabilities(), "AUTH");
            // A letter that was to go out logged in never goes out without the login: a server
            // may take it unauthenticated, or refuse it with a reason that hides the cause.
            if (names->IndexOf("LOGIN") < 0)
                throw EKvSMTPLoginNotOffered(std::vector<std::string>(names->begin(), names->end()));
            SendAuthLogin();
            isAuthenticated_ = true;
        }
        break;
    case atSASL:
        if (saslMechanisms_->Count() == 0)
            throw EKvSASLMechNeeded();
        isAuthenticated_ =
            saslMechanisms_->LoginWithMechanisms("AUTH", {"235"}, {"334"}, *this, &ServerCapabilities(), "AUTH");
        // A refused mechanism lets the send go on unauthenticated; a server that is closing the
        // channel does not, and its reply is the reason.
        if (!isAuthenticated_ && ServerEndedSession())
            LastSMTPReply().ThrowReplyError();
        break;
    }
    return isAuthenticated_;
}

void TKvSMTP::SendMail(TKvMessage& message)
{
    // The envelope is built and checked first, so that an address that would add a command is
    // refused before anything at all is sent.
    auto envelope = std::make_unique<TKvEMailAddressList>(this);
    envelope->ParseAddressList(message.Recipients().JoinedText());
    // Each parse starts the list afresh, so the text carries what is there already.
    if (message.CCList().Count() > 0)
        envelope->ParseAddressList(envelope->JoinedText() + ", " + message.CCList().JoinedText());
    if (message.BccList().Count() > 0)
        envelope->ParseAddressList(envelope->JoinedText() + ", " + message.BccList().JoinedText());
    CheckEnvelope(message, *envelope);

    LogIn();
    message.ExtraHeaders().SetHeader("X-Mailer", MailAgent);
    SendEnvelope(message, *envelope);
}

void TKvSMTP::SendFarewell()
{
    TKvSMTPBase::SendFarewell();
    SendCommand("QUIT", int16_t(221));
}

void TKvSMTP::DropConnection(bool notifyPeer)
{
    try {
        TKvSMTPBase::DropConnection(notifyPeer);
    } catch (...) {
        isAuthenticated_ = false;
        throw;
    }
    isAuthenticated_ = false;
}

void TKvSMTP::ExpandMailingList(const std::string& name)
{
    SendCommand("EXPN " + name, TKvReplyCodes{250, 251});
}

std::string TKvSMTP::VerifyAddress(const std::string& name)
{
    SendCommand("VRFY " + name, TKvReplyCodes{250, 251});
    const TStringList& text = LastReply()->Text();
    return text.Empty() ? std::string() : text[0];
}
