// What the tests of a mailing run start from: no scripted box pending, the clock pinned (so every
// time stamp of the report reads alike), a settings window with the sender and a server on
// 127.0.0.1, and the texts of the run's own report lines. Everything is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KvSysUtils.h"
#include "KvSystem.h"
#include "UiTestSupport.h"
#include "Unit1.h"
#include "Unit2.h"

namespace kvtest {

class RunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Dialogs().Reset();
        kv::sys::PinClock(kv::EncodeDate(2026, 12, 15) + kv::EncodeTime(10, 20, 30, 0));
        now = TForm1::NowText();
        settings = std::make_unique<TForm2>();
        settings->LabeledEdit1->SetText("sender@example.org");
        settings->LabeledEdit3->SetText("127.0.0.1");
    }
    void TearDown() override
    {
        form.N23Click();
        settings.reset();
        kv::sys::PinClock(std::nullopt);
        Dialogs().Reset();
    }

    // The report without the engine's status lines: the run's own lines begin with ">".
    std::vector<std::string> OwnLines() const
    {
        std::vector<std::string> r;
        const TStringList lines = form.ListBox2->Lines();
        for (int i = 0; i < lines.Count(); ++i)
            if (lines[i].starts_with(">"))
                r.push_back(lines[i]);
        return r;
    }
    std::string SendingTo(const std::string& entry) const
    {
        return kv::Format(Ansi(u8"> [%s] Отправка на: %s"), now, entry);
    }
    std::string Totals(int sent, int of) const
    {
        return kv::Format(Ansi(u8"> [%s] Успешно отправлено: %d/%d"), now, sent, of);
    }

    TForm1& form = MainWindow();
    std::unique_ptr<TForm2> settings;
    std::string now;
};

} // namespace kvtest
