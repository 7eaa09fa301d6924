#include "KvForms.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "KvControls.h"
#include "KvDialogs.h"
#include "KvSystem.h"
#include "KvUiText.h"

namespace kv::ui {

namespace {

// The signal handler only writes the signal's number into this pipe; the message loop reads it.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1); // a full pipe has one already
    errno = saved;
}

} // namespace

TApplication* Application()
{
    static TApplication app;
    return &app;
}

void TApplication::SetTitle(const std::string& title)
{
    title_ = title;
    if (TForm* f = MainForm())
        f->setWindowTitle(ToQ(title.empty() ? f->Caption() : title));
}

void TApplication::ProcessMessages()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TMessagePacer::Step()
{
    const auto start = std::chrono::steady_clock::now();
    if (started_ && start < next_)
        return;
    started_ = true;
    Application()->ProcessMessages();
    const auto end = std::chrono::steady_clock::now();
    next_ = end + std::max<std::chrono::steady_clock::duration>(kIntervalMs, end - start);
}

void TApplication::HandleMessage()
{
    // A wake-up timer keeps a wait from hanging on a message that went to another loop.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(200);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void TApplication::Sleep(unsigned ms)
{
    kv::sys::SleepMs(ms);
}

bool TApplication::IsMinimized() const
{
    const TForm* f = MainForm();
    return f && f->isMinimized();
}

void TApplication::FlashMainForm()
{
    if (TForm* f = MainForm())
        QApplication::alert(f);
}

void TApplication::Register(TForm* form)
{
    forms_.push_back(form);
    Guarded([form] { form->DoCreate(); });
}

void TApplication::Run()
{
    TForm* main = MainForm();
    if (!main)
        return;
    main->setAttribute(Qt::WA_QuitOnClose, true);
    for (size_t i = 1; i < forms_.size(); ++i)
        forms_[i]->setAttribute(Qt::WA_QuitOnClose, false);
    main->show();
    HandleTerminationSignals();
    QApplication::exec();
    // A signal from here on finds the program already on its normal way out.
    if (signalNotifier_)
        static_cast<QSocketNotifier*>(signalNotifier_.data())->setEnabled(false);
}

void TApplication::HandleTerminationSignals()
{
    if (signalNotifier_ || !QCoreApplication::instance())
        return;
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] {
        unsigned char bytes[16];
        int signal = 0;
        ssize_t n;
        while ((n = ::read(g_signalPipe[0], bytes, sizeof bytes)) > 0)
            signal = bytes[n - 1];
        if (signal != 0)
            Terminate(signal);
    });
    signalNotifier_ = notifier;

    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

void TApplication::Terminate(int signal)
{
    if (terminationSignal_ != 0)
        return; // already on the way out
    terminationSignal_ = signal;
    if (TForm* main = MainForm())
        main->close();
    // Ends the loops that the close could not reach: a question or a dialog still open, a modal
    // window, and the main loop itself.
    QCoreApplication::exit(0);
}

void TApplication::DestroyForms()
{
    while (!forms_.empty()) {
        TForm* f = forms_.back();
        forms_.pop_back();
        Guarded([f] { f->DoDestroy(); });
        delete f;
    }
}

void TApplication::ShowException(const std::exception& e)
{
    ShowException(std::string(e.what()));
}

void TApplication::ShowException(const std::string& message)
{
    if (Terminating()) {
        std::fprintf(stderr, "%s\n", ToQ(message).toLocal8Bit().constData());
        return;
    }
    try {
        const TForm* f = MainForm();
        const std::string caption = !title_.empty() ? title_ : (f ? f->Caption() : std::string("Korvata"));
        Dialogs().MessageBox(nullptr, message, caption, TMsgKind::mkError);
    } catch (...) {
        // An error box that fails itself has nowhere left to report to.
    }
}

bool TKvQtApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        Application()->ShowException(e);
    } catch (...) {
        Application()->ShowException(std::string("Unknown exception"));
    }
    return false;
}

