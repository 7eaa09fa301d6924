// The main window: tool bar, letter editor, attachment list, report and status bar, with the
// commands of the letter and of the attachments.
#pragma once

#include <cstdint>
#include <string>

#include "KvControls.h"
#include "KvDialogs.h"
#include "KvForms.h"
#include "KvWebBrowser.h"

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

    // Window handlers.
    void FormCreate();
    void FormShow();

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
    std::string DocumentHtml();
    std::string DocumentText();
    void CheckDocumentCharset();

    // Places the progress bar over status panel 0.
    void PlaceProgressBar();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildImages();
    void BuildMenus();
    void BuildLayout();
    void WaitWhileLoading();

    bool progressPlaced_ = false;
};

extern TForm1* Form1;
