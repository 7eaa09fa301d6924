#include "MailingRun.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "FailureText.h"
#include "KvComponent.h"
#include "KvIOHandler.h"
#include "KvSysUtils.h"
#include "MemoryAttachment.h"
#include "RunText.h"
#include "SpecUtils.h"
#include "message/KvAttachmentFile.h"
#include "message/KvText.h"
#include "smtp/KvSMTP.h"

using kv::run::Text;

TMailingRun::TMailingRun()
{
    smtp_ = NewComponent<TKvSMTP>();
    smtp_->OnStatus = [this](TObject* s, TKvStatus st, const std::string& text) { KvSMTP1Status(s, st, text); };
    smtp_->OnWorkBegin = [this](TObject* s, TWorkMode m, int64_t max) { KvSMTP1WorkBegin(s, m, max); };
    smtp_->OnWork = [this](TObject* s, TWorkMode m, int64_t count) { KvSMTP1Work(s, m, count); };
    smtp_->OnWorkEnd = [this](TObject* s, TWorkMode m) { KvSMTP1WorkEnd(s, m); };
    // Every session can run TLS: from the first byte on the implicit-TLS port, after STARTTLS on
    // the others. The handler stays attached for every session and reports its connect texts.
    tls_ = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(*smtp_);
    tls_->OnStatus = smtp_->OnStatus;
    smtp_->SetIOHandler(tls_);
    // A server without STARTTLS is used as it is for a letter without log-in (a local relay); a
    // log-in never goes over a connection that is not encrypted.
    smtp_->OnTLSNotAvailable = [this](TObject*, bool& VContinue) {
        VContinue = smtp_->AuthType == atNone || smtp_->Username.empty();
    };
    smtp_->SetReadTimeout(FallbackReplyTimeoutMs);

    message_ = NewComponent<TKvMessage>();
    message_->SetAttachmentEncoding("UUE");
    message_->SetEncoding(meDefault);
    message_->FromList().Add();
    message_->SetConvertPreamble(true);
    message_->OnInitializeISO = [this](TTransfer& t, char& e, std::string& c) { KvMessage1InitializeISO(t, e, c); };
}

TMailingRun::~TMailingRun()
{
    SetState(rsIdle);
    tls_ = nullptr;
    smtp_.reset();
    message_.reset();
}

void TMailingRun::SetState(TRunState next)
{
    const bool wasActive = state_ != rsIdle;
    state_ = next;
    if (wasActive == (next != rsIdle))
        return;
    if (next != rsIdle) {
        // While a session waits for the network the window keeps painting and taking input, and
        // "Стоп" and the close question reach the run. The network layer runs the hook inside no
        // pass of its own, so a modal window opened from a pass starts no further pass.
        KvSetNetworkWaitHook([this] { Pump(); });
    } else {
        KvSetNetworkWaitHook(nullptr);
    }
}

void TMailingRun::Pump()
{
    if (PumpEvents)
        PumpEvents();
}

void TMailingRun::Report(const std::string& line)
{
    if (OnReportLine)
        OnReportLine(line);
}

std::string TMailingRun::Now() const
{
    return NowText ? NowText() : std::string();
}

void TMailingRun::Begin()
{
    sentCount_ = 0;
    // One TLS context serves the run's sessions; a trust store changed since the last run is
    // read again for this one.
    tls_->ResetTLSContext();
    SetState(rsSending);
}

void TMailingRun::RequestStop()
{
    if (state_ == rsSending)
        SetState(rsStopRequested);
}

void TMailingRun::End(const TRunSettings& settings)
{
    const bool stopped = state_ == rsStopRequested;
    SetState(rsIdle);
    if (stopped) {
        Report(Text(u8"> Отсылка писем прервана пользователем"));
        Report(">");
    }
    Report(kv::Format(Text(u8"> [%s] Успешно отправлено: %d/%d"), Now(), sentCount_,
                      settings.Available() ? settings.CheckedRecipientCount() : 0));
}

