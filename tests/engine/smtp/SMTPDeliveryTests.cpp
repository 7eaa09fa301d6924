// One letter delivered end to end to a real SMTP server (aiosmtpd) over STARTTLS with AUTH
// LOGIN, the way the mailing run sends it, and read back with Python's email package: what a
// mail program shows (subject, text, attachment name and bytes) must be what was sent.
#include "AiosmtpdPeer.h"
#include "KvSystem.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "TestTime.h"
#include "message/KvMessage.h"
#include "smtp/KvSMTP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

std::string Cp1251(const std::string& utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

// Bytes no text layer may touch: every byte value, CR LF pairs, lone CR and LF, lines that begin
// with "." and a lone "." line that would end the data if it went out unstuffed.
std::string AttachmentBytes()
{
    std::string bytes;
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b)
            bytes.push_back(char((b * 7 + round) & 0xFF));
    bytes += "\r\n.\r\n..x\n.\r\r\n\x00\xFF";
    bytes.push_back('\0');
    return bytes;
}

struct LocalePin {
    LocalePin() { kv::sys::PinLocale(std::string("ru_RU.UTF-8")); }
    ~LocalePin() { kv::sys::PinLocale(std::nullopt); }
};

} // namespace

TEST(SMTPDelivery, LetterOverStartTLSWithAuthLoginReachesAiosmtpdIntact)
{
    std::string why;
    if (!kvtest::AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    LocalePin locale;

    const std::string user = "mailer@example.org";
    const std::string password = "s3cret pass:word";
    kvtest::AiosmtpdPeer peer(user, password);

    std::string dirName = kvtest::TempRoot() + "/korvata-delivery-XXXXXX";
    ASSERT_NE(::mkdtemp(dirName.data()), nullptr);
    const std::string dir = dirName;
    const std::string fileName = "отчёт 2026.bin";
    const std::string bytes = AttachmentBytes();
    {
        // On disk the name is UTF-8, as every Linux file's; the program names it in cp1251.
        std::ofstream f(dir + "/" + fileName, std::ios::binary);
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }

    const std::string subjectUtf8 = "Отчёт за декабрь: всё готово";
    const std::string textUtf8 = "Здравствуйте!\n.точка в начале строки\nДо свидания.\n";

    // The message as the mailing run fills it.
    auto message = NewComponent<TKvMessage>();
    message->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
    message->SetContentType("multipart/mixed");
    message->SetCharSet("windows-1251");
    message->SetSubject(Cp1251(subjectUtf8));
    TStringList lines;
    lines.SetText(Cp1251(textUtf8));
    TKvText* text = TKvText::Create(message->MessageParts(), &lines);
    text->SetContentType("text/plain");
    text->SetCharSet("windows-1251");
    message->Recipients().Add()->SetAddress("reader@example.net");
    TKvAttachmentFile::Create(message->MessageParts(), dir + "/" + Cp1251(fileName));
    message->From().SetAddress("mailer@example.org");
    message->From().SetName(Cp1251("Рассылка"));

    auto smtp = NewComponent<TKvSMTP>();
    auto* ssl = kvtest::UseTrustingTLSHandler(*smtp);
    smtp->SetUseTLS(utUseExplicitTLS);
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(peer.Port());
    smtp->SetConnectTimeout(kvtest::PatientMs);
    smtp->SetReadTimeout(kvtest::PatientMs);
    smtp->AuthType = atDefault;
    smtp->Username = user;
    smtp->Password = password;
    smtp->MailAgent = "Korvata";

    // The progress handler renders the same message into memory from inside the send.
    int nestedRenders = 0;
    smtp->OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t) {
        if (mode != wmWrite)
            return;
        TMemoryStream sizing;
        message->WriteToStream(sizing);
        ++nestedRenders;
    };
    // Each send of the body moves the application's progress bar; the last step must have covered
    // the encoded attachment, also with the text sent in chunks.
    int64_t lastWork = 0;
    int workEnds = 0;
    smtp->OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
        if (mode == wmWrite)
            lastWork = count;
    };
    smtp->OnWorkEnd = [&](TObject*, TWorkMode mode) { workEnds += mode == wmWrite; };
    std::vector<std::string> statuses;
    smtp->OnStatus = [&](TObject*, TKvStatus, const std::string& t) { statuses.push_back(t); };

    smtp->OpenConnection();
    ASSERT_TRUE(smtp->IsConnected());
    try {
        smtp->SendMail(*message);
    } catch (...) {
        try {
            smtp->DropConnection();
        } catch (const EKvException&) {
        }
        std::filesystem::remove_all(dir);
        throw;
    }
    EXPECT_TRUE(smtp->IsAuthenticated());
    EXPECT_FALSE(ssl->PassThrough()); // the letter went over TLS
    smtp->DropConnection();
    EXPECT_FALSE(smtp->IsConnected());
    EXPECT_GE(nestedRenders, 1);
    EXPECT_EQ(workEnds, 1);
    EXPECT_GT(lastWork, int64_t(bytes.size()) * 4 / 3);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Encoding attachment"), statuses.end());
    std::filesystem::remove_all(dir);

    const std::string stored = peer.WaitForMessage(1);
    ASSERT_FALSE(stored.empty()) << "the server stored no message";
    auto parsed = kvtest::AiosmtpdPeer::Parse(stored);
    ASSERT_TRUE(parsed.error.empty()) << parsed.error;
    EXPECT_TRUE(parsed.defects.empty()) << parsed.defects[0];
    EXPECT_EQ(parsed.subject, subjectUtf8);
    EXPECT_EQ(parsed.from, "Рассылка <mailer@example.org>");
    EXPECT_EQ(parsed.mailer, "Korvata");
    // The text part's lines come back with the line ends the writer gave them.
    std::string textBack = parsed.text;
    for (size_t p; (p = textBack.find("\r\n")) != std::string::npos;)
        textBack.erase(p, 1);
    EXPECT_EQ(textBack, textUtf8);
    ASSERT_EQ(parsed.files.size(), 1u);
    EXPECT_EQ(parsed.files[0].name, fileName);
    EXPECT_EQ(parsed.files[0].bytes.size(), bytes.size());
    EXPECT_TRUE(parsed.files[0].bytes == bytes) << "attachment bytes differ";
}
