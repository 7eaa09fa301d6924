// The mailing run on a line slower than loopback: aiosmtpd behind a relay that passes the
// client's bytes at a set rate (about what a home or mobile uplink carries), with the settings'
// default time-out. Letters of some megabytes go out once each and are reported sent, the
// progress bar follows what the server has received, a server that stops taking in the letter
// still fails it within the time-out, and the wait for the reply to the letter's end starts when
// the server has the letter, not when its last byte has left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AiosmtpdPeer.h"
#include "KvSysUtils.h"
#include "MailingRunSeam.h"
#include "RateRelay.h"
#include "RunTestHelpers.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "TestTime.h"
#include "run/MailingRun.h"
#include "run/RunText.h"
#include "smtp/KvSMTP.h"

using namespace kvtest;

namespace {

constexpr int kDefaultTimeoutMs = 6000;

// Every recipient checked, the settings as plain values.
class OneLetterSettings final : public TRunSettings {
public:
    std::vector<std::string> recipients;
    TLetterSettings letter;
    std::vector<std::string> attachments;

    bool Available() const override { return true; }
    int RecipientCount() const override { return int(recipients.size()); }
    bool RecipientChecked(int) const override { return true; }
    std::string Recipient(int index) const override { return recipients.at(size_t(index)); }
    int CheckedRecipientCount() const override { return RecipientCount(); }
    TLetterSettings LetterSettings() const override { return letter; }
    TStringList Attachments() const override
    {
        TStringList l;
        for (const std::string& path : attachments)
            l.Add(path);
        return l;
    }
};

// Bytes that do not repeat, so a letter cut short or put together wrongly does not read back
// right.
std::string Noise(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x & 0xFF);
    }
    return bytes;
}

// The bar as the run moves it, against what the relay has passed of the body: asked when the
// body begins, at most every fifth of a second while it goes, and when it ends.
class BarAgainstRelay {
public:
    struct Sample {
        int64_t position;
        int64_t passedBefore; // the relay's count of the body at its answer before this position
        int64_t passedAfter;  // ... and right after it
    };

    void Watch(TMailingRun& run, RateRelay& relay)
    {
        run.OnProgressBegin = [this, &relay](int64_t size) {
            size_ = size;
            start_ = relay.Ask().bytes;
            last_ = 0;
            asked_ = std::chrono::steady_clock::now();
        };
        run.OnProgress = [this, &relay](int64_t position) {
            position_ = position;
            if (std::chrono::steady_clock::now() - asked_ < std::chrono::milliseconds(200))
                return;
            const int64_t before = last_;
            last_ = relay.Ask().bytes - start_;
            asked_ = std::chrono::steady_clock::now();
            samples_.push_back({position, before, last_});
        };
        run.OnProgressEnd = [this, &relay] {
            endPosition_ = position_;
            passedAtEnd_ = relay.Ask().bytes - start_;
            ++ends_;
        };
    }

    // Every sample within 'slack' of the relay, and the end only once the relay has all but that
    // much of the body.
    void Expect(int64_t slack, size_t fewestSamples) const
    {
        EXPECT_EQ(ends_, 1);
        EXPECT_GT(size_, 0);
        ASSERT_GE(samples_.size(), fewestSamples);
        int64_t ahead = 0;
        int64_t behind = 0;
        for (const Sample& s : samples_) {
            ahead = std::max(ahead, s.position - s.passedAfter);
            behind = std::max(behind, s.passedBefore - s.position);
        }
        EXPECT_LE(ahead, slack) << "the bar ran ahead of the server";
        EXPECT_LE(behind, slack) << "the bar fell behind the server";
        // The size counts the line that ends the data, which follows the body.
        EXPECT_EQ(endPosition_, size_ - 3) << "the bar reached the body's end before it went back to 0";
        EXPECT_GE(passedAtEnd_, size_ - slack) << "the bar went back to 0 before the server had the body";
    }

private:
    int64_t size_ = -1;
    int64_t start_ = 0;
    int64_t last_ = 0;
    int64_t position_ = 0;
    int64_t endPosition_ = -1;
    int64_t passedAtEnd_ = -1;
    int ends_ = 0;
    std::chrono::steady_clock::time_point asked_;
    std::vector<Sample> samples_;
};

class SlowLineRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!AiosmtpdPeer::Available(why))
            GTEST_SKIP() << why;
        settings.letter.subject = "Slow line";
        settings.letter.fromAddress = "sender@example.org";
        settings.letter.fromName = "Sender";
        settings.letter.server = "127.0.0.1";
        settings.letter.timeout = kDefaultTimeoutMs;
        TMailingRunSeam::Session(run).HeloName = "client.example.org";
        TMailingRunSeam::TLSHandler(run).ExtraCAFile = ScriptCertificates::Get().CAFile();
        run.NowText = [] { return std::string("16.12.2026 10:20:30"); };
        run.OnReportLine = [this](const std::string& line) { report.push_back(line); };
        run.PumpEvents = [this] {
            ++pumps;
            if (onPump)
                onPump();
        };
    }

    std::string Attach(size_t size)
    {
        attachment = Noise(size);
        const std::string path = folder.Path() + "/scan.bin";
        std::ofstream(path, std::ios::binary) << attachment;
        settings.attachments = {path};
        return path;
    }

    void Start()
    {
        run.Begin();
        try {
            run.Send(TRunLetter{"The scan is attached.", {}, {}}, settings);
        } catch (...) {
            run.End(settings);
            throw;
        }
        run.End(settings);
    }

    std::string Line(std::u8string_view format) const
    {
        return kv::Format(kv::run::Text(format), "16.12.2026 10:20:30");
    }
    std::string Success() const { return Line(u8"> [%s] Отправка произведена успешно"); }
    std::string Failure() const { return Line(u8"> [%s] Отправка провалена"); }
    std::string Totals(int sent, int of) const
    {
        return kv::Format(kv::run::Text(u8"> [%s] Успешно отправлено: %d/%d"), "16.12.2026 10:20:30", sent, of);
    }
    bool Reported(const std::string& line) const
    {
        return std::find(report.begin(), report.end(), line) != report.end();
    }

    // The n-th letter the server stored carries the attachment whole; no further letter came.
    void ExpectStored(const AiosmtpdPeer& peer, int letters) const
    {
        for (int n = 1; n <= letters; ++n) {
            SCOPED_TRACE(n);
            const std::string stored = peer.WaitForMessage(n);
            ASSERT_FALSE(stored.empty()) << "the server stored no letter " << n;
            const auto parsed = AiosmtpdPeer::Parse(stored);
            ASSERT_TRUE(parsed.error.empty()) << parsed.error;
            ASSERT_EQ(parsed.files.size(), 1u);
            EXPECT_TRUE(parsed.files[0].bytes == attachment) << "the attachment arrived changed";
        }
        EXPECT_TRUE(peer.WaitForMessage(letters + 1, 1000).empty()) << "a letter was stored twice";
    }

    TMailingRun run;
    OneLetterSettings settings;
    std::vector<std::string> report;
    ScratchDir folder;
    std::string attachment;
    int pumps = 0;
    std::function<void()> onPump;
};

} // namespace

