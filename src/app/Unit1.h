// The main window: tool bar, letter editor, attachment list, report and status bar, with the
// commands of the letter and of the attachments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KvComponent.h"
#include "KvControls.h"
#include "KvDialogs.h"
#include "KvForms.h"
#include "KvWebBrowser.h"
#include "LetterFiles.h"
#include "client/KvExplicitTLSClientServerBase.h"
#include "message/KvMessage.h"

class TKvSMTP;
class TForm2;

class TForm1 : public kv::ui::TForm {
public:
    TForm1();
    ~TForm1() override;

    // Controls, named as the window's design names them.
    kv::ui::TImageList* ImageList1;
    kv::ui::TToolBar* ToolBar1;
    kv::ui::TToolButton* ToolButton1; // "Настройки"
    kv::ui::TToolButton* ToolButton4; // "Пуск"
    kv::ui::TToolButton* ToolButton5; // "Стоп"
    kv::ui::TGroupBox* GroupBox3;
    kv::ui::TKvWebBrowser* WebBrowser1;
    kv::ui::TGroupBox* GroupBox7;
    kv::ui::TListBox* ListBox1; // attachments
    kv::ui::TGroupBox* GroupBox5;
    kv::ui::TListBox* ListBox2; // report
    kv::ui::TStatusBar* StatusBar1;
    kv::ui::TProgressBar* ProgressBar1;
    kv::ui::TOpenDialog* OpenDialog1;
    kv::ui::TSaveDialog* SaveDialog1;
    kv::ui::TPopupMenu* PopupMenu1; // report
    kv::ui::TPopupMenu* PopupMenu2; // attachments

    // Main menu.
    QMenu* N4; // "Сообщение"
    kv::ui::TMenuItem *N8, *N9, *N15, *N17, *N11, *N12, *N22;
    QMenu* N5; // "Файлы"
    kv::ui::TMenuItem *N19, *N20, *N23;
    QMenu* N7; // "Сервис"
    kv::ui::TMenuItem* N25;
    QMenu* N27; // "Отсылка"
    kv::ui::TMenuItem *N28, *N29;
    QMenu* N26; // "Справка"
    kv::ui::TMenuItem* N6;
    // Pop-up items.
    kv::ui::TMenuItem *N1, *N3, *N13, *N24, *N31;

    // The mail components, created and freed with the window.
    TKvSMTP* KvSMTP1;
    TKvMessage* KvMessage1;
    // KvSMTP1's TLS handler, owned by it. Certificates are verified against the system's trust
    // store; the tests add their own CA through its ExtraCAFile, nothing in the program does.
    TKvSSLIOHandlerSocketOpenSSL* KvSSLIOHandler1;

    // Window handlers. The create handler leaves the blank letter to the message loop once the
    // window has been shown, so the window shows without waiting for the browser; EditorStarted
    // tells when it is done.
    void FormCreate();
    void FormShow();
    // Asks before the window closes while letters are going out.
    void FormCloseQuery(bool& canClose);

    // Letter commands.
    void N8Click();  // load
    void N9Click();  // save the text
    void N15Click(); // stop loading
    void N17Click(); // refresh
    void N11Click(); // import
    void N12Click(); // export
    void N22Click(); // clear the letter
    void WebBrowser1ProgressChange(int progress, int progressMax);

    // Attachments.
    void N19Click();
    void N20Click();
    void N23Click();
    void N13Click() { N19Click(); }
    void N24Click() { N20Click(); }
    void N31Click() { N23Click(); }

    // Report and About box.
    void N1Click();
    void N3Click();
    void N6Click();

    void UpdateAttachmentHint();
    int64_t TotalFileSize();
    // Size of one file; a file that cannot be opened counts 0.
    static int64_t FileSizeOf(const std::string& fileName);

