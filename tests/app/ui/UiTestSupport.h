// What the program's window tests share: a dialog service that answers from a script and keeps
// what it was asked, the one main window of the test process, and waits that let Qt run.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QRect>
#include <QString>

#include "KvDialogs.h"
#include "KvUiText.h"
#include "TestFiles.h"
#include "TestTime.h"

class TForm1;
class QWidget;

namespace kvtest {

struct ShownBox {
    std::string text;
    std::string caption;
    kv::ui::TMsgKind kind;
    bool hasOwner;
};

class ScriptedDialogs : public kv::ui::TDialogService {
public:
    int MessageBox(QWidget* owner, const std::string& text, const std::string& caption, kv::ui::TMsgKind kind) override;
    bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value) override;
    kv::ui::TFileDialogResult FileDialog(QWidget* owner, const kv::ui::TFileDialogRequest& request) override;

    void Reset();
    // The next file dialog picks these files (with that filter), or is cancelled.
    void AnswerFiles(std::vector<std::string> files, int filterIndex = 1);
    void AnswerCancel();
    // The error boxes shown so far.
    std::vector<ShownBox> ErrorBoxes() const;

    std::vector<ShownBox> boxes;
    std::vector<kv::ui::TFileDialogRequest> fileRequests;
    std::deque<kv::ui::TFileDialogResult> fileAnswers;
    std::deque<int> yesNoAnswers;
    std::deque<std::pair<bool, std::string>> inputAnswers;
};

// The main window as it stood right after start-up, before any test touched it; the typed text
// went into the blank document with key events that carry their text.
struct StartupState {
    std::vector<std::string> report;
    std::string statusPanel1;
    std::string attachmentHint;
    std::vector<ShownBox> boxes;
    std::string designMode;
    bool progressBarHidden = false;
    QRect progressBar;
    QRect statusBar;
    std::string typedText;
    std::string htmlAfterTyping;
};
const StartupState& Startup();
// Types text into a widget with key events that carry it (QTest::keyClicks cannot type Cyrillic).
void TypeText(QWidget* target, const QString& text);
// Types into the letter as the user would (a click into the page, then key events); true once
// the letter's text holds it.
bool TypeIntoEditor(TForm1& form, const std::string& text);
// Kills the process behind the letter's page, as a crash would, and waits until the editor has
// seen it go; true when it went.
bool EndLetterRenderer(TForm1& form);

ScriptedDialogs& Dialogs();
TForm1& MainWindow();

// Lets Qt run until the condition holds or the time is up; returns the condition.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = PatientMs);
void Pump(int ms);

// A fresh directory for one test's files, in the temporary directory; it goes when the test ends.
std::string TempDir();
std::string WriteFile(const std::string& dir, const std::string& name, const std::string& bytes);
inline std::string ReadFile(const std::string& path)
{
    return kvtest::ReadFileBytes(path);
}

using kv::ui::Ansi;
// A UTF-8 source literal as the bytes it is: what a text file for the user holds, and a file
// name as the file system spells it.
inline std::string Utf8(std::u8string_view s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

} // namespace kvtest