TForm::TForm(QWidget* parent) : QMainWindow(parent), client_(new QWidget(this)), paintDue_(new QTimer(this))
{
    setCentralWidget(client_);
    paintClock_.start();
    paintDue_->setSingleShot(true);
    paintDue_->setTimerType(Qt::PreciseTimer);
    // Sent, not posted: the held pass is drawn within the pass of messages that finds it due.
    QObject::connect(paintDue_, &QTimer::timeout, this, [this] {
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(this, &request);
    });
}

int TForm::PaintIntervalMs() const
{
    // A screen that reports no sensible rate is taken for the common 60 Hz.
    const QScreen* s = screen();
    const qreal rate = s ? s->refreshRate() : 0;
    return rate >= 20 && rate <= 500 ? int(std::lround(1000 / rate)) : 16;
}

bool TForm::event(QEvent* event)
{
    // Qt asks a window for a paint pass with this event, and asks again only once a pass has run.
    if (event->type() != QEvent::UpdateRequest)
        return QMainWindow::event(event);
    const qint64 start = paintClock_.elapsed();
    if (start < nextPaintMs_) {
        if (!paintDue_->isActive())
            paintDue_->start(int(nextPaintMs_ - start));
        return true;
    }
    paintDue_->stop();
    const bool handled = QMainWindow::event(event);
    // A frame after this pass began, and never sooner than this pass lasted after it ended: a
    // window slow to draw takes at most half of the time.
    const qint64 end = paintClock_.elapsed();
    nextPaintMs_ = std::max(start + PaintIntervalMs(), end + (end - start));
    return handled;
}

TForm::~TForm() = default;

std::string TForm::Caption() const
{
    return FromQ(property("kvCaption").toString());
}

void TForm::SetCaption(const std::string& caption)
{
    setProperty("kvCaption", ToQ(caption));
    const TApplication* app = Application();
    if (app->MainForm() == this && !app->Title().empty())
        return;
    setWindowTitle(ToQ(caption));
}

void TForm::SetClientSize(int width, int height, bool fixed)
{
    designClient_ = QSize(width, height);
    fixedSize_ = fixed;
    // menuWidget, not menuBar: asking for the menu bar would give a window without one a menu bar.
    const int menu = menuWidget() ? menuWidget()->sizeHint().height() : 0;
    resize(width, height + menu);
    if (fixed)
        setFixedSize(width, height + menu);
}

namespace {

bool ManagedByLayout(const QWidget* w)
{
    const QWidget* p = w->parentWidget();
    return p && p->layout() && p->layout()->indexOf(const_cast<QWidget*>(w)) >= 0;
}

// The window's own containers, whose children the program places; a Qt control with inner
// widgets (a list's scroll bars, an edit's buttons, a browser's view) places those itself.
bool IsContainer(const QWidget* w)
{
    const QMetaObject* m = w->metaObject();
    return qobject_cast<const QGroupBox*>(w) || m == &QWidget::staticMetaObject || m == &QFrame::staticMetaObject;
}

void CollectPlaced(QWidget* parent, std::vector<std::pair<QWidget*, QRect>>& out)
{
    for (QObject* o : parent->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || w->isWindow())
            continue;
        if (!ManagedByLayout(w))
            out.emplace_back(w, w->geometry());
        if (IsContainer(w))
            CollectPlaced(w, out);
    }
}

void ActivateLayouts(QWidget* w)
{
    // A hidden widget that changes its size gets no resize event yet, so its layout would keep
    // the old places: laid out afresh.
    if (QLayout* l = w->layout()) {
        l->invalidate();
        l->activate();
    }
    // Down through the window's own containers and bars only: a Qt control with inner widgets
    // lays those out itself.
    for (QObject* o : w->children())
        if (auto* c = qobject_cast<QWidget*>(o);
            c && !c->isWindow() && (IsContainer(c) || qobject_cast<QStatusBar*>(c) || qobject_cast<QToolBar*>(c)))
            ActivateLayouts(c);
}

