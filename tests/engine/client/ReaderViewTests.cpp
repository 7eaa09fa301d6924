// What a recipient's mail program gets from the letters the writer makes: each letter is written
// as the SMTP session sends it, stored as a server stores it (the final "." gone, the stuffed dots
// taken out) and read with Python's email package, and, for one of each kind, delivered to a real
// server (aiosmtpd) first. The text must come back line for line with nothing added at its end,
// in the one-part form of a letter without attachments and inside a multipart; a quoted-printable
// attachment must come back byte for byte with nothing after its last byte; long address fields
// and subjects must fold at the column on every line and read back unchanged.
#include "AiosmtpdPeer.h"
#include "KvIOHandler.h"
#include "KvSystem.h"
#include "PythonRunner.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "client/KvMessageClient.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvText.h"
#include "smtp/KvSMTP.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Cp(const std::string& utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

std::string LfLineEnds(std::string text)
{
    for (size_t p; (p = text.find("\r\n")) != std::string::npos;)
        text.erase(p, 1);
    return text;
}

// What the email package read from one stored letter (tests/support/RoundTripCheck.py).
struct Read {
    std::string subject, to, cc, text, error;
    bool hasText = false;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> defects;
};

// Reads the letters with the email package; the results in the letters' order.
std::vector<Read> ReadWithPython(const std::vector<std::string>& stored, const kvtest::ScratchDir& dir)
{
    std::vector<std::string> args = {kvtest::SupportScriptPath("RoundTripCheck.py")};
    for (size_t i = 0; i < stored.size(); ++i) {
        const std::string path = dir.WriteFile("letter-" + std::to_string(i) + ".eml", stored[i]);
        args.push_back(path);
    }
    std::string out;
    EXPECT_EQ(kvtest::RunPython(args, out), 0) << out;
    std::vector<Read> read;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "letter") {
            read.emplace_back();
            continue;
        }
        if (read.empty())
            continue;
        Read& r = read.back();
        if (key == "subject")
            r.subject = kvtest::FromHexText(rest);
        else if (key == "to")
            r.to = kvtest::FromHexText(rest);
        else if (key == "cc")
            r.cc = kvtest::FromHexText(rest);
        else if (key == "text") {
            r.text = kvtest::FromHexText(rest);
            r.hasText = true;
        } else if (key == "file") {
            const size_t sp2 = rest.find(' ');
            r.files.emplace_back(kvtest::FromHexText(rest.substr(0, sp2)), kvtest::FromHexText(rest.substr(sp2 + 1)));
        } else if (key == "defect")
            r.defects.push_back(rest);
        else if (key == "error")
            r.error = rest;
    }
    EXPECT_EQ(read.size(), stored.size()) << out;
    read.resize(stored.size());
    return read;
}

class ReaderView : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kvtest::PythonAvailable())
            GTEST_SKIP() << "no /usr/bin/python3";
    }

    // A message filled as the mailing run fills it: the type and charset, the sender and one
    // recipient; the caller adds the parts.
    std::unique_ptr<TKvMessage> NewLetter()
    {
        auto m = NewComponent<TKvMessage>();
        m->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
        m->SetContentType("multipart/mixed");
        m->SetCharSet("windows-1251");
        m->SetSubject(Cp("Новости"));
        m->From().SetAddress("sender@example.org");
        m->Recipients().Add()->SetAddress("reader@example.net");
        return m;
    }

    // The letter as the SMTP session sends it, and as the server then stores it.
    static std::string Stored(TKvMessage& m)
    {
        TStringStream wire;
        m.WriteToStream(wire);
        return kvtest::StoredMessage(wire.DataString());
    }

    kvtest::ScratchDir dir_;
};