// About 3.5 MB of body at 200,000 bytes a second takes some 18 s, about 1 MB at 50,000 bytes a
// second some 21 s: both far beyond the time-out, and the system's send buffer takes megabytes
// long before the server has them.
TEST_F(SlowLineRun, LettersOfMegabytesGoOutOnceAndTheBarFollowsTheServer)
{
    struct Case {
        const char* what;
        AiosmtpdPeer::Mode mode;
        int64_t rate;
        size_t attachmentSize;
    } cases[] = {
        {"plain, 200 KB/s", AiosmtpdPeer::Mode::Plain, 200000, 2600000},
        {"STARTTLS and a login, 50 KB/s", AiosmtpdPeer::Mode::StartTLS, 50000, 750000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        report.clear();
        AiosmtpdPeer peer("mailer@example.org", "slow pass", {.mode = c.mode});
        RateRelay relay(peer.Port(), {.bytesPerSecond = c.rate});
        settings.letter.port = relay.Port();
        settings.letter.authenticate = c.mode != AiosmtpdPeer::Mode::Plain;
        settings.letter.userName = "mailer@example.org";
        settings.letter.password = TRunPassword("slow pass");
        settings.recipients = {"reader@example.net"};
        Attach(c.attachmentSize);
        BarAgainstRelay bar;
        bar.Watch(run, relay);

        Start();

        EXPECT_TRUE(Reported(Success())) << JoinLines(report);
        EXPECT_TRUE(Reported(Totals(1, 1))) << JoinLines(report);
        ExpectStored(peer, 1);
        // Within 2 % of the body, beside the relay's own buffer and, over TLS, the record framing.
        bar.Expect(int64_t(c.attachmentSize) * 4 / 3 / 50 + 32768, 20);
    }
}

TEST_F(SlowLineRun, AServerThatStopsTakingInTheLetterFailsItWithinTheTimeOut)
{
    AiosmtpdPeer peer("mailer@example.org", "unused", {.mode = AiosmtpdPeer::Mode::Plain});
    RateRelay relay(peer.Port(), {.bytesPerSecond = 200000, .stopAfter = 400000});
    settings.letter.port = relay.Port();
    settings.recipients = {"reader@example.net"};
    Attach(1000000);
    // The window's messages keep running while the session waits on the stalled server.
    int pumpsAtStop = -1;
    auto asked = std::chrono::steady_clock::now();
    onPump = [&] {
        if (pumpsAtStop >= 0 || std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(100))
            return;
        asked = std::chrono::steady_clock::now();
        if (relay.Ask().stoppedAt)
            pumpsAtStop = pumps;
    };

    Start();
    const auto failedAt = std::chrono::steady_clock::now();

    const std::vector<std::string> expected = {Failure(), kv::run::Text(u8"> Причина: ") +
                                                              kv::run::Text(u8"ошибка соединения: Write timed out.")};
    EXPECT_NE(std::search(report.begin(), report.end(), expected.begin(), expected.end()), report.end())
        << JoinLines(report);
    EXPECT_TRUE(Reported(Totals(0, 1))) << JoinLines(report);
    const auto stoppedAt = relay.Ask().stoppedAt;
    ASSERT_TRUE(stoppedAt.has_value()) << "the relay never stopped";
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(failedAt - *stoppedAt).count();
    EXPECT_GE(waited, kDefaultTimeoutMs) << "gave up while the server still took the letter in";
    EXPECT_LE(waited, HangCeilingMs(kDefaultTimeoutMs));
    ASSERT_GE(pumpsAtStop, 0);
    EXPECT_GE(pumps - pumpsAtStop, 10) << "the window's messages stood still while the session waited";
    EXPECT_TRUE(peer.WaitForMessage(1, 1000).empty());
}

// A letter that the system's send buffer takes at once goes on draining at 50,000 bytes a second
// for some 4 s after its last byte has left here, four times the time-out of 1 s: the reply's
// wait counts from when the server has it, so both letters are reported sent, and each is stored
// once.
TEST_F(SlowLineRun, TheWaitForTheReplyToTheLettersEndStartsWhenTheServerHasIt)
{
    AiosmtpdPeer peer("mailer@example.org", "unused", {.mode = AiosmtpdPeer::Mode::Plain});
    RateRelay relay(peer.Port(), {.bytesPerSecond = 50000});
    settings.letter.port = relay.Port();
    settings.letter.timeout = 1000;
    settings.recipients = {"one@example.net", "two@example.net"};
    Attach(150000);

    Start();

    EXPECT_EQ(std::count(report.begin(), report.end(), Success()), 2) << JoinLines(report);
    EXPECT_TRUE(Reported(Totals(2, 2))) << JoinLines(report);
    ExpectStored(peer, 2);
}
