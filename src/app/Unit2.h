// The settings window: sender, server, subject, letter format, authentication and the recipient
// list with its check marks. Its controls are the live settings the mailing run reads; the window
// reads the settings file when it is created and writes it when it is destroyed.
#pragma once

#include <memory>
#include <string>

#include "KvControls.h"
#include "KvDialogs.h"
#include "KvForms.h"

class TForm2 : public kv::ui::TForm {
public:
    TForm2();
    ~TForm2() override;

    // Controls, named as the window's design names them.
    kv::ui::TGroupBox* GroupBox1;        // sender
    kv::ui::TLabeledEdit* LabeledEdit1;  // sender's address
    kv::ui::TLabeledEdit* LabeledEdit2;  // sender's name
    kv::ui::TGroupBox* GroupBox2;        // SMTP server
    kv::ui::TLabeledEdit* LabeledEdit3;  // server
    kv::ui::TLabeledEdit* LabeledEdit7;  // port
    kv::ui::TLabeledEdit* LabeledEdit8;  // connect time-out, ms
    kv::ui::TLabeledEdit* LabeledEdit6;  // subject
    kv::ui::TCheckBox* CheckBox2;        // send as HTML
    kv::ui::TGroupBox* GroupBox6;        // authentication
    kv::ui::TCheckBox* CheckBox1;        // "Авторизация"
    kv::ui::TLabeledEdit* LabeledEdit4;  // login
    kv::ui::TLabeledEdit* LabeledEdit5;  // password
    kv::ui::TLabeledEdit* LabeledEdit10; // password repetition
    kv::ui::TGroupBox* GroupBox4;        // recipients
    kv::ui::TLabel* Label1;              // "Всего пунктов: %d"
    kv::ui::TCheckListBox* CheckListBox1;
    kv::ui::TBitBtn* BitBtn3;  // "Открыть"
    kv::ui::TBitBtn* BitBtn4;  // "Сохранить"
    kv::ui::TBitBtn* BitBtn5;  // "Добавить"
    kv::ui::TBitBtn* BitBtn6;  // "Удалить"
    kv::ui::TBitBtn* BitBtn8;  // "Отметить все"
    kv::ui::TBitBtn* BitBtn9;  // "Снять метки"
    kv::ui::TBitBtn* BitBtn7;  // "Очистить"
    kv::ui::TBitBtn* BitBtn15; // "Сбросить"
    kv::ui::TBitBtn* BitBtn1;  // "Применить"

    // Window handlers.
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void CheckBox1Click();
    void LabeledEdit1Change();
    void BitBtn1Click();
    void BitBtn3Click();
    void BitBtn4Click();
    void BitBtn5Click();
    void BitBtn6Click();
    void BitBtn7Click();
    void BitBtn8Click();
    void BitBtn9Click();
    void BitBtn15Click();

    void UpdateRecipientCount();
    void LoadSettings();
    void SaveSettings();

    // The settings file: WindowsDirectory() + "/korvata.ini".
    static std::string SettingsFileName();
    // The server host names the window starts with and the reset puts back.
    static const char* const InitialSmtpServer;
    static const char* const ResetSmtpServer;

    // The decorative pictures in the room the blanks of the group captions, the subject's label
    // and the HTML box leave; placed once the window is fitted to its font.
    kv::ui::TLabel* Picture1; // sender
    kv::ui::TLabel* Picture2; // server
    kv::ui::TLabel* Picture3; // authentication
    kv::ui::TLabel* Picture4; // recipients
    kv::ui::TLabel* Picture5; // subject
    kv::ui::TLabel* Picture6; // HTML

private:
    void BuildLayout();
    void PlacePictures();

    // Used only when there is no main window to borrow the file dialogs from.
    std::unique_ptr<kv::ui::TOpenDialog> ownOpenDialog_;
    std::unique_ptr<kv::ui::TOpenDialog> ownSaveDialog_;
};

// Created by the program block right after Form1; null before and after.
extern TForm2* Form2;