// The program's most common letter is one text part and no attachment: the text is the whole body
// of a one-part letter. With attachments it is the first part of a multipart. Either way a reader
// gets the text's lines, each with its line break, and nothing more: a text that ends with a line
// break comes back exactly, one that does not gets the line break that ends its last line.
TEST_F(ReaderView, TheTextArrivesAsItWasComposed)
{
    struct Text {
        const char* what;
        std::string utf8;
        std::string expected; // what a reader shows, line breaks as LF
    };
    const std::vector<Text> texts = {
        {"without a final line break", "Привет,\r\nмир!", "Привет,\nмир!\n"},
        {"with a final line break", "Привет,\r\nмир!\r\n", "Привет,\nмир!\n"},
        {"ending with an empty line", "Привет,\r\n\r\n", "Привет,\n\n"},
        {"one line that begins with a dot", ".точка", ".точка\n"},
        {"a last line ending with a blank", "строка ", "строка \n"},
    };
    struct Letter {
        std::string what;
        std::string expected;
    };
    std::vector<Letter> letters;
    std::vector<std::string> stored;
    const std::string file = dir_.WriteFile("note.bin", "Hello");
    for (const bool html : {false, true})
        for (const bool withAttachment : {false, true})
            for (const char* transfer : {"", "8bit", "base64"})
                for (const Text& t : texts) {
                    auto m = NewLetter();
                    TStringList lines;
                    lines.SetText(Cp(t.utf8));
                    TKvText* text = TKvText::Create(m->MessageParts(), &lines);
                    text->SetContentType(html ? "text/html" : "text/plain");
                    text->SetCharSet("windows-1251");
                    text->SetContentTransfer(transfer);
                    if (withAttachment)
                        TKvAttachmentFile::Create(m->MessageParts(), file);
                    stored.push_back(Stored(*m));
                    letters.push_back({std::string(html ? "html" : "plain") +
                                           (withAttachment ? " multipart" : " one part") + " '" + transfer + "' " +
                                           t.what,
                                       t.expected});
                }
    const std::vector<Read> read = ReadWithPython(stored, dir_);
    for (size_t i = 0; i < letters.size(); ++i) {
        SCOPED_TRACE(letters[i].what + "\n" + stored[i]);
        EXPECT_TRUE(read[i].error.empty()) << read[i].error;
        EXPECT_TRUE(read[i].defects.empty()) << read[i].defects[0];
        ASSERT_TRUE(read[i].hasText);
        EXPECT_EQ(LfLineEnds(read[i].text), letters[i].expected);
    }
}

// A quoted-printable attachment is the data's bytes exactly, in both forms: before a boundary line
// the encoded text ends with the last byte (the CR LF in front of the boundary belongs to it, RFC
// 2046 5.1.1, so a final soft break "=" would stand before nothing, which some readers keep as a
// byte); as a letter's only part it ends with the soft break that says the data ends there.
TEST_F(ReaderView, AQuotedPrintableAttachmentEndsWithItsLastByte)
{
    const std::vector<std::string> data = {"a=b",
                                           "line\r\n",
                                           "two\r\nlines",
                                           "x ",
                                           "tab\t",
                                           "ends with =",
                                           "=",
                                           "\r",
                                           ".",
                                           "",
                                           " ",
                                           std::string(150, 'q'),
                                           "\xE9\xFF\x00\x01" + std::string(80, '.')};
    std::vector<std::string> stored;
    std::vector<std::string> what;
    for (const bool onePart : {false, true})
        for (size_t k = 0; k < data.size(); ++k) {
            auto m = NewLetter();
            if (!onePart)
                TKvText::Create(m->MessageParts())->Body().Add("text");
            auto* file = TKvAttachmentFile::Create(m->MessageParts(),
                                                   dir_.WriteFile("data-" + std::to_string(k) + ".bin", data[k]));
            file->SetContentTransfer("quoted-printable");
            file->SetContentType("application/octet-stream");
            stored.push_back(Stored(*m));
            what.push_back(std::string(onePart ? "one part " : "multipart ") + testing::PrintToString(data[k]));
        }
    const std::vector<Read> read = ReadWithPython(stored, dir_);
    for (size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(what[i] + "\n" + stored[i]);
        const std::string& bytes = data[i % data.size()];
        EXPECT_TRUE(read[i].defects.empty()) << read[i].defects[0];
        ASSERT_EQ(read[i].files.size(), 1u);
        EXPECT_EQ(read[i].files[0].second, bytes);
        // The part's text as RFC 2046 gives it: from the empty line after its header lines up to
        // the CR LF in front of the closing boundary line.
        if (i < data.size()) {
            const size_t start = stored[i].find("\r\n\r\n", stored[i].find("Content-Disposition")) + 4;
            const size_t boundary = stored[i].rfind("\r\n--");
            ASSERT_GE(boundary + 2, start);
            const std::string text = stored[i].substr(start, boundary + 2 - start);
            EXPECT_TRUE(text.empty() || text.ends_with("\r\n")) << "the boundary's line break";
            EXPECT_FALSE(text.ends_with("=\r\n")) << text;
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);)
                EXPECT_LE(line.size(), 76u + 1) << line; // RFC 2045 6.7 rule 5; the CR counts here
        }
    }
}

