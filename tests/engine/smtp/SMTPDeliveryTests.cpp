// One letter delivered end to end to a real SMTP server (aiosmtpd) over STARTTLS with AUTH
// LOGIN, the way the mailing run sends it, and read back with Python's email package: what a
// mail program shows (subject, text, attachment name and bytes) must be what was sent. And the
// SIZE the session declares for letters in every layout and transfer encoding, against what
// the server kept of them.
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

// The session as the mailing run sets it up against the peer, with the login given.
std::unique_ptr<TKvSMTP> PeerSession(const kvtest::AiosmtpdPeer& peer, const std::string& user,
                                     const std::string& password)
{
    auto smtp = NewComponent<TKvSMTP>();
    kvtest::UseTrustingTLSHandler(*smtp);
    smtp->SetUseTLS(utUseExplicitTLS);
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(peer.Port());
    smtp->SetConnectTimeout(kvtest::PatientMs);
    smtp->SetReadTimeout(kvtest::PatientMs);
    smtp->AuthType = atDefault;
    smtp->Username = user;
    smtp->Password = password;
    return smtp;
}

// Connect, send, disconnect; the send's failure, if any, after the disconnect.
void Deliver(TKvSMTP& smtp, TKvMessage& message)
{
    smtp.OpenConnection();
    try {
        smtp.SendMail(message);
    } catch (...) {
        try {
            smtp.DropConnection();
        } catch (const EKvException&) {
        }
        throw;
    }
    smtp.DropConnection();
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

    auto smtp = PeerSession(peer, user, password);
    auto* ssl = dynamic_cast<TKvSSLIOHandlerSocketBase*>(smtp->IOHandler());
    ASSERT_NE(ssl, nullptr);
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

namespace {

// The SIZE= value of the MAIL line of a stored message's envelope, or "" without one.
std::string DeclaredSize(const std::string& envelope)
{
    const size_t mail = envelope.find("MAIL ");
    const size_t end = envelope.find('\n', mail);
    const std::string line = envelope.substr(mail, end - mail);
    const size_t at = line.find(" SIZE=");
    return at == std::string::npos ? std::string() : line.substr(at + 6);
}

} // namespace

TEST(SMTPDelivery, DeclaredSizeIsWhatTheServerKeepsInEveryLayoutAndTransferEncoding)
{
    std::string why;
    if (!kvtest::AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    LocalePin locale;
    kvtest::ScratchDir dir;
    // Text data with lines that begin with "." (dot-stuffed on the way, unstuffed by the server),
    // 8-bit bytes, and a last line without its line end; and binary data of every byte value.
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += (i % 7 == 0 ? ".dot " : "line ") + std::to_string(i) + " \xE0\xE1\xE2 " +
                std::string(size_t(i % 90), 'x') + "\r\n";
    text += "..two dots\r\n.\r\nno line end";
    const std::string textFile = dir.WriteFile("notes.txt", text);
    const std::string binaryFile = dir.WriteFile("data.bin", AttachmentBytes());

    struct Letter {
        const char* name;
        TKvMessageEncoding encoding;
        std::vector<std::pair<std::string, const std::string*>> attachments; // transfer, file
    };
    const std::vector<Letter> letters = {
        {"MIME: base64, quoted-printable",
         meMIME,
         {{"base64", &binaryFile}, {"quoted-printable", &textFile}, {"base64", &textFile}}},
        {"MIME: 7bit, 8bit, binary", meMIME, {{"7bit", &textFile}, {"8bit", &textFile}, {"binary", &textFile}}},
        {"MIME: binhex40", meMIME, {{"binhex40", &binaryFile}}},
        {"plain text: UUE, XXE", mePlainText, {{"UUE", &binaryFile}, {"XXE", &textFile}}},
        {"no attachment", meMIME, {}},
    };

    kvtest::AiosmtpdPeer peer("mailer@example.org", "pw");
    auto smtp = PeerSession(peer, "mailer@example.org", "pw");
    auto message = NewComponent<TKvMessage>();
    message->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
    int stored = 0;
    for (const Letter& letter : letters) {
        SCOPED_TRACE(letter.name);
        message->SetEncoding(letter.encoding);
        message->SetContentType("multipart/mixed");
        message->SetSubject(Cp1251("Размер письма"));
        TStringList lines;
        lines.SetText(Cp1251(".первая строка с точкой\nвторая\n.\n"));
        TKvText::Create(message->MessageParts(), &lines)->SetCharSet("windows-1251");
        for (const auto& [transfer, file] : letter.attachments)
            TKvAttachmentFile::Create(message->MessageParts(), *file)->SetContentTransfer(transfer);
        message->Recipients().Add()->SetAddress("reader@example.net");
        message->From().SetAddress("mailer@example.org");
        Deliver(*smtp, *message);
        message->ResetMessage();

        const std::string path = peer.WaitForMessage(++stored);
        ASSERT_FALSE(path.empty()) << "the server stored no message";
        EXPECT_EQ(DeclaredSize(kvtest::AiosmtpdPeer::Envelope(path)), std::to_string(std::filesystem::file_size(path)));
    }
}

TEST(SMTPDelivery, NoSizeWithoutTheExtensionAndNoLetterOverTheLimit)
{
    std::string why;
    if (!kvtest::AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    kvtest::ScratchDir dir;
    const std::string file = dir.WriteFile("data.bin", AttachmentBytes());
    auto letter = [&](TKvMessage& message) {
        TStringList lines{"Hello."};
        TKvText::Create(message.MessageParts(), &lines);
        TKvAttachmentFile::Create(message.MessageParts(), file);
        message.Recipients().Add()->SetAddress("reader@example.net");
        message.From().SetAddress("mailer@example.org");
    };

    {
        SCOPED_TRACE("no SIZE announced");
        kvtest::AiosmtpdPeer peer("mailer@example.org", "pw", {.sizeLimit = 0});
        auto smtp = PeerSession(peer, "mailer@example.org", "pw");
        auto message = NewComponent<TKvMessage>();
        letter(*message);
        Deliver(*smtp, *message);
        const std::string path = peer.WaitForMessage(1);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(DeclaredSize(kvtest::AiosmtpdPeer::Envelope(path)), "") << kvtest::AiosmtpdPeer::Envelope(path);
        EXPECT_EQ(peer.Commands().find("SIZE"), std::string::npos) << peer.Commands();
    }
    {
        SCOPED_TRACE("a limit below the letter");
        const long long limit = 4000;
        kvtest::AiosmtpdPeer peer("mailer@example.org", "pw", {.sizeLimit = limit});
        auto smtp = PeerSession(peer, "mailer@example.org", "pw");
        auto message = NewComponent<TKvMessage>();
        letter(*message);
        try {
            Deliver(*smtp, *message);
            ADD_FAILURE() << "no error";
        } catch (const EKvSMTPMessageTooLarge& e) {
            EXPECT_EQ(e.Limit, limit);
            EXPECT_GT(e.Size, int64_t(AttachmentBytes().size()));
        }
        // Logged in, then nothing of the envelope: the server never saw the letter.
        const std::string commands = peer.Commands();
        EXPECT_NE(commands.find("AUTH LOGIN"), std::string::npos) << commands;
        EXPECT_EQ(commands.find("MAIL"), std::string::npos) << commands;
        EXPECT_EQ(commands.find("RSET"), std::string::npos) << commands;
        EXPECT_NE(commands.find("QUIT"), std::string::npos) << commands;
        EXPECT_TRUE(peer.WaitForMessage(1, 200).empty());
    }
}
