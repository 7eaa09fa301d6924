// The main window: tool bar, letter editor, attachment list, report and status bar, with the
// commands of the letter and of the attachments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KvComponent.h"
#include "KvControls.h"
#include "KvDialogs.h"
#include "KvForms.h"
#include "KvWebBrowser.h"
#include "LetterFiles.h"
#include "run/MailingRun.h"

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

    // The mailing run, which the window starts, stops and shows; it holds the mail components,
    // created and freed with the window.
    TMailingRun& Run() { return *run_; }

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
    // The letter as one run sends it (run/RunLetter.h).
    using TLetterPicture = TRunLetterPicture;
    using TLetter = TRunLetter;
    // " " for an empty letter. EKvDocumentReadError, with the text the run shows, for a letter that
    // cannot be read back or reads back empty while the editor shows text: sent, it would go out
    // blank to every recipient.
    TLetter TakeLetter(bool html);
    // Where the letter's own pictures and stylesheets come from: the web archive it was imported
    // from, its local files, its data: URIs.
    TLetterFiles LetterFiles;
    void CheckDocumentCharset();
    // The character-set line, then one line for each file the letter leaves out.
    void ReportLetter();
    // The letter as it stood before a load or an import, to stand again when the new document
    // gives an empty letter: one page of its own (no markup for a blank letter).
    struct TLetterBackup {
        std::string markup;
        TLetterFiles files;
        bool unreadable = false; // the letter did not answer: nothing to stand again
    };
    TLetterBackup BackUpLetter();
    // After a load or an import: when a document with content gave an empty letter, a message box
    // says so and the letter before stands again; when it cannot, no run mails the editor's
    // letter until another is loaded.
    void KeepLetterIfEmpty(const std::string& fileName, TLetterBackup& backup);
    // After a load or an import whose document the browser did not show in time: a message box
    // says so and the letter before stands again.
    void KeepLetterNotShown(const std::string& fileName, TLetterBackup& backup);
    // The letter before a load or an import in the editor again, with its files.
    void RestoreLetter(TLetterBackup& backup);
    // Whether the editor's document shows anything (kv::ui::PageShowsContent), judged once the
    // browser has finished with it. EKvDocumentReadError when it does not answer.
    bool LetterShowsContent();
    bool letterUnread_ = false;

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
    // What one letter takes from the settings window, read afresh for every recipient. Port and
    // time-out raise the conversion error for a text that is no number, the port first.
    static TLetterSettings ReadLetterSettings(const TForm2& settings);
    // A run is going on: the run's own state.
    bool MailingActive() const { return run_->Active(); }
    // The application's title as it was when the run began.
    std::string SavedTitle;

    // The local date and time as the report shows it: short date, then the long time.
    static std::string NowText();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // How a chosen letter file becomes the editor's document.
    enum class TLetterForm {
        lfText,     // read as text
        lfRichText, // converted from RTF to HTML
        lfPage,     // shown as the browser shows the file
    };
    // What "Загрузить" and "Импорт" differ in: the files the dialog offers, how a chosen file
    // becomes the document, and whether a cancelled dialog still ends as a load does (the
    // character-set line, the bar hidden, " Готово").
    struct TLetterCommand {
        std::u8string_view filter;
        TLetterForm (*formOf)(const std::string& fileName);
        bool cancelEndsAsALoad;
    };
    // The letter from a file the user chooses: read before anything changes (a file that cannot
    // be read leaves the letter as it was), shown in place of the letter, which stands again when
    // the new document gives an empty letter or is not shown in time.
    void LoadLetter(const TLetterCommand& command);
    void BuildImages();
    void BuildMenus();
    void BuildLayout();
    void CreateMailComponents();
    // False when the browser did not show the document in time (the load has been stopped).
    bool WaitWhileLoading();

    bool progressPlaced_ = false;
    bool blankLetterDue_ = false;
    std::unique_ptr<TMailingRun> run_;
    // The run reads the settings window through this.
    std::unique_ptr<TRunSettings> runSettings_;
    // Owners behind the published OpenDialog1, SaveDialog1 and ImageList1.
    std::unique_ptr<kv::ui::TOpenDialog> openDialog_;
    std::unique_ptr<kv::ui::TSaveDialog> saveDialog_;
    std::unique_ptr<kv::ui::TImageList> imageList_;
};

extern TForm1* Form1;
