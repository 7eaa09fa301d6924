// Whole letters through the real SMTP session and MIME writer against the scripted server: the
// transcripts hold every byte of the DATA section, header block included. The clock, the local
// offset from UTC, the locale, the process boundary and the message id are fixed for the test, so
// that nothing in the letter varies from run to run.
#include "KvAttachmentFile.h"
#include "KvMIMEBoundaryStrings.h"
#include "KvMessage.h"
#include "KvSMTP.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "KvText.h"
#include "ScriptedServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

class SMTPLetterTranscript : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::sys::PinClock(kv::EncodeDate(2026, 12, 14) + kv::EncodeTime(10, 15, 30, 0));
        kv::sys::PinUtcOffset(180);
        kv::sys::PinLocale("ru_RU.UTF-8");
        savedBoundary_ = BoundaryGenerator().SharedBoundary();
        BoundaryGenerator().SetBoundaryText("Kq3Vb7Tz=_9mRw2XcL5hPd8sNf0YgJ4aEu");
        char pattern[] = "/tmp/kv-letter-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        BoundaryGenerator().SetBoundaryText(savedBoundary_);
        kv::sys::PinClock(std::nullopt);
        kv::sys::PinUtcOffset(std::nullopt);
        kv::sys::PinLocale(std::nullopt);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The letter as the mailing run fills the message: the HTML text part in windows-1251 and,
    // when asked, the attachment note.txt holding "Hello".
    void FillLetter(TKvMessage& m, bool withAttachment)
    {
        // As the program's handler does: the words go out in windows-1251.
        m.OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
        m.SetContentType("multipart/mixed");
        m.SetCharSet("windows-1251");
        m.SetSubject(Cp("Новости недели"));
        m.From().SetAddress("sender@example.com");
        m.From().SetName("Sender");
        m.Recipients().Add()->SetAddress("rcpt@example.com");
        m.SetMessageId("letter.1@example.com");
        TKvText* text = TKvText::Create(m.MessageParts());
        text->SetContentType("text/html");
        text->SetCharSet("windows-1251");
        text->Body().Add(Cp("Привет, мир!"));
        if (withAttachment) {
            const std::string path = dir_ + "/note.txt";
            std::ofstream(path, std::ios::binary) << "Hello";
            TKvAttachmentFile::Create(m.MessageParts(), path);
        }
    }

    std::string dir_;
    std::string savedBoundary_;
};

} // namespace

TEST_F(SMTPLetterTranscript, TheLetterGoesOutAsTheWriterMakesIt)
{
    struct Case {
        const char* transcript;
        bool withAttachment;
    } cases[] = {
        {"session-letter-one-part.txt", false},
        {"session-letter-with-attachment.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transcript);
        kvtest::ScriptedServer server(kvtest::Transcript::Load(kvtest::DataPath("smtp/" + std::string(c.transcript))));
        kvtest::StatusRecorder statuses;
        auto smtp = NewComponent<TKvSMTP>();
        smtp->SetHost("127.0.0.1");
        smtp->SetPort(server.Port());
        smtp->SetReadTimeout(5000);
        smtp->HeloName = "client.example.org";
        smtp->MailAgent = "Korvata";
        smtp->OnStatus = statuses.Handler();
        auto message = NewComponent<TKvMessage>();
        FillLetter(*message, c.withAttachment);

        const kvtest::Outcome outcome = kvtest::RunClient(
            [&] {
                smtp->OpenConnection();
                smtp->SendMail(*message);
                smtp->DropConnection();
            },
            smtp.get(), &statuses.texts);
        for (const auto& d : kvtest::CompareOutcome(server.Script().outcome, outcome))
            ADD_FAILURE() << d;
        for (const auto& d : server.Finish())
            ADD_FAILURE() << d;
    }
}
