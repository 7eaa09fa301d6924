// A termination signal while letters are going out: the letter in hand is finished, no further
// recipient is started, nobody is asked, and the main window closes; and one while a modal window
// is open. The signal path is the real one (a handler, the pipe, the message loop), so each test
// runs in a child process of its own.
#include <gtest/gtest.h>

#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "KvForms.h"
#include "MailingRunSeam.h"
#include "ScriptedServer.h"
#include "UiTestSupport.h"
#include "Unit1.h"
#include "Unit2.h"
#include "smtp/KvSMTP.h"

using namespace kvtest;

namespace {

// Runs in the child: reports what went wrong on the standard error stream and exits with 1.
void SignalDuringARun()
{
    const auto fail = [](const std::string& what) {
        std::fprintf(stderr, "%s\n", kv::ui::ToQ(what).toUtf8().constData());
        std::fflush(stderr);
        ::_exit(1);
    };
    TForm1& form = MainWindow();
    auto settings = std::make_unique<TForm2>();
    settings->LabeledEdit1->SetText("sender@example.org");
    settings->LabeledEdit2->SetText("Sender");
    settings->LabeledEdit3->SetText("127.0.0.1");
    settings->LabeledEdit8->SetText(std::to_string(kvtest::PatientMs));
    settings->LabeledEdit6->SetText("Test letter");
    settings->CheckListBox1->Clear();
    for (const char* entry : {"reader@example.net", "second@example.net"}) {
        settings->CheckListBox1->Add(entry);
        settings->CheckListBox1->SetChecked(settings->CheckListBox1->Count() - 1, true);
    }
    ScriptedServer server(Transcript::Load(DataPath("smtp/run-one-letter.txt")));
    settings->LabeledEdit7->SetText(std::to_string(server.Port()));
    TMailingRunSeam::Session(form.Run()).HeloName = "client.example.org";
    TMailingRunSeam::Session(form.Run()).SetReadTimeout(kvtest::PatientMs);
    Dialogs().Reset();

    kv::ui::Application()->HandleTerminationSignals();
    const TKvStatusEvent status = TMailingRunSeam::Session(form.Run()).OnStatus;
    TMailingRunSeam::Session(form.Run()).OnStatus = [&](TObject* s, TKvStatus st, const std::string& text) {
        if (st == hsConnected && !kv::ui::Application()->Terminating())
            ::kill(::getpid(), SIGTERM); // as the desktop does at log-out
        status(s, st, text);
    };

    form.N28->Click();
    const auto differences = server.Finish();
    if (!differences.empty())
        fail("the session did not run as scripted: " + differences.front());
    if (kv::ui::Application()->TerminationSignal() != SIGTERM)
        fail("the signal was not taken up");
    if (!Dialogs().boxes.empty())
        fail("a box was shown: " + Dialogs().boxes.front().text);
    if (form.isVisible())
        fail("the main window is still open");
    const TStringList report = form.ListBox2->Lines();
    int sent = 0, stopLine = 0;
    for (int i = 0; i < report.Count(); ++i) {
        if (report[i].find(Ansi(u8"Отправка на: second@example.net")) != std::string::npos)
            fail("the next recipient was started");
        if (report[i].find(Ansi(u8"Отправка произведена успешно")) != std::string::npos)
            ++sent;
        if (report[i] == Ansi(u8"> Отсылка писем прервана пользователем"))
            ++stopLine;
    }
    if (sent != 1 || stopLine != 1 || form.MailingActive())
        fail("the run did not end as after a stop");
    ::_exit(0);
}

// Runs in the child: a signal while the settings window is shown modally ends its loop too.
void SignalDuringTheSettingsWindow()
{
    TForm1& form = MainWindow();
    auto settings = std::make_unique<TForm2>();
    Dialogs().Reset();
    kv::ui::Application()->HandleTerminationSignals();
    QTimer::singleShot(0, settings.get(), [&] {
        if (!settings->isVisible())
            ::_exit(2);
        ::kill(::getpid(), SIGTERM);
    });
    form.N25Click(); // returns once the settings window's loop has ended
    if (kv::ui::Application()->TerminationSignal() != SIGTERM || form.isVisible() || !Dialogs().boxes.empty())
        ::_exit(1);
    ::_exit(0);
}

} // namespace

TEST(TerminationSignal, WhileTheSettingsWindowIsShownModallyEndsItsLoop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SignalDuringTheSettingsWindow(), ::testing::ExitedWithCode(0), "");
}

TEST(TerminationSignal, DuringARunStopsAfterTheLetterInHandWithoutAQuestion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SignalDuringARun(), ::testing::ExitedWithCode(0), "");
}