void TMailingRun::Send(const TRunLetter& letter, const TRunSettings& settings)
{
    // Outside text (references the letter names): control characters are shown as escapes.
    for (const std::string& note : letter.notes)
        Report(kv::EscapeControls(note));
    // Fixed for the run: entries added meanwhile are not visited.
    const int n = settings.Available() ? settings.RecipientCount() : 0;
    for (int i = 0; i < n; ++i) {
        if (state_ == rsStopRequested)
            break;
        // The settings are read afresh at every entry: they may have been changed in a pass of
        // window messages.
        if (!settings.Available())
            break;
        if (settings.RecipientChecked(i)) {
            const std::string entry = settings.Recipient(i);
            // The entry is outside text (a list file may hold anything): its control characters
            // are shown as escapes.
            const std::string shown = kv::EscapeControls(entry);
            if (OnRecipient)
                OnRecipient(i, shown);
            Report(kv::Format(Text(u8"> [%s] Отправка на: %s"), Now(), shown));
            if (kv::IsValidAddress(kv::EntryAddress(entry))) {
                const TLetterSettings letterSettings = settings.LetterSettings();
                const TLetterOutcome outcome = SendLetter(letterSettings, letter, entry, settings.Attachments());
                if (outcome.sent) {
                    Report(kv::Format(Text(u8"> [%s] Отправка произведена успешно"), Now()));
                    ++sentCount_;
                } else {
                    Report(kv::Format(Text(u8"> [%s] Отправка провалена"), Now()));
                    if (!outcome.reason.empty())
                        Report(Text(u8"> Причина: ") + kv::EscapeControls(outcome.reason));
                }
                Report(">");
                // Every further recipient would fail the same way: the run ends here, as after
                // "Стоп".
                if (!outcome.stopLine.empty()) {
                    Report(outcome.stopLine);
                    Report(">");
                    if (OnScrollReport)
                        OnScrollReport();
                    break;
                }
            }
            if (OnScrollReport)
                OnScrollReport();
        }
        Pump();
    }
}

TKvUseTLS TMailingRun::TLSModeForPort(int port, int implicitTLSPort)
{
    return port == implicitTLSPort ? utUseImplicitTLS : utUseExplicitTLS;
}

TMailingRun::TLetterOutcome TMailingRun::SendLetter(const TLetterSettings& settings, const TRunLetter& letter,
                                                    const std::string& entry, const TStringList& attachments)
{
    bool sent = false;
    std::exception_ptr failure;
    try {
        FillMessage(settings, letter, entry, attachments);
        ConfigureSession(settings);
    } catch (const EKvException&) {
        failure = std::current_exception();
    }
    if (!failure)
        sent = Deliver(failure);
    CloseSession();
    message_->ResetMessage();
    if (sent || !failure) {
        TLetterOutcome outcome;
        outcome.sent = sent;
        return outcome;
    }
    return WordFailure(failure, settings);
}

void TMailingRun::FillMessage(const TLetterSettings& settings, const TRunLetter& letter, const std::string& entry,
                              const TStringList& attachments)
{
    TKvMessage& message = *message_;
    message.SetContentType("multipart/mixed");
    message.SetCharSet("windows-1251");
    message.SetSubject(settings.subject);
    TKvMessageParts& parts = message.MessageParts();
    // The letter's pictures stand beside its text in one multipart/related, whose first part,
    // the text, is its root (RFC 2387, section 3.2); attached files come after it.
    const bool related = settings.html && !letter.pictures.empty();
    int group = -1;
    if (related) {
        const std::string relatedType = "multipart/related; type=\"text/html\"";
        if (attachments.Count() > 0) {
            TKvText::Create(parts)->SetContentType(relatedType);
            group = 0;
        } else {
            message.SetContentType(relatedType);
        }
    }
    TStringList lines;
    lines.SetText(letter.text);
    TKvText* part = TKvText::Create(parts, &lines);
    part->SetContentType(settings.html ? "text/html" : "text/plain");
    part->SetCharSet("windows-1251");
    part->SetParentPart(group);
    for (size_t i = 0; related && i < letter.pictures.size(); ++i) {
        const TRunLetterPicture& p = letter.pictures[i];
        TMemoryAttachment* picture = TMemoryAttachment::Create(parts, p.bytes);
        picture->SetFileName(p.fileName);
        picture->SetContentType(p.mimeType);
        picture->SetDisposition("inline");
        picture->SetContentID("<" + p.contentId + ">");
        picture->SetParentPart(group);
    }
    TKvEMailAddressItem* to = message.Recipients().Add();
    to->SetAddress(kv::EntryAddress(entry));
    to->SetName(kv::EntryName(entry));
    // A file that went away or cannot be read since the run began fails this letter: it
    // must not go out without the file and be reported as sent.
    const int count = attachments.Count();
    for (int i = 0; i < count; ++i) {
        TKvAttachmentFileFault fault = affMissing;
        int error = 0;
        if (!KvCheckAttachmentFile(attachments[i], fault, error))
            throw EKvAttachmentFileError("Attachment file cannot be sent.", fault, attachments[i], error);
        TKvAttachmentFile::Create(message.MessageParts(), attachments[i]);
        Pump();
    }
    message.From().SetAddress(settings.fromAddress);
    message.From().SetName(settings.fromName);
}

