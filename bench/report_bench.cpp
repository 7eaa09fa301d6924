// The report list's pace: what one report line costs (added, selected, brought into view and the
// window's messages run, as the mailing run's status handler does it) in a list of 10^3 lines
// and in one of 10^5, and a mailing run through the main window to a local sink, timed per 100
// letters. Offscreen; the sink is a child process of the benchmark.
//
//   report_bench [--letters=N] [benchmark flags]   (N = 0 leaves the run out; default 2000)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KvBenchReport.h"
#include "KvBenchSink.h"
#include "KvBenchWindows.h"
#include "KvControls.h"
#include "KvForms.h"
#include "KvUiText.h"
#include "MailingRunSeam.h"
#include "Unit1.h"
#include "Unit2.h"

namespace {

// The report as the main window has it: a list 97 pixels high in a shown window.
struct ReportWindow {
    ReportWindow()
    {
        window.resize(760, 97);
        auto* lay = new QVBoxLayout(&window);
        lay->setContentsMargins(0, 0, 0, 0);
        list = new kv::ui::TListBox(&window);
        lay->addWidget(list);
        window.show();
        QCoreApplication::processEvents();
    }
    QWidget window;
    kv::ui::TListBox* list;
};

// Made on first use, gone before the application.
std::unique_ptr<ReportWindow> g_report;

ReportWindow& Report()
{
    if (!g_report)
        g_report = std::make_unique<ReportWindow>();
    return *g_report;
}

std::string StatusLine(int64_t i)
{
    return "Connected to 127.0.0.1:2525, line " + std::to_string(i) + ".";
}

// Per iteration one more line: added, selected (which brings it into view), the window's
// messages run. The list first holds 'lines' lines.
void BM_ReportLine(benchmark::State& state)
{
    kv::ui::TListBox& list = *Report().list;
    list.Clear();
    const int64_t lines = state.range(0);
    for (int64_t i = 0; i < lines; ++i)
        list.Add(StatusLine(i));
    list.SetItemIndex(list.Count() - 1);
    QCoreApplication::processEvents();
    int64_t i = lines;
    // Untimed, the list's first lines at this length.
    for (int warm = 0; warm < 200; ++warm) {
        list.Add(StatusLine(i++));
        list.SetItemIndex(list.Count() - 1);
        QCoreApplication::processEvents();
    }
    for (auto _ : state) {
        list.Add(StatusLine(i++));
        list.SetItemIndex(list.Count() - 1);
        QCoreApplication::processEvents();
    }
    if (list.ItemIndex() != list.Count() - 1)
        state.SkipWithError("the last line is not selected");
    state.counters["lines/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    list.Clear();
    QCoreApplication::processEvents();
}
BENCHMARK(BM_ReportLine)
    ->ArgName("lines")
    ->Arg(1000)
    ->Arg(100000)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A mailing run of 'letters' recipients through the main window to the sink; the seconds each
// 100 letters took, from the moments the run reaches their entries.
std::vector<double> TimedRun(int letters, int port)
{
    TForm1* form = kv::ui::Application()->CreateForm<TForm1>();
    form->show();
    QElapsedTimer wait;
    wait.start();
    while (!form->EditorStarted && wait.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    auto settings = std::make_unique<TForm2>();
    settings->LabeledEdit1->SetText("sender@example.org");
    settings->LabeledEdit3->SetText("127.0.0.1");
    settings->LabeledEdit7->SetText(std::to_string(port));
    settings->LabeledEdit8->SetText("30000");
    settings->CheckBox1->SetChecked(false);
    settings->CheckListBox1->Clear();
    for (int i = 0; i < letters; ++i)
        settings->CheckListBox1->SetChecked(settings->CheckListBox1->Add("reader" + std::to_string(i) + "@example.net"),
                                            true);
    TMailingRunSeam::Session(form->Run()).HeloName = "bench.example.org";

    // The run selects each recipient's entry in the settings window as it reaches it.
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> starts;
    QObject::connect(settings->CheckListBox1->selectionModel(), &QItemSelectionModel::currentChanged, settings.get(),
                     [&](const QModelIndex& current) {
                         if (current.isValid() && current.row() == int(starts.size()))
                             starts.push_back(Clock::now());
                     });
    const auto begin = Clock::now();
    form->N28Click();
    const auto end = Clock::now();

    std::vector<double> per100;
    for (size_t i = 0; i + 100 <= starts.size(); i += 100) {
        const auto to = i + 100 < starts.size() ? starts[i + 100] : end;
        per100.push_back(std::chrono::duration<double>(to - starts[i]).count());
    }
    std::printf("\nA run of %d letters: %zu reached, %.1f s, %d report lines\n", letters, starts.size(),
                std::chrono::duration<double>(end - begin).count(), form->ListBox2->Count());
    settings.reset();
    return per100;
}

} // namespace

int main(int argc, char** argv)
{
    int letters = 2000;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--letters=", 10) == 0)
            letters = std::atoi(argv[i] + 10);
        else
            args.push_back(argv[i]);
    }
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();

    // Before any thread starts: the sink is forked.
    kvbench::ChildSinkServer sink;
    const kvbench::WindowBenchEnvironment environment(false);
    kv::ui::TKvQtApplication app(argc, argv);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_report.reset();
    const auto small = reporter.Time("BM_ReportLine/lines:1000/iterations:2000/real_time");
    const auto large = reporter.Time("BM_ReportLine/lines:100000/iterations:2000/real_time");
    // Below 1 is no fault: a long list's batches are longer, so it is drawn less often.
    if (small.real > 0 && large.real > 0 && small.cpu > 0)
        std::printf(
            "\nA report line at 10^5 lines against one at 10^3 (goal about 1): %.2fx real (%.1f us vs %.1f us), "
            "%.2fx CPU\n",
            large.real / small.real, large.real * 1e6, small.real * 1e6, large.cpu / small.cpu);

    if (letters > 0) {
        const std::vector<double> per100 = TimedRun(letters, sink.Port());
        std::printf("Seconds per 100 letters:");
        for (const double s : per100)
            std::printf(" %.2f", s);
        std::printf("\n");
        if (per100.size() >= 2 && per100.front() > 0)
            std::printf("The last 100 letters against the first (goal at most 1.2): %.2fx\n",
                        per100.back() / per100.front());
    }
    std::fflush(stdout);
    kv::ui::Application()->DestroyForms();
    return 0;
}
