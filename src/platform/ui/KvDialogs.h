// Message boxes, input boxes and file dialogs. Every one of them goes through one replaceable
// service, so the program's tests can answer them and read what they said.
#pragma once

#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace kv::ui {

enum class TMsgKind { mkInformation, mkError, mkYesNo };
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// One file dialog as the program asked for it. Texts are cp1251.
struct TFileDialogRequest {
    bool save = false;
    std::string title;
    std::string filter;   // the program's form: "Description|*.a;*.b|All|*.*"
    std::string qtFilter; // the same, as Qt's file dialog takes it
    int filterIndex = 1;  // 1-based, as the program counts
    std::string initialDir;
    std::string fileName;
    std::string defaultExt;
    bool allowMultiSelect = false;
    bool fileMustExist = false;
    bool pathMustExist = false;
    bool overwritePrompt = false;
};

struct TFileDialogResult {
    bool accepted = false;
    std::vector<std::string> files; // full paths, cp1251
    int filterIndex = 1;
    // Chosen files whose names cp1251 cannot hold, as the system names them (UTF-8); the program
    // refuses them with a message instead of working on a name with "?" in it.
    std::vector<std::string> refused;
};

class TDialogService {
public:
    virtual ~TDialogService() = default;
    // owner may be null (a box of the whole application).
    virtual int MessageBox(QWidget* owner, const std::string& text, const std::string& caption, TMsgKind kind) = 0;
    // Returns false when the user cancelled; value holds the default on entry.
    virtual bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value) = 0;
    virtual TFileDialogResult FileDialog(QWidget* owner, const TFileDialogRequest& request) = 0;
};

// The real dialogs of Qt.
class TQtDialogService : public TDialogService {
public:
    int MessageBox(QWidget* owner, const std::string& text, const std::string& caption, TMsgKind kind) override;
    bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value) override;
    TFileDialogResult FileDialog(QWidget* owner, const TFileDialogRequest& request) override;
};

TDialogService& Dialogs();
// Installs a service and returns the previous one (tests put theirs in and take it out again).
std::unique_ptr<TDialogService> SetDialogService(std::unique_ptr<TDialogService> service);

// The program's filter string in Qt's form: "Все файлы (*.*)|*.*" becomes "Все файлы (*)"; "*.*"
// stands for every file, since names without a dot are files too.
std::string TranslateFilter(const std::string& filter);
// The extension ("html", without the dot) that the filter's type at the 1-based index stands for:
// its first pattern of the form "*.ext"; empty when the type names no single extension.
std::string FilterExtension(const std::string& filter, int filterIndex);

// Convenience calls as the program's code makes them.
void ShowInformation(QWidget* owner, const std::string& text, const std::string& caption);
int AskYesNo(const std::string& text, const std::string& caption); // no owner: a box of the application
std::string InputBox(const std::string& caption, const std::string& prompt, const std::string& defaultValue);

// Open and save dialogs as components with the properties the program sets.
class TOpenDialog {
public:
    explicit TOpenDialog(QWidget* owner, bool save = false) : owner_(owner), save_(save) {}
    virtual ~TOpenDialog() = default;

    std::string FileName;
    std::vector<std::string> Files; // after Execute: every chosen file
    std::string Filter;
    int FilterIndex = 1;
    std::string DefaultExt;
    std::string InitialDir;
    std::string Title;
    bool AllowMultiSelect = false;
    bool FileMustExist = false;
    bool PathMustExist = false;
    bool OverwritePrompt = false;

    // False when cancelled, or when every chosen file was refused for its name (a message box
    // names those). A save dialog adds the chosen type's extension, else DefaultExt, to a name
    // typed without one, so the type picked decides what is written.
    bool Execute();

private:
    static std::string WithExtension(const std::string& path, const std::string& ext);
    void RefuseNames(const std::vector<std::string>& systemNames) const;

    QWidget* owner_;
    bool save_;
};

class TSaveDialog : public TOpenDialog {
public:
    explicit TSaveDialog(QWidget* owner) : TOpenDialog(owner, true) {}
};

} // namespace kv::ui