// Address fields with many recipients, and long subjects with quoted words or a lone double quote,
// fold at column 78 on every line (RFC 5322 2.1.1 and 2.2.3) and read back as they were set.
TEST_F(ReaderView, LongAddressFieldsAndSubjectsFoldOnEveryLine)
{
    struct Person {
        std::string name, address; // UTF-8
    };
    const std::vector<Person> people = {
        {"Person Number One", "one@example.org"},      {"Иван Петров", "ivan.petrov@example.ru"},
        {"Anna \"Ann\" Smith", "anna@example.com"},    {"ООО «Ромашка»", "info@romashka.example.ru"},
        {"Dr. John Doe, Jr.", "john.doe@example.net"},
    };
    const std::vector<std::string> subjects = {
        "Report about \"the first quoted phrase\" and \"the second quoted phrase\" and \"a third\" end",
        "Monitors 27\" and 24\" keyboards mice and more things for the office this week only at our shop",
        "Отчёт \"за декабрь\" and a long plain tail of words that passes the column of the line",
    };
    std::vector<std::string> stored;
    for (const std::string& subject : subjects) {
        auto m = NewLetter();
        m->SetSubject(Cp(subject));
        m->Recipients().Clear();
        for (const Person& p : people) {
            TKvEMailAddressItem* to = m->Recipients().Add();
            to->SetAddress(p.address);
            to->SetName(Cp(p.name));
            TKvEMailAddressItem* cc = m->CCList().Add();
            cc->SetAddress(p.address);
            cc->SetName(Cp(p.name));
        }
        TKvText::Create(m->MessageParts())->Body().Add("text");
        stored.push_back(Stored(*m));
    }
    std::string expectedAddresses;
    for (const Person& p : people)
        expectedAddresses += (expectedAddresses.empty() ? "" : "\n") + p.name + " <" + p.address + ">";
    const std::vector<Read> read = ReadWithPython(stored, dir_);
    for (size_t i = 0; i < stored.size(); ++i) {
        const std::string headers = stored[i].substr(0, stored[i].find("\r\n\r\n") + 2);
        SCOPED_TRACE(headers);
        std::istringstream lines(headers);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 78u + 1) << line; // the CR counts here
        EXPECT_TRUE(read[i].defects.empty()) << read[i].defects[0];
        EXPECT_EQ(read[i].subject, subjects[i]);
        EXPECT_EQ(read[i].to, expectedAddresses);
        EXPECT_EQ(read[i].cc, expectedAddresses);
    }
}

// The same letters delivered to a real server over STARTTLS: what it stores reads as above.
TEST(ReaderViewDelivered, OnePartLetterAndQuotedPrintableAttachmentThroughAiosmtpd)
{
    std::string why;
    if (!kvtest::AiosmtpdPeer::Available(why))
        GTEST_SKIP() << why;
    const std::string user = "mailer@example.org", password = "pass";
    kvtest::AiosmtpdPeer peer(user, password);
    kvtest::ScratchDir dir;

    auto smtp = NewComponent<TKvSMTP>();
    kvtest::UseTrustingTLSHandler(*smtp);
    smtp->SetUseTLS(utUseExplicitTLS);
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(peer.Port());
    smtp->SetConnectTimeout(30000);
    smtp->SetReadTimeout(30000);
    smtp->AuthType = atDefault;
    smtp->Username = user;
    smtp->Password = password;

    const std::string text = "Здравствуйте!\r\nДо свидания.";
    const std::string data = "no line break at the end =";
    for (const bool withAttachment : {false, true}) {
        auto message = NewComponent<TKvMessage>();
        message->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
        message->SetContentType("multipart/mixed");
        message->SetCharSet("windows-1251");
        message->From().SetAddress(user);
        message->Recipients().Add()->SetAddress("reader@example.net");
        TStringList lines;
        lines.SetText(Cp(text));
        TKvText* part = TKvText::Create(message->MessageParts(), &lines);
        part->SetContentType("text/plain");
        part->SetCharSet("windows-1251");
        if (withAttachment) {
            auto* file = TKvAttachmentFile::Create(message->MessageParts(), dir.WriteFile("data.bin", data));
            file->SetContentTransfer("quoted-printable");
            file->SetContentType("application/octet-stream");
        }
        smtp->OpenConnection();
        smtp->SendMail(*message);
        smtp->DropConnection();
    }
    for (int n = 1; n <= 2; ++n) {
        const std::string stored = peer.WaitForMessage(n, 30000);
        ASSERT_FALSE(stored.empty()) << "the server stored no message " << n;
        const auto parsed = kvtest::AiosmtpdPeer::Parse(stored);
        ASSERT_TRUE(parsed.error.empty()) << parsed.error;
        EXPECT_TRUE(parsed.defects.empty()) << parsed.defects[0];
        EXPECT_EQ(LfLineEnds(parsed.text), "Здравствуйте!\nДо свидания.\n") << n;
        if (n == 2) {
            ASSERT_EQ(parsed.files.size(), 1u);
            EXPECT_EQ(parsed.files[0].bytes, data);
        }
    }
}

} // namespace
