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
#include "coders/KvCoderMIME.h"
#include "message/KvAttachmentFile.h"
#include "message/KvText.h"
#include "smtp/KvSMTP.h"

using kv::run::Text;

namespace {

void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
    if (what.empty())
        return;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
        text.replace(p, what.size(), with);
}

} // namespace

TMailingRun::TMailingRun()
{
    smtp_ = NewComponent<TKvSMTP>();
    KvSMTP1 = smtp_.get();
    KvSMTP1->OnStatus = [this](TObject* s, TKvStatus st, const std::string& text) { KvSMTP1Status(s, st, text); };
    KvSMTP1->OnWorkBegin = [this](TObject* s, TWorkMode m, int64_t max) { KvSMTP1WorkBegin(s, m, max); };
    KvSMTP1->OnWork = [this](TObject* s, TWorkMode m, int64_t count) { KvSMTP1Work(s, m, count); };
    KvSMTP1->OnWorkEnd = [this](TObject* s, TWorkMode m) { KvSMTP1WorkEnd(s, m); };
    // Every session can run TLS: from the first byte on the implicit-TLS port, after STARTTLS on
    // the others. The handler stays attached for every session and reports its connect texts.
    KvSSLIOHandler1 = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(*smtp_);
    KvSSLIOHandler1->OnStatus = KvSMTP1->OnStatus;
    KvSMTP1->SetIOHandler(KvSSLIOHandler1);
    // A server without STARTTLS is used as it is for a letter without log-in (a local relay); a
    // log-in never goes over a connection that is not encrypted.
    KvSMTP1->OnTLSNotAvailable = [this](TObject*, bool& VContinue) {
        VContinue = KvSMTP1->AuthType == atNone || KvSMTP1->Username.empty();
    };
    KvSMTP1->SetReadTimeout(FallbackReplyTimeoutMs);

    message_ = NewComponent<TKvMessage>();
    KvMessage1 = message_.get();
    KvMessage1->SetAttachmentEncoding("UUE");
    KvMessage1->SetEncoding(meDefault);
    KvMessage1->FromList().Add();
    KvMessage1->SetConvertPreamble(true);
    KvMessage1->OnInitializeISO = [this](TTransfer& t, char& e, std::string& c) { KvMessage1InitializeISO(t, e, c); };
}

TMailingRun::~TMailingRun()
{
    if (active_)
        KvSetNetworkWaitHook(nullptr);
    KvSSLIOHandler1 = nullptr;
    KvSMTP1 = nullptr;
    KvMessage1 = nullptr;
    smtp_.reset();
    message_.reset();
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
    active_ = true;
    StopRequested = false;
    // One TLS context serves the run's sessions; a trust store changed since the last run is
    // read again for this one.
    KvSSLIOHandler1->ResetTLSContext();
    // While a session waits for the network the window keeps painting and taking input, and
    // "Стоп" and the close question reach the run. A pass that runs inside another (a modal
    // window opened from one) lets no further pass start.
    KvSetNetworkWaitHook([this] {
        if (inNetworkWait_)
            return;
        inNetworkWait_ = true;
        try {
            Pump();
        } catch (...) {
            inNetworkWait_ = false;
            throw;
        }
        inNetworkWait_ = false;
    });
}

void TMailingRun::End(const TRunSettings& settings)
{
    KvSetNetworkWaitHook(nullptr);
    if (StopRequested) {
        Report(Text(u8"> Отсылка писем прервана пользователем"));
        Report(">");
    }
    Report(kv::Format(Text(u8"> [%s] Успешно отправлено: %d/%d"), Now(), SentCount,
                      settings.Available() ? settings.CheckedRecipientCount() : 0));
    active_ = false;
}

