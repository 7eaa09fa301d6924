// The application object and forms of the program's windows, over Qt Widgets.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QPointer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QTimer;

namespace kv::ui {

class TForm;

// The one application object of the process (the program's "Application"). It wraps the
// QApplication that main() creates.
class TApplication {
public:
    // Empty: the task bar shows the main window's caption.
    const std::string& Title() const { return title_; }
    void SetTitle(const std::string& title);

    // Lets every pending window message run, then returns.
    void ProcessMessages();
    // Waits for the next window message and handles it.
    void HandleMessage();
    // Blocks the thread; window messages wait.
    void Sleep(unsigned ms);
    // The main window is minimised to the task bar.
    bool IsMinimized() const;
    // Draws the user's attention to the main window's task-bar entry.
    void FlashMainForm();

    // Forms created here belong to the application and are destroyed, last created first, by
    // DestroyForms. The first one becomes the main form.
    template <class T> T* CreateForm()
    {
        auto* form = new T();
        Register(form);
        return form;
    }
    TForm* MainForm() const { return forms_.empty() ? nullptr : forms_.front(); }
    // Shows the main form and runs the message loop until it is closed.
    void Run();
    void DestroyForms();

    // The platform's error box for an exception that escaped a handler; the program goes on.
    // While the program is being ended by a signal nobody may be there to close a box: the text
    // goes to the standard error stream instead.
    void ShowException(const std::exception& e);
    void ShowException(const std::string& message);

    // SIGTERM, SIGHUP and SIGINT (a log-out, kill, Ctrl+C in a terminal) end the program the
    // normal way: Terminate runs in the message loop. Run sets this up before its loop starts; a
    // signal that was ignored when the program started (nohup) stays ignored.
    void HandleTerminationSignals();
    // Ends the program without asking anyone: Terminating() turns true, the main form is closed
    // (its close query sees Terminating() and must not ask), and every message loop, modal ones
    // included, ends; the forms are then destroyed as after a normal close.
    void Terminate(int signal);
    bool Terminating() const { return terminationSignal_ != 0; }
    // The signal that ends the program, or 0.
    int TerminationSignal() const { return terminationSignal_; }

private:
    void Register(TForm* form);

    std::string title_;
    std::vector<TForm*> forms_;
    int terminationSignal_ = 0;
    QPointer<QObject> signalNotifier_;
};

TApplication* Application();

// For a loop over many items that keeps the windows live (a list of a million recipients loaded,
// saved or checked): Step lets pending window messages run at the first step and then whenever
// kIntervalMs have passed since they last ran, or as long as the last pass took when that was
// longer (a repaint of a long list), so the passes never take more than half of the loop's time.
// The windows answer as quickly as a person notices, and the loop costs its items, not a pass of
// the event loop for each.
class TMessagePacer {
public:
    static constexpr std::chrono::milliseconds kIntervalMs{20};
    void Step();

private:
    bool started_ = false;
    std::chrono::steady_clock::time_point next_{};
};

// Runs one handler of the program: an exception it raises is shown in the error box and never
// crosses Qt's event loop.
template <class F> void Guarded(F&& f) noexcept
{
    try {
        f();
    } catch (const std::exception& e) {
        Application()->ShowException(e);
    } catch (...) {
        Application()->ShowException(std::string("Unknown exception"));
    }
}

// QApplication that turns exceptions out of event handlers into the error box, as a last line
// behind Guarded.
class TKvQtApplication : public QApplication {
public:
    TKvQtApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// A window of the program. Handlers are the form's events; the create handler runs once the form
// and its controls exist (the application calls DoCreate), the destroy handler before the form is
// freed.
class TForm : public QMainWindow {
public:
    explicit TForm(QWidget* parent = nullptr);
    ~TForm() override;

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    // Size of the area under the menu bar.
    void SetClientSize(int width, int height, bool fixed);
    // The window's controls are placed in pixels for the font the window asks for; the platform
    // gives a font of its own, often wider. This scales every control placed by its position
    // (left, top, width and height; controls inside a layout follow their box) and the client
    // area by one factor across and one down: the smallest that lets every control show its
    // text whole (TextFitWidth, TextFitHeight) and keeps every control inside its parent. The
    // arrangement stays as designed; the window grows when it must, never shrinks. Called once
    // the controls and the client size are set.
    void FitToFont();
    double FitScaleX() const { return fitScaleX_; }
    double FitScaleY() const { return fitScaleY_; }
    QWidget* Client() const { return client_; }

    std::function<void()> OnCreate;
    std::function<void()> OnShow;
    std::function<void(bool& canClose)> OnCloseQuery;
    std::function<void()> OnDestroy;

    void DoCreate();
    void DoDestroy();
    // Shows the form as a modal window and returns when it is closed.
    void ShowModal();

    // The window is drawn at most once a frame of its screen: a paint pass of a window that holds
    // an OpenGL-drawn control (the letter editor) composes every control of the window into one
    // picture and presents it whole, in software where there is no graphics card, however little
    // changed. A long operation that lets window messages run after every step of its own (the
    // mailing run, after every event of a session) would otherwise compose the window for every
    // step. A pass asked for within a frame of the last one is held, and comes when its frame is
    // due, from the next pass of messages (or the message loop) after that: no change is left
    // undrawn. Only painting waits; input and every other message run at once.
    // The frame: the screen's refresh period (16 ms for a screen that does not tell).
    int PaintIntervalMs() const;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void ApplyFitScale(double sx, double sy);
    bool MeasureFit(double& rx, double& ry) const;

    QWidget* client_;
    QSize designClient_;
    bool fixedSize_ = false;
    double fitScaleX_ = 1.0;
    double fitScaleY_ = 1.0;
    std::vector<std::pair<QWidget*, QRect>> designPlaces_;
    bool destroyed_ = false;
    QEventLoop* modalLoop_ = nullptr;
    // When the next paint pass may start, on paintClock_; the held pass waits on paintDue_.
    QElapsedTimer paintClock_;
    qint64 nextPaintMs_ = 0;
    QTimer* paintDue_;
};

} // namespace kv::ui