void TMailingRun::ConfigureSession(const TLetterSettings& settings)
{
    TKvSMTP& smtp = *smtp_;
    smtp.AuthType = atNone;
    if (settings.authenticate) {
        smtp.AuthType = atDefault;
        smtp.Username = settings.userName;
        smtp.Password = settings.password.Text();
    }
    smtp.SetHost(settings.server);
    smtp.SetConnectTimeout(settings.timeout);
    smtp.SetReadTimeout(settings.timeout > 0 ? settings.timeout : FallbackReplyTimeoutMs);
    // Before the port: the mode setter moves a port that equals the implicit-TLS one.
    smtp.SetUseTLS(TLSModeForPort(settings.port, smtp.ImplicitTLSPort));
    smtp.SetPort(settings.port);
}

bool TMailingRun::Deliver(std::exception_ptr& failure)
{
    bool sent = false;
    try {
        smtp_->OpenConnection();
        if (smtp_->IsConnected()) {
            try {
                smtp_->SendMail(*message_);
                sent = true;
            } catch (const EKvException&) {
                failure = std::current_exception();
            }
            // A refused letter still ends with QUIT; a session that broke off is only closed.
            if (!failure || kv::run::FarewellAfter(failure))
                smtp_->DropConnection();
        }
    } catch (const EKvException&) {
        // An error while saying QUIT after an accepted or refused letter changes neither the
        // outcome nor its reason.
        if (!failure)
            failure = std::current_exception();
    }
    return sent;
}

void TMailingRun::CloseSession()
{
    try {
        // A session that failed half-way must not leave the socket open for the next recipient.
        if (smtp_->IsConnected())
            smtp_->DropConnection(false);
    } catch (const EKvException&) {
    }
}

TMailingRun::TLetterOutcome TMailingRun::WordFailure(std::exception_ptr failure, const TLetterSettings& settings) const
{
    TLetterOutcome outcome;
    outcome.reason = kv::run::FailureText(failure, smtp_->ReadTimeout());
    outcome.stopLine = kv::run::RunStopText(failure, smtp_->LoginRefused());
    // A server may repeat what it was sent (the password goes out in UTF-8); the password stays
    // out of the report.
    if (settings.authenticate)
        outcome.reason = kv::run::MaskPassword(outcome.reason, settings.password);
    return outcome;
}

void TMailingRun::KvSMTP1Status(TObject*, TKvStatus, const std::string& AStatusText)
{
    // Status texts carry host names and what the engine took from the server.
    if (OnStatus)
        OnStatus(kv::EscapeControls(AStatusText));
    Pump();
}

void TMailingRun::KvSMTP1WorkBegin(TObject*, TWorkMode AWorkMode, int64_t)
{
    if (AWorkMode != wmWrite)
        return;
    // The bar follows the body only: the size of everything the writer produces after the header
    // block, which the session counted before its envelope.
    const std::optional<TKvSMTPMessageSize>& size = smtp_->MessageSize();
    if (OnProgressBegin)
        OnProgressBegin(std::max<int64_t>(size ? size->BodyOctets : 0, 0));
    Pump();
}

void TMailingRun::KvSMTP1Work(TObject*, TWorkMode AWorkMode, int64_t AWorkCount)
{
    if (AWorkMode == wmWrite && OnProgress)
        OnProgress(AWorkCount);
    Pump();
}

void TMailingRun::KvSMTP1WorkEnd(TObject*, TWorkMode AWorkMode)
{
    if (AWorkMode == wmWrite && OnProgressEnd)
        OnProgressEnd();
    Pump();
}

void TMailingRun::KvMessage1InitializeISO(TTransfer&, char&, std::string& VCharSet)
{
    VCharSet = "windows-1251";
    Pump();
}
