// What the main window adds to each letter of a mailing run: letters through the real window (its
// report, progress bar, status bar and title following the run's events, the window's messages
// let run at every point the run offers) against the same letters through the run alone, without
// a window, both to one local sink (a child process) and timed in the same iteration, from the
// first recipient to the end of the run. Two letters: the blank letter of a fresh start (plain
// text), and an HTML letter of 50 pictures of about 10 KB each.
//
// A window on a display is drawn by the platform's compositor; under Xvfb that is the software
// OpenGL renderer, which the offscreen platform leaves out. Run it as a user sees the window:
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/window_run_bench
//
// Counters per letter: window_ms and engine_ms, their ratio x_engine, the window's paint passes
// (each composes and presents the whole window) and the paint events of the letter editor.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "KvBenchSink.h"
#include "KvBenchWindows.h"
#include "KvForms.h"
#include "KvLocalFiles.h"
#include "MailingRunSeam.h"
#include "Unit1.h"
#include "Unit2.h"
#include "run/MailingRun.h"
#include "run/RunText.h"
#include "smtp/KvSMTP.h"

namespace {

constexpr int kLettersPerIteration = 10;
constexpr int kPictures = 50;

int g_sinkPort = 0;
std::string g_letterDir;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The main window's paint passes that drew something, and the paint events of the editor's
// widgets. A pass is Qt's update request to the window; it is sent on from here to tell whether
// it drew.
class PaintCounter : public QObject {
public:
    PaintCounter(QWidget* window, QWidget* editor) : window_(window), editor_(editor)
    {
        qApp->installEventFilter(this);
    }
    ~PaintCounter() override { qApp->removeEventFilter(this); }
    long passes = 0;
    long editorPaints = 0;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::UpdateRequest && o == window_ && !inPass_) {
            inPass_ = true;
            const long before = paints_;
            QCoreApplication::sendEvent(o, e);
            inPass_ = false;
            if (paints_ > before)
                ++passes;
            return true;
        }
        if (e->type() == QEvent::Paint && o->isWidgetType()) {
            ++paints_;
            if (o == editor_ || editor_->isAncestorOf(static_cast<QWidget*>(o)))
                ++editorPaints;
        }
        return false;
    }

private:
    QWidget* window_;
    QWidget* editor_;
    bool inPass_ = false;
    long paints_ = 0;
};

// 50 pictures of about 10 KB (noise, which PNG cannot shrink) beside an HTML page that shows them.
std::string WritePicturesLetter(const std::string& dir)
{
    std::mt19937 rng(11);
    std::string html = "<html><head><meta charset=\"windows-1251\"></head><body><p>\xCF\xE8\xF1\xFC\xEC\xEE</p>";
    for (int i = 1; i <= kPictures; ++i) {
        QImage image(58, 58, QImage::Format_RGB888);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb(int(rng() & 255), int(rng() & 255), int(rng() & 255)));
        const std::string name = std::string("p").append(std::to_string(i)).append(".png");
        image.save(QString::fromStdString(dir + "/" + name), "PNG");
        html.append("<img src=\"").append(name).append("\">");
    }
    html += "</body></html>";
    const std::string path = dir + "/letter.html";
    std::ofstream(path, std::ios::binary) << html;
    return path;
}

// The recipients and the settings of each letter, as the settings window gives them.
class SinkSettings final : public TRunSettings {
public:
    explicit SinkSettings(bool html) : html_(html) {}
    bool Available() const override { return true; }
    int RecipientCount() const override { return kLettersPerIteration; }
    bool RecipientChecked(int) const override { return true; }
    std::string Recipient(int index) const override { return "reader" + std::to_string(index) + "@example.net"; }
    int CheckedRecipientCount() const override { return kLettersPerIteration; }
    TLetterSettings LetterSettings() const override
    {
        TLetterSettings l;
        l.fromAddress = "sender@example.org";
        l.html = html_;
        l.server = "127.0.0.1";
        l.port = g_sinkPort;
        l.timeout = 30000;
        return l;
    }
    TStringList Attachments() const override { return {}; }

private:
    bool html_;
};

struct Window {
    TForm1* form = nullptr;
    std::unique_ptr<TForm2> settings;
};

