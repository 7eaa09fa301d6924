// The mailing run: one letter to every checked recipient of the list, one SMTP session each, with
// the report lines of the run and the reason of every failure. The run takes the letter as a
// value, reads the recipients and each letter's settings afresh through TRunSettings, and tells
// what happens through its events; it knows no window. It owns the two mail components, and
// nothing outside reaches them: a window starts, stops and shows a run through this face alone.
//
// A run is Begin, Send, End: the caller may do its own work between them (take the letter), and
// calls End also when Send raises. Everything runs on the caller's thread; PumpEvents is called
// at the points where a desktop program lets its window messages run (after every recipient,
// after every attached file, in every event of the session, in every wait for the network), and
// what runs there may call RequestStop.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "KvSSLIOHandler.h"
#include "RunLetter.h"
#include "RunSettings.h"
#include "client/KvExplicitTLSClientServerBase.h"
#include "message/KvMessage.h"

class TKvSMTP;

class TMailingRun {
public:
    TMailingRun();
    ~TMailingRun();
    TMailingRun(const TMailingRun&) = delete;
    TMailingRun& operator=(const TMailingRun&) = delete;

    // Events. None needs to be set.
    // A checked entry is reached: its place in the whole list and the entry as shown (its control
    // characters escaped). Comes before the entry's first report line.
    std::function<void(int index, const std::string& shownEntry)> OnRecipient;
    // A line of the run's own for the report.
    std::function<void(const std::string& line)> OnReportLine;
    // A status text of the session (escaped), one report line each.
    std::function<void(const std::string& text)> OnStatus;
    // After every recipient reached: the report's last line is to be brought into view.
    std::function<void()> OnScrollReport;
    // The letter's body goes out: its size in bytes (everything the writer produces after the
    // header block), then the bytes written so far, then the end.
    std::function<void(int64_t size)> OnProgressBegin;
    std::function<void(int64_t position)> OnProgress;
    std::function<void()> OnProgressEnd;
    // Lets pending window messages run.
    std::function<void()> PumpEvents;
    // The date and time the report lines show.
    std::function<std::string()> NowText;

    // Run start: no letter sent yet, no stop asked; takes a new TLS context (a trust store
    // changed since the last run is read again); lets PumpEvents run while a session waits for
    // the network, until End.
    void Begin();
    // The report lines of the letter's notes, then the walk over the recipient list (its length
    // taken now). Raises what reading the settings raises (a port that is no number, an entry past
    // the list's end); every error of a session is caught and reported.
    void Send(const TRunLetter& letter, const TRunSettings& settings);
    // The run stops before its next recipient; a running session is never interrupted. Outside
    // a run there is nothing to stop: the next run starts afresh.
    void RequestStop();
    // Run end: the stop line after a stop request, then the totals line.
    void End(const TRunSettings& settings);
    // From Begin to End.
    bool Active() const { return state_ != rsIdle; }

private:
    // What tests reach beyond this face (tests/support/MailingRunSeam.h): the session, the
    // message and the TLS handler.
    friend class TMailingRunSeam;

    enum TRunState {
        rsIdle,          // no run
        rsSending,       // between Begin and End
        rsStopRequested, // between Begin and End, and the user asked to stop
    };
    // The one place the state changes. While a run is active the network waits let PumpEvents run.
    void SetState(TRunState next);

    // One letter to one recipient: whether the server accepted it, and if not why (the reason
    // line's text, without its "> " prefix) and whether the run ends here.
    struct TLetterOutcome {
        bool sent = false;
        std::string reason;
        std::string stopLine;
    };
    // Every error of the session is caught and worded; the message is left empty in every case.
    // The time-out bounds the connect and every reply.
    TLetterOutcome SendLetter(const TLetterSettings& settings, const TRunLetter& letter, const std::string& entry,
                              const TStringList& attachments);
    // The message of one letter. An HTML letter with pictures is multipart/related (RFC 2387),
    // inside multipart/mixed when files are attached. EKvAttachmentFileError for a file that
    // cannot be sent.
    void FillMessage(const TLetterSettings& settings, const TRunLetter& letter, const std::string& entry,
                     const TStringList& attachments);
    void ConfigureSession(const TLetterSettings& settings);
    // Connect, send, QUIT: whether the server accepted the letter; failure the first error of
    // the session (one of the QUIT after the letter does not replace it, nor make it fail).
    bool Deliver(std::exception_ptr& failure);
    // The session is closed, also after a failure half-way.
    void CloseSession();
    // The reason and the stop line for a failed letter; the password stays out of them.
    TLetterOutcome WordFailure(std::exception_ptr failure, const TLetterSettings& settings) const;

    // TLS from the first byte on the implicit-TLS port, STARTTLS (when offered) on any other.
    static TKvUseTLS TLSModeForPort(int port, int implicitTLSPort);
    // A reply time-out for a time-out field of 0 or less, which would otherwise mean no limit.
    static constexpr int FallbackReplyTimeoutMs = 120000;

    // Events of the mail components.
    void KvSMTP1Status(TObject* ASender, TKvStatus AStatus, const std::string& AStatusText);
    void KvSMTP1WorkBegin(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax);
    void KvSMTP1Work(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount);
    void KvSMTP1WorkEnd(TObject* ASender, TWorkMode AWorkMode);
    void KvMessage1InitializeISO(TTransfer& VTransferHeader, char& VHeaderEncoding, std::string& VCharSet);

    void Pump();
    void Report(const std::string& line);
    std::string Now() const;

    TRunState state_ = rsIdle;
    // Letters the server accepted in the current run.
    int sentCount_ = 0;
    std::unique_ptr<TKvSMTP> smtp_;
    std::unique_ptr<TKvMessage> message_;
    // The session's TLS handler, owned by it. Certificates are verified against the system's
    // trust store; nothing in the program adds to it.
    TKvSSLIOHandlerSocketOpenSSL* tls_ = nullptr;
};
