// One process for every window test: WebEngine starts once, the main window is created once, as
// the program does it, and shown offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KvForms.h"
#include "UiTestSupport.h"
#include "Unit1.h"

namespace kvtest {

int ScriptedDialogs::MessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                kv::ui::TMsgKind kind)
{
    boxes.push_back({text, caption, kind, owner != nullptr});
    if (kind == kv::ui::TMsgKind::mkYesNo) {
        if (yesNoAnswers.empty())
            return kv::ui::mrNo;
        const int r = yesNoAnswers.front();
        yesNoAnswers.pop_front();
        return r;
    }
    return kv::ui::mrOk;
}

bool ScriptedDialogs::InputQuery(const std::string&, const std::string&, std::string& value)
{
    if (inputAnswers.empty())
        return false;
    auto [ok, text] = inputAnswers.front();
    inputAnswers.pop_front();
    if (ok)
        value = text;
    return ok;
}

kv::ui::TFileDialogResult ScriptedDialogs::FileDialog(QWidget*, const kv::ui::TFileDialogRequest& request)
{
    fileRequests.push_back(request);
    if (fileAnswers.empty())
        return {};
    auto r = fileAnswers.front();
    fileAnswers.pop_front();
    return r;
}

void ScriptedDialogs::Reset()
{
    boxes.clear();
    fileRequests.clear();
    fileAnswers.clear();
    yesNoAnswers.clear();
    inputAnswers.clear();
}

void ScriptedDialogs::AnswerFiles(std::vector<std::string> files, int filterIndex)
{
    kv::ui::TFileDialogResult r;
    r.accepted = true;
    r.files = std::move(files);
    r.filterIndex = filterIndex;
    fileAnswers.push_back(r);
}

void ScriptedDialogs::AnswerCancel()
{
    fileAnswers.push_back({});
}

std::vector<ShownBox> ScriptedDialogs::ErrorBoxes() const
{
    std::vector<ShownBox> r;
    for (const ShownBox& b : boxes)
        if (b.kind == kv::ui::TMsgKind::mkError)
            r.push_back(b);
    return r;
}

namespace {
ScriptedDialogs* g_dialogs = nullptr;
TForm1* g_main = nullptr;
StartupState g_startup;

// Every folder of the window tests lies in one folder of the process's own in the temporary
// directory: a test's folders go when the test ends, the rest (the configuration and runtime
// folders) with the process. A death test's child, which may leave through _exit(), works in the
// folder of the process that started it, which removes it.
class TestFolders {
public:
    ~TestFolders()
    {
        if (!root_.empty() && owner_ == ::getpid()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }
    const std::string& Root()
    {
        if (root_.empty()) {
            static const char* const kInherited = "KVTEST_UI_FOLDER";
            std::error_code ec;
            if (const char* inherited = std::getenv(kInherited);
                inherited && std::filesystem::is_directory(inherited, ec)) {
                root_ = inherited;
                return root_;
            }
            std::string pattern = TempRoot() + "/korvata-ui-XXXXXX";
            if (!::mkdtemp(pattern.data()))
                throw std::runtime_error("cannot make the window tests' folder under " + TempRoot());
            root_ = pattern;
            owner_ = ::getpid();
            ::setenv(kInherited, root_.c_str(), 1);
        }
        return root_;
    }
    // A folder of its own under the root (mode 0700), removed at the end of the current test.
    std::string NewFolder(bool ofTheTest = true)
    {
        std::string pattern = Root() + "/XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder under " + Root());
        if (ofTheTest)
            ofTheTest_.push_back(pattern);
        return pattern;
    }
    void EndOfTest()
    {
        std::error_code ec;
        for (const std::string& dir : ofTheTest_)
            std::filesystem::remove_all(dir, ec);
        ofTheTest_.clear();
    }

private:
    std::string root_;
    pid_t owner_ = -1;
    std::vector<std::string> ofTheTest_;
};

TestFolders g_folders;

class RemoveTestFolders : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { g_folders.EndOfTest(); }
};
} // namespace

const StartupState& Startup()
{
    return g_startup;
}

void TypeText(QWidget* target, const QString& text)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(target, &release);
    }
}

static void TakeStartupState()
{
    TForm1& f = *g_main;
    StartupState& s = g_startup;
    const TStringList report = f.ListBox2->Lines();
    for (int i = 0; i < report.Count(); ++i)
        s.report.push_back(report[i]);
    s.statusPanel1 = f.StatusBar1->PanelText(1);
    s.attachmentHint = f.ListBox1->Hint();
    s.boxes = g_dialogs->boxes;
    s.designMode = f.WebBrowser1->DesignMode();
    s.progressBarHidden = f.ProgressBar1->isHidden();
    s.progressBar = f.ProgressBar1->geometry();
    s.statusBar = f.StatusBar1->geometry();

    // Type into the blank document as the user would.
    QApplication::setActiveWindow(&f);
    f.WebBrowser1->setFocus();
    QWidget* target = f.WebBrowser1->focusProxy() ? f.WebBrowser1->focusProxy() : f.WebBrowser1;
    target->setFocus();
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    Pump(100);
    s.typedText = kv::ui::Ansi(u8"Привет, мир");
    TypeText(target, kv::ui::ToQ(s.typedText));
    WaitUntil([&] { return f.DocumentHtml().find(s.typedText) != std::string::npos; });
    s.htmlAfterTyping = f.DocumentHtml();
}

ScriptedDialogs& Dialogs()
{
    return *g_dialogs;
}
TForm1& MainWindow()
{
    return *g_main;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

void Pump(int ms)
{
    QTest::qWait(ms);
}

std::string TempDir()
{
    return g_folders.NewFolder();
}

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& bytes)
{
    const std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    return path;
}

} // namespace kvtest

int main(int argc, char** argv)
{
    // The window tests always run headless, with a runtime directory of their own.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    setenv("QTEST_DISABLE_STACK_DUMP", "1", 0);
    if (!getenv("XDG_RUNTIME_DIR"))
        setenv("XDG_RUNTIME_DIR", kvtest::g_folders.NewFolder(false).c_str(), 1);
    setenv("XDG_CONFIG_HOME", kvtest::g_folders.NewFolder(false).c_str(), 1);

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    kv::ui::TKvQtApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new kvtest::RemoveTestFolders);

    auto dialogs = std::make_unique<kvtest::ScriptedDialogs>();
    kvtest::g_dialogs = dialogs.get();
    kv::ui::SetDialogService(std::move(dialogs));

    kvtest::g_main = kv::ui::Application()->CreateForm<TForm1>();
    kvtest::g_main->show();
    kvtest::WaitUntil([] { return kvtest::g_main->isVisible() && kvtest::g_main->EditorStarted; });
    kvtest::TakeStartupState();
    kvtest::Dialogs().Reset();
    const int rc = RUN_ALL_TESTS();
    kv::ui::Application()->DestroyForms();
    kv::ui::SetDialogService(nullptr);
    return rc;
}