Window& TheWindow()
{
    static Window w;
    if (!w.form) {
        w.form = kv::ui::Application()->CreateForm<TForm1>();
        w.form->show();
        QElapsedTimer wait;
        wait.start();
        while (!w.form->EditorStarted && wait.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        w.settings = std::make_unique<TForm2>();
        w.settings->LabeledEdit1->SetText("sender@example.org");
        w.settings->LabeledEdit3->SetText("127.0.0.1");
        w.settings->LabeledEdit7->SetText(std::to_string(g_sinkPort));
        w.settings->LabeledEdit8->SetText("30000");
        w.settings->CheckBox1->SetChecked(false);
        w.settings->CheckListBox1->Clear();
        for (int i = 0; i < kLettersPerIteration; ++i)
            w.settings->CheckListBox1->SetChecked(
                w.settings->CheckListBox1->Add("reader" + std::to_string(i) + "@example.net"), true);
        TMailingRunSeam::Session(w.form->Run()).HeloName = "bench.example.org";
    }
    return w;
}

// The letter as "Загрузить" leaves it: the page shown, its folder the letter's.
bool LoadLetter(TForm1& form, bool pictures)
{
    form.N22Click();
    if (pictures) {
        const std::string path = WritePicturesLetter(g_letterDir);
        form.LetterFiles.SetFolder(kv::TLetterFolder::OfDocument(path));
        form.WebBrowser1->Navigate(path);
    }
    QElapsedTimer wait;
    wait.start();
    while (form.WebBrowser1->ReadyState() < kv::ui::TKvWebBrowser::rsComplete && wait.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The editor draws its first frames before the clock starts.
    while (wait.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return form.WebBrowser1->ReadyState() == kv::ui::TKvWebBrowser::rsComplete;
}

void BM_WindowLetter(benchmark::State& state)
{
    const bool pictures = state.range(0) > 0;
    Window& w = TheWindow();
    TForm1& form = *w.form;
    if (!LoadLetter(form, pictures)) {
        state.SkipWithError("the letter did not load");
        return;
    }
    w.settings->CheckBox2->SetChecked(pictures);
    const TRunLetter letter = form.TakeLetter(pictures);
    if (pictures && letter.pictures.size() != size_t(kPictures)) {
        state.SkipWithError("the letter lacks its pictures");
        return;
    }
    TMailingRun engine;
    TMailingRunSeam::Session(engine).HeloName = "bench.example.org";
    const SinkSettings engineSettings(pictures);

    // Both clocks start when the run reaches its first recipient: taking the letter from the
    // editor, once a run, is not a letter's cost.
    Clock::time_point first;
    const auto onRecipient = form.Run().OnRecipient;
    form.Run().OnRecipient = [&](int index, const std::string& shown) {
        if (index == 0)
            first = Clock::now();
        onRecipient(index, shown);
    };
    engine.OnRecipient = [&](int index, const std::string&) {
        if (index == 0)
            first = Clock::now();
    };
    // The letters each run had accepted: its success lines.
    const std::string accepted = kv::run::Text(u8"Отправка произведена успешно");
    int windowSent = 0, engineSent = 0;
    const auto onReportLine = form.Run().OnReportLine;
    form.Run().OnReportLine = [&](const std::string& line) {
        windowSent += line.find(accepted) != std::string::npos;
        onReportLine(line);
    };
    engine.OnReportLine = [&](const std::string& line) { engineSent += line.find(accepted) != std::string::npos; };

    PaintCounter paints(&form, form.WebBrowser1);
    double windowSeconds = 0, engineSeconds = 0;
    for (auto _ : state) {
        form.N28Click();
        const double window = SecondsSince(first);
        state.SetIterationTime(window);
        windowSeconds += window;

        engine.Begin();
        engine.Send(letter, engineSettings);
        engineSeconds += SecondsSince(first);
        engine.End(engineSettings);
        // What the window left to draw is drawn outside the clock.
        QCoreApplication::processEvents();
    }
    form.Run().OnRecipient = onRecipient;
    form.Run().OnReportLine = onReportLine;
    const double letters = double(state.iterations()) * kLettersPerIteration;
    if (windowSent != int(letters) || engineSent != windowSent) {
        state.SkipWithError("not every letter was accepted");
        return;
    }
    state.counters["window_ms"] = windowSeconds / letters * 1000;
    state.counters["engine_ms"] = engineSeconds / letters * 1000;
    state.counters["x_engine"] = windowSeconds / engineSeconds;
    state.counters["passes/letter"] = double(paints.passes) / letters;
    state.counters["editor_paints/letter"] = double(paints.editorPaints) / letters;
}
BENCHMARK(BM_WindowLetter)->ArgName("pictures")->Arg(0)->Arg(kPictures)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts: the sink is forked.
    kvbench::ChildSinkServer sink;
    g_sinkPort = sink.Port();
    kvbench::WindowBenchEnvironment environment(true);
    g_letterDir = environment.NewFolder("letter");
    kv::ui::TKvQtApplication app(argc, argv);
    std::printf("Window platform: %s\n", qPrintable(QGuiApplication::platformName()));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    TheWindow().settings.reset();
    kv::ui::Application()->DestroyForms();
    return 0;
}