int Scaled(int v, double s)
{
    return int(std::lround(v * s));
}

} // namespace

void TForm::ApplyFitScale(double sx, double sy)
{
    for (const auto& [w, r] : designPlaces_) {
        const int left = Scaled(r.left(), sx);
        const int top = Scaled(r.top(), sy);
        w->setGeometry(left, top, Scaled(r.left() + r.width(), sx) - left, Scaled(r.top() + r.height(), sy) - top);
    }
    if (designClient_.isValid())
        SetClientSize(Scaled(designClient_.width(), sx), Scaled(designClient_.height(), sy), fixedSize_);
    ActivateLayouts(this);
}

// The factors by which the controls fall short: 1 when everything fits.
bool TForm::MeasureFit(double& rx, double& ry) const
{
    rx = ry = 1.0;
    const auto shortBy = [](int need, int have) { return have > 0 && need > have ? (need + 0.5) / have : 1.0; };
    // Tool bar and status bar included: they belong to the window, not to its client widget.
    for (const QWidget* w : findChildren<QWidget*>()) {
        // Qt's own helpers (a menu bar's overflow button) come and go as Qt sees fit.
        if (w->isWindow() || !w->isVisibleTo(this) || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        rx = std::max(rx, shortBy(TextFitWidth(w), w->width()));
        ry = std::max(ry, shortBy(TextFitHeight(w), w->height()));
        // Inside its parent: a placed control, and the parts a placed control lays out itself.
        const QWidget* p = w->parentWidget();
        const auto placed = [this](const QWidget* x) {
            return std::any_of(designPlaces_.begin(), designPlaces_.end(), [x](const auto& d) { return d.first == x; });
        };
        if (p && (placed(w) || (ManagedByLayout(w) && placed(p)))) {
            const QRect g = w->geometry();
            if (g.left() >= 0)
                rx = std::max(rx, shortBy(g.left() + g.width(), p->width()));
            if (g.top() >= 0)
                ry = std::max(ry, shortBy(g.top() + g.height(), p->height()));
        }
    }
    return rx <= 1.0 && ry <= 1.0;
}

void TForm::FitToFont()
{
    designPlaces_.clear();
    CollectPlaced(client_, designPlaces_);
    ActivateLayouts(this);
    double sx = 1.0, sy = 1.0;
    double lastRx = 0, lastRy = 0;
    // A control that cannot grow with the window (one of fixed size inside a layout) must not
    // blow the window up: scaling stops when it no longer helps, and never goes past three times
    // the design.
    for (int round = 0; round < 8; ++round) {
        double rx = 1.0, ry = 1.0;
        if (MeasureFit(rx, ry))
            break;
        if (round > 0 && rx >= lastRx && ry >= lastRy)
            break;
        lastRx = rx;
        lastRy = ry;
        sx = std::min(3.0, sx * rx);
        sy = std::min(3.0, sy * ry);
        ApplyFitScale(sx, sy);
    }
    fitScaleX_ = sx;
    fitScaleY_ = sy;
}

void TForm::DoCreate()
{
    if (OnCreate)
        OnCreate();
}

void TForm::DoDestroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    if (OnDestroy)
        OnDestroy();
}

void TForm::ShowModal()
{
    if (modalLoop_)
        return;
    setWindowModality(Qt::ApplicationModal);
    show();
    QEventLoop loop;
    modalLoop_ = &loop;
    loop.exec();
    modalLoop_ = nullptr;
    setWindowModality(Qt::NonModal);
}

void TForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!event->spontaneous() && OnShow)
        Guarded([this] { OnShow(); });
}

void TForm::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    if (OnCloseQuery)
        Guarded([&] { OnCloseQuery(canClose); });
    if (!canClose) {
        event->ignore();
        return;
    }
    event->accept();
    if (modalLoop_)
        modalLoop_->quit();
    // Closing the main form ends the message loop, whatever other windows are open.
    if (Application()->MainForm() == this)
        QCoreApplication::quit();
}

} // namespace kv::ui