void TMailingRun::Send(const TRunLetter& letter, const TRunSettings& settings)
{
    // Outside text (references the letter names): control characters are shown as escapes.
    for (const std::string& note : letter.notes)
        Report(kv::EscapeControls(note));
    // Fixed for the run: entries added meanwhile are not visited.
    const int n = settings.Available() ? settings.RecipientCount() : 0;
    for (int i = 0; i < n; ++i) {
        if (StopRequested)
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
            const std::string address = kv::EntryAddress(entry);
            if (kv::IsValidAddress(address)) {
                const bool ok = SendLetter(KvMessage1, settings.LetterSettings(), letter, address, kv::EntryName(entry),
                                           settings.Attachments());
                if (ok) {
                    Report(kv::Format(Text(u8"> [%s] Отправка произведена успешно"), Now()));
                    ++SentCount;
                } else {
                    Report(kv::Format(Text(u8"> [%s] Отправка провалена"), Now()));
                    if (!SendFailure.empty())
                        Report(Text(u8"> Причина: ") + kv::EscapeControls(SendFailure));
                }
                Report(">");
                // Every further recipient would fail the same way: the run ends here, as after
                // "Стоп".
                if (!SendStopsRun.empty()) {
                    Report(SendStopsRun);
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

bool TMailingRun::SendLetter(TKvMessage* message, const TLetterSettings& settings, const TRunLetter& letter,
                             const std::string& toAddress, const std::string& toName, const TStringList& attachments)
{
    const auto& [subject, fromAddress, fromName, html, authenticate, userName, password, server, port, timeout] =
        settings;
    SendFailure.clear();
    SendStopsRun.clear();
    if (!message)
        return false;
    bool result = false;
    std::exception_ptr failure;
    try {
        message->SetContentType("multipart/mixed");
        message->SetCharSet("windows-1251");
        message->SetSubject(subject);
        TKvMessageParts& parts = message->MessageParts();
        // The letter's pictures stand beside its text in one multipart/related, whose first part,
        // the text, is its root (RFC 2387, section 3.2); attached files come after it.
        const bool related = html && !letter.pictures.empty();
        int group = -1;
        if (related) {
            const std::string relatedType = "multipart/related; type=\"text/html\"";
            if (attachments.Count() > 0) {
                TKvText::Create(parts)->SetContentType(relatedType);
                group = 0;
            } else {
                message->SetContentType(relatedType);
            }
        }
        TStringList lines;
        lines.SetText(letter.text);
        TKvText* part = TKvText::Create(parts, &lines);
        part->SetContentType(html ? "text/html" : "text/plain");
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
        TKvEMailAddressItem* to = message->Recipients().Add();
        to->SetAddress(toAddress);
        to->SetName(toName);
        // A file that went away or cannot be read since the run began fails this letter: it
        // must not go out without the file and be reported as sent.
        const int count = attachments.Count();
        for (int i = 0; i < count; ++i) {
            TKvAttachmentFileFault fault = affMissing;
            int error = 0;
            if (!KvCheckAttachmentFile(attachments[i], fault, error))
                throw EKvAttachmentFileError("Attachment file cannot be sent.", fault, attachments[i], error);
            TKvAttachmentFile::Create(message->MessageParts(), attachments[i]);
            Pump();
        }
        message->From().SetAddress(fromAddress);
        message->From().SetName(fromName);

        KvSMTP1->AuthType = atNone;
        if (authenticate) {
            KvSMTP1->AuthType = atDefault;
            KvSMTP1->Username = userName;
            KvSMTP1->Password = password;
        }
        KvSMTP1->SetHost(server);
        KvSMTP1->SetConnectTimeout(timeout);
        KvSMTP1->SetReadTimeout(timeout > 0 ? timeout : FallbackReplyTimeoutMs);
        // Before the port: the mode setter moves a port that equals the implicit-TLS one.
        KvSMTP1->SetUseTLS(TLSModeForPort(port, KvSMTP1->ImplicitTLSPort));
        KvSMTP1->SetPort(port);

        KvSMTP1->OpenConnection();
        if (KvSMTP1->IsConnected()) {
            try {
                KvSMTP1->SendMail(*message);
                result = true;
            } catch (const EKvException&) {
                failure = std::current_exception();
            }
            // A refused letter still ends with QUIT; a session that broke off is only closed.
            if (!failure || kv::run::FarewellAfter(failure))
                KvSMTP1->DropConnection();
        }
    } catch (const EKvException&) {
        // An error while saying QUIT after an accepted or refused letter changes neither the
        // outcome nor its reason.
        if (!failure)
            failure = std::current_exception();
    }
    try {
        // A session that failed half-way must not leave the socket open for the next recipient.
        if (KvSMTP1->IsConnected())
            KvSMTP1->DropConnection(false);
    } catch (const EKvException&) {
    }
    message->ResetMessage();
    if (!result && failure) {
        SendFailure = kv::run::FailureText(failure, KvSMTP1->ReadTimeout());
        SendStopsRun = kv::run::RunStopText(failure, KvSMTP1->LoginRefused());
        // A server may repeat what it was sent (the password goes out in UTF-8); the password
        // stays out of the report.
        if (authenticate && !password.empty()) {
            auto encoder = NewComponent<TKvEncoderMIME>();
            for (const std::string& form : {password, kv::Cp1251ToUtf8(password)}) {
                ReplaceAll(SendFailure, form, "***");
                ReplaceAll(SendFailure, encoder->EncodeText(form), "***");
            }
        }
    }
    return result;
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
    const std::optional<TKvSMTPMessageSize>& size = KvSMTP1->MessageSize();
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
