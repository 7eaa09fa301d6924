// Whole letters through the real SMTP session and MIME writer against the scripted server: the
// transcripts hold every byte of the DATA section, header block included. The clock, the local
// offset from UTC, the locale, the process boundary (PinnedWriterState) and the message id are
// fixed for the test, so that nothing in the letter varies from run to run.
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "PinnedWriterState.h"
#include "ScriptedServer.h"
#include "TestFiles.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvText.h"
#include "smtp/KvSMTP.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

class SMTPLetterTranscript : public ::testing::Test {
protected:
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
        if (withAttachment)
            TKvAttachmentFile::Create(m.MessageParts(), dir_.WriteFile("note.txt", "Hello"));
    }

    kvtest::PinnedWriterState pinned_;
    kvtest::ScratchDir dir_;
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
        smtp->SetReadTimeout(kvtest::PatientMs);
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
