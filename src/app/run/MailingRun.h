// The mailing run: one letter to every checked recipient of the list, one SMTP session each, with
// the report lines of the run and the reason of every failure. The run takes the letter as a
// value, reads the recipients and each letter's settings afresh through TRunSettings, and tells
// what happens through its events; it knows no window. It owns the two mail components.
//
// A run is Begin, Send, End: the caller may do its own work between them (take the letter), and
// calls End also when Send raises. Everything runs on the caller's thread; PumpEvents is called
// at the points where a desktop program lets its window messages run (after every recipient,
// after every attached file, in every event of the session, in every wait for the network), and
// what runs there may call RequestStop.
#pragma once

#include <cstdint>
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

    // The mail components, created and freed with the run.
    TKvSMTP* KvSMTP1;
    TKvMessage* KvMessage1;
    // KvSMTP1's TLS handler, owned by it. Certificates are verified against the system's trust
    // store; the tests add their own CA through its ExtraCAFile, nothing in the program does.
    TKvSSLIOHandlerSocketOpenSSL* KvSSLIOHandler1;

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

    // Run start: clears the stop request, takes a new TLS context (a trust store changed since
    // the last run is read again), lets PumpEvents run while a session waits for the network.
    void Begin();
    // The report lines of the letter's notes, then the walk over the recipient list (its length
    // taken now). Raises what reading the settings raises (a port that is no number, an entry past
    // the list's end); every error of a session is caught and reported.
    void Send(const TRunLetter& letter, const TRunSettings& settings);
    // Run end: the stop line after a stop request, then the totals line.
    void End(const TRunSettings& settings);
    bool Active() const { return active_; }

    // The run stops before its next recipient; a running session is never interrupted. Outside
    // a run the request waits, and the next run clears it.
    void RequestStop() { StopRequested = true; }
    bool StopRequested = false;
    // Letters the server accepted in the current run.
    int SentCount = 0;

    // One letter to one recipient through KvSMTP1; true when the server accepted it. Every error
    // of the session is caught here and worded in SendFailure; the message is left empty in every
    // case. The time-out bounds the connect and every reply. An HTML letter with pictures is
    // multipart/related (RFC 2387), inside multipart/mixed when files are attached.
    bool SendLetter(TKvMessage* message, const TLetterSettings& settings, const TRunLetter& letter,
                    const std::string& toAddress, const std::string& toName, const TStringList& attachments);
    // Why the last SendLetter failed, as the report's reason line says it (without its "> "
    // prefix); empty after a success.
    std::string SendFailure;
    // The report line that ends the run after the last SendLetter, when its failure would be
    // every further recipient's too (the server refused the login or offers no AUTH LOGIN for it,
    // the letter is over the server's size limit); empty otherwise.
    std::string SendStopsRun;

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

private:
    void Pump();
    void Report(const std::string& line);
    std::string Now() const;

    bool active_ = false;
    bool inNetworkWait_ = false;
    std::unique_ptr<TKvSMTP> smtp_;
    std::unique_ptr<TKvMessage> message_;
};