    // The letter as the mailing run takes it: markup or plain text, cp1251; " " without a document.
    // The markup keeps the document's DOCTYPE, says windows-1251 where it names a charset and
    // writes characters cp1251 lacks as references.
    // EKvDocumentReadError when the document does not answer.
    std::string DocumentHtml();
    std::string DocumentText();
    // A picture that goes with every letter of a run: read once, named by its Content-ID.
    struct TLetterPicture {
        std::string contentId; // without the angle brackets
        std::string mimeType;
        std::string fileName;
        std::shared_ptr<const std::string> bytes;
    };
    // The letter as one run sends it: its text and, for an HTML letter, the pictures it shows
    // from its own files, which its text names by cid: (its archive's stylesheets are inlined).
    struct TLetter {
        std::string text;
        std::vector<TLetterPicture> pictures;
        // What the report tells before the first recipient, one line each: what the letter
        // leaves out (references it could not carry).
        std::vector<std::string> notes;
    };
    // " " for an empty letter. EKvDocumentReadError, with the text the run shows, for a letter that
    // cannot be read back or reads back empty while the editor shows text: sent, it would go out
    // blank to every recipient.
    TLetter TakeLetter(bool html);
    // Where the letter's own pictures and stylesheets come from: the web archive it was imported
    // from, its local files, its data: URIs.
    TLetterFiles LetterFiles;
    void CheckDocumentCharset();

    // Places the progress bar over status panel 0.
    void PlaceProgressBar();
    // The blank letter in design mode, the character-set line and the progress bar's place.
    void OpenBlankLetter();
    bool EditorStarted = false;

    // "Настройки": the settings window, modal.
    void N25Click();
    // "Пуск": the mailing run over the recipient list of the settings window.
    void N28Click();
    // "Стоп": the run stops before its next recipient.
    void N29Click();

    // One message box per failed check; true when the run may start.
    bool ValidateSettings();
    // Every file of the attachment list must be a readable regular file; otherwise one message
    // box names the others and the run does not start.
    bool CheckAttachments();
    int CheckedRecipientCount();
    void BeginMailing();
    void EndMailing();
    void ScrollReportToEnd();
    // One letter to one recipient through KvSMTP1; true when the server accepted it. Every error of
    // the session is caught here and worded in SendFailure; the message is left empty in every
    // case. The time-out bounds the connect and every reply.
    // What one letter takes from the settings window, read afresh for every recipient (the window
    // may change in a pass of window messages). Port and time-out raise the conversion error for
    // a text that is no number, the port first.
    struct TLetterSettings {
        std::string subject;
        std::string fromAddress;
        std::string fromName;
        bool html = false;
        bool authenticate = false;
        std::string userName;
        std::string password;
        std::string server;
        int port = 0;
        int timeout = 0;
        static TLetterSettings Read(const TForm2& settings);
    };
    // An HTML letter with pictures is multipart/related (RFC 2387), inside multipart/mixed when
    // files are attached.
    bool SendLetter(TKvMessage* message, const TLetterSettings& settings, const TLetter& letter,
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

    // The run's state.
    bool MailingActive = false;
    bool StopRequested = false;
    std::string SavedTitle;
    int SentCount = 0;

    // The local date and time as the report shows it: short date, then the long time.
    static std::string NowText();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildImages();
    void BuildMenus();
    void BuildLayout();
    void CreateMailComponents();
    void WaitWhileLoading();

    bool progressPlaced_ = false;
    bool blankLetterDue_ = false;
    bool inNetworkWait_ = false;
    std::unique_ptr<TKvSMTP> smtp_;
    std::unique_ptr<TKvMessage> message_;
    // Owners behind the published OpenDialog1, SaveDialog1 and ImageList1.
    std::unique_ptr<kv::ui::TOpenDialog> openDialog_;
    std::unique_ptr<kv::ui::TSaveDialog> saveDialog_;
    std::unique_ptr<kv::ui::TImageList> imageList_;
};

extern TForm1* Form1;
