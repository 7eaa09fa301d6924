// Dot-stuffing of the message text on its way out: the IO handler's write filter, the one
// dot-stuffing filter over it, the writer's message text in every layout and encoding read back
// by Python's email package, and the SMTP data as a server takes it.
#include "KvIOHandler.h"
#include "KvSystem.h"
#include "client/KvMessageClient.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "message/KvAttachmentFile.h"
#include "message/KvDotStuffingFilter.h"
#include "message/KvMessage.h"
#include "message/KvMessageCoderIdentity.h"
#include "message/KvMessageWriter.h"
#include "message/KvText.h"
#include "smtp/KvSMTP.h"

#include "MemoryClient.h"
#include "PythonRunner.h"
#include "ScriptedServer.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A handler over a memory stream, with the bytes its work events counted (inside a bracket).
struct MemoryChannel {
    TStringStream out;
    std::unique_ptr<TKvIOHandlerStream> handler = NewComponent<TKvIOHandlerStream>(nullptr, &out);
    int64_t worked = 0;
    MemoryChannel()
    {
        handler->FreeStreams = false;
        handler->OnWork = [this](TObject*, TWorkMode, int64_t total) { worked = total; };
    }
};

} // namespace

TEST(DotStuffingFilter, DoublesADotAtEveryLineStartAcrossWrites)
{
    struct Case {
        std::vector<std::string> writes;
        std::string wire;
    } cases[] = {
        {{".a\r\n"}, "..a\r\n"},
        {{"."}, ".."},
        {{"..\r\n"}, "...\r\n"},
        {{"a.b\r\n.c\r\n.\r\n"}, "a.b\r\n..c\r\n..\r\n"},
        // The state goes from one write to the next: a line start at the border, and none.
        {{"a\r\n", ".b\r\n"}, "a\r\n..b\r\n"},
        {{"a\r", "\n.b\r\n"}, "a\r\n..b\r\n"},
        {{"a\r\n.", ".\r\n"}, "a\r\n...\r\n"},
        {{"x", ".y\r\n"}, "x.y\r\n"},
        // A lone CR ends no line here: the writer cuts raw data into CR LF lines before.
        {{"a\r.b\r\n"}, "a\r.b\r\n"},
        {{"QUJD\r\nREVG\r\n"}, "QUJD\r\nREVG\r\n"},
        {{"", ".", ""}, ".."},
    };
    for (const auto& c : cases) {
        MemoryChannel ch;
        ch.handler->NotifyWorkBegin(wmWrite);
        {
            KvDotStuffedWrites stuffed(*ch.handler);
            for (const auto& w : c.writes)
                ch.handler->Write(w);
        }
        ch.handler->NotifyWorkEnd(wmWrite);
        EXPECT_EQ(ch.out.DataString(), c.wire) << c.wire;
        EXPECT_EQ(ch.worked, int64_t(c.wire.size())) << "the work count sees the stuffed bytes";
    }
}

TEST(DotStuffingFilter, NestsWithoutStuffingTwiceAndEndsWithItsScope)
{
    MemoryChannel ch;
    ch.handler->WriteBufferOpen();
    {
        KvDotStuffedWrites outer(*ch.handler);
        ch.handler->WriteLine(".a");
        {
            KvDotStuffedWrites inner(*ch.handler);
            ch.handler->WriteLine(".b");
        }
        ch.handler->WriteLine(".c");
    }
    ch.handler->WriteLine(".");
    EXPECT_EQ(ch.out.DataString(), "") << "buffered";
    ch.handler->WriteBufferClose();
    EXPECT_EQ(ch.out.DataString(), "..a\r\n..b\r\n..c\r\n.\r\n");
    EXPECT_EQ(ch.handler->WriteFilter(), nullptr);

    // The scope ends also on failure.
    try {
        KvDotStuffedWrites stuffed(*ch.handler);
        throw EKvException("x");
    } catch (const EKvException&) {
    }
    EXPECT_EQ(ch.handler->WriteFilter(), nullptr);
}

TEST(DotStuffingFilter, LeavesBytesWithoutALeadingDotUncopied)
{
    TKvDotStuffingFilter filter;
    std::string scratch;
    const std::string base64 = "SGVsbG8gd29ybGQ=\r\nSGVsbG8=\r\n";
    const std::string prose = "a.b. c.\r\nd...\r\n";
    EXPECT_EQ(filter.Filter(base64, scratch).data(), base64.data());
    EXPECT_EQ(filter.Filter(prose, scratch).data(), prose.data());
    EXPECT_TRUE(filter.AtLineStart());
    EXPECT_EQ(filter.Filter(".x", scratch), "..x");
    EXPECT_FALSE(filter.AtLineStart());
}

// Raw attachment data ("7bit", "8bit", "binary") goes out as its own lines, cut where CR LF, a
// lone CR or a lone LF stands, and the filter stuffs a line that begins with "."; a last piece
// without a line end stays without one (the writer ends that line).
TEST(DotStuffingFilter, RawDataGoesOutAsItsLinesWithTheirDotsStuffed)
{
    const std::string longLine(2000, 'z');
    struct Case {
        std::string data;
        std::vector<std::string> lines;
        std::string wire;
    } cases[] = {
        {"a\r\nb\rc\nd\r\r\n.e\r\n\r\nlast",
         {"a\r\n", "b\r\n", "c\r\n", "d\r\n", "\r\n", ".e\r\n", "\r\n", "last"},
         "a\r\nb\r\nc\r\nd\r\n\r\n..e\r\n\r\nlast"},
        {longLine + "\n" + longLine, {longLine + "\r\n", longLine}, longLine + "\r\n" + longLine},
        {".\r.", {".\r\n", "."}, "..\r\n.."},
    };
    for (const Case& c : cases) {
        TStringStream source(c.data);
        std::vector<std::string> lines;
        std::string line;
        while (TKvMessageEncoderIdentity::ReadLine(source, line))
            lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.data.substr(0, 40);
        EXPECT_TRUE(line.empty());

        TStringStream again(c.data);
        TStringStream out;
        TKvDotStuffedStream data(out);
        NewComponent<TKvMessageEncoderIdentity>()->EncodePart(again, data);
        EXPECT_EQ(out.DataString(), c.wire) << c.data.substr(0, 40);
    }
}

namespace {

class WriterDotStuffingTest : public ::testing::Test {
protected:
    std::string MakeFile(const std::string& name, const std::string& content) { return dir_.WriteFile(name, content); }
    kvtest::ScratchDir dir_;
};

// What a server makes of the data: the lines up to the final ".", each line that begins with "."
// without its first dot. Fails the test when a line before the end is a lone ".".
std::string Unstuffed(const std::string& wire)
{
    std::string text;
    size_t from = 0;
    bool ended = false;
    while (from < wire.size()) {
        size_t end = wire.find("\r\n", from);
        if (end == std::string::npos)
            end = wire.size();
        std::string line = wire.substr(from, end - from);
        from = end + 2;
        if (line == ".") {
            EXPECT_EQ(from, wire.size()) << "a line of the text ends the data early";
            ended = true;
            break;
        }
        if (!line.empty() && line[0] == '.')
            line.erase(0, 1);
        text += line + "\r\n";
    }
    EXPECT_TRUE(ended) << "the data has no final \".\"";
    return text;
}

// Python's email package on the text: per leaf part the decoded payload, and per uuencoded block
// of a plain-text body its data; line ends are taken as LF; one hex line each.
const char* kReadBack = R"PY(
import binascii, email, sys
from email import policy
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.compat32)
def out(b):
    print(b.replace(b'\r\n', b'\n').hex() or '-')
for part in msg.walk():
    if part.is_multipart():
        continue
    data = part.get_payload(decode=True)
    if not msg.is_multipart():
        lines = data.replace(b'\r\n', b'\n').split(b'\n')
        if any(l.startswith(b'begin ') for l in lines):
            start = [i for i, l in enumerate(lines) if l.startswith(b'begin ')][0]
            out(b'\n'.join(lines[:start]))
            uu = b''
            for l in lines[start + 1:]:
                if l == b'end':
                    break
                uu += binascii.a2b_uu(l)
            out(uu)
            continue
    out(data)
)PY";

std::string Hex(std::string bytes)
{
    for (size_t p = bytes.find("\r\n"); p != std::string::npos; p = bytes.find("\r\n", p))
        bytes.erase(p, 1);
    return kvtest::HexOf(bytes);
}

} // namespace

TEST_F(WriterDotStuffingTest, EveryLayoutAndEncodingReachesTheReaderWithItsDots)
{
    if (!kvtest::PythonAvailable())
        GTEST_SKIP() << "no python3";
    const std::string rawData = "a\r.b\n.c\r\n..d\n.";
    const std::string binaryData = ".\r\n..x\n.";
    struct Case {
        const char* name;
        std::function<void(TKvMessage&)> fill;
        std::vector<std::string> payloads; // decoded, line ends as LF
    } cases[] = {
        {"MIME: 7bit text, QP text, raw, Base64 and QP attachments",
         [&](TKvMessage& m) {
             m.SetContentType("multipart/mixed");
             TKvText* plain = TKvText::Create(m.MessageParts());
             plain->SetContentTransfer("7bit");
             for (const char* l : {".", "..", ".x", "a"})
                 plain->Body().Add(l);
             TKvText* qp = TKvText::Create(m.MessageParts());
             for (const char* l : {".x", "a", "."})
                 qp->Body().Add(l);
             TKvAttachmentFile::Create(m.MessageParts(), MakeFile("raw.txt", rawData))->SetContentTransfer("7bit");
             TKvAttachmentFile::Create(m.MessageParts(), MakeFile("b.bin", binaryData));
             TKvAttachmentFile::Create(m.MessageParts(), MakeFile("q.bin", binaryData))
                 ->SetContentTransfer("quoted-printable");
         },
         {".\n..\n.x\na\n", ".x\na\n.\n", "a\n.b\n.c\n..d\n.", binaryData, binaryData}},
        {"MIME: one text part, the message body before it",
         [&](TKvMessage& m) {
             m.SetContentType("multipart/mixed");
             m.Body().Add(".preamble");
             m.SetConvertPreamble(false);
             TKvText* t = TKvText::Create(m.MessageParts());
             t->SetContentTransfer("8bit");
             t->Body().Add(".only");
         },
         {".only\n"}},
        {"plain text: body and a uuencoded line that begins with a dot",
         [&](TKvMessage& m) {
             m.SetEncoding(mePlainText);
             for (const char* l : {".", ".x", "..y"})
                 m.Body().Add(l);
             TKvAttachmentFile::Create(m.MessageParts(), MakeFile("d.bin", "fourteen bytes"));
         },
         {".\n.x\n..y\n", "fourteen bytes"}},
        {"encoded body: quoted-printable",
         [&](TKvMessage& m) {
             m.SetContentTransferEncoding("quoted-printable");
             for (const char* l : {".", ".x"})
                 m.Body().Add(l);
         },
         {".\n.x\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = NewComponent<TKvMessage>();
        message->From().SetAddress("a@b.c");
        message->Recipients().Add()->SetAddress("d@e.f");
        c.fill(*message);
        TStringStream wire;
        message->WriteToStream(wire);
        const std::string path = MakeFile("letter.eml", Unstuffed(wire.DataString()));
        std::string output;
        ASSERT_EQ(kvtest::RunPython({"-c", kReadBack, path}, output), 0) << output;
        std::vector<std::string> expected;
        for (const auto& p : c.payloads)
            expected.push_back(p.empty() ? "-" : Hex(p));
        std::vector<std::string> got;
        for (size_t from = 0, end; (end = output.find('\n', from)) != std::string::npos; from = end + 1)
            got.push_back(output.substr(from, end - from));
        EXPECT_EQ(got, expected) << wire.DataString();
    }
}

TEST_F(WriterDotStuffingTest, DirectCallsOfTheWritersStuffToo)
{
    auto message = NewComponent<TKvMessage>();
    message->SetNoEncode(true);
    message->Headers().Add(".X-Dot: header lines are message text too");
    message->Body().Add(".body");
    auto client = NewComponent<TKvMessageClient>();
    MemoryChannel ch;
    client->SetIOHandler(ch.handler.get());
    client->WriteMessage(*message);
    EXPECT_EQ(ch.out.DataString(), "..X-Dot: header lines are message text too\r\n\r\n..body\r\n");

    // The writer's own steps on the same connection, through the same filter.
    const auto onConnection = [&](const auto& step) {
        KvDotStuffedWrites stuffed(*ch.handler);
        TKvTCPStream connection(ch.handler.get());
        TKvMessageWriter writer(connection, client.get());
        step(writer);
    };
    TStringList lines;
    lines.Add(".one");
    lines.Add("two\n.three");
    ch.out.Clear();
    onConnection([&](TKvMessageWriter& writer) { writer.WriteLines(lines); });
    EXPECT_EQ(ch.out.DataString(), "..one\r\ntwo\r\n..three\r\n");

    auto text = NewComponent<TKvMessage>();
    TKvText* part = TKvText::Create(text->MessageParts());
    part->SetContentTransfer("7bit");
    part->Body().Add(".t");
    ch.out.Clear();
    onConnection([&](TKvMessageWriter& writer) { writer.WriteTextSection(*part); });
    EXPECT_EQ(ch.out.DataString(), "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n..t\r\n");
    EXPECT_EQ(ch.handler->WriteFilter(), nullptr) << "the filter is off after each call";
}

TEST(SMTPDotStuffing, TheDataIsStuffedAndTheFinalDotIsNot)
{
    // A letter written as it stands, so that its bytes are known: every line of it that begins
    // with "." reaches the server with one more, a lone "." line included.
    const std::string script = "S: 220 mx.example.org ESMTP ready\n"
                               "C: EHLO client.example.org\n"
                               "S: 250 mx.example.org\n"
                               "C: RSET\n"
                               "S: 250 ok\n"
                               "C: MAIL FROM: <a@b.c>\n"
                               "S: 250 ok\n"
                               "C: RCPT TO:<d@e.f>\n"
                               "S: 250 ok\n"
                               "C: DATA\n"
                               "S: 354 go ahead\n"
                               "C: Subject: dots\n"
                               "C:\n"
                               "C: ..\n"
                               "C: ...\n"
                               "C: ..x\n"
                               "C: a\n"
                               "C: ..b\n"
                               "C: .\n"
                               "S: 250 ok\n"
                               "C: QUIT\n"
                               "S: 221 bye\n"
                               "wait close\n";
    kvtest::ScriptedServer server(kvtest::Transcript::Parse(script, "dots"), nullptr);
    auto smtp = NewComponent<TKvSMTP>();
    smtp->SetHost("127.0.0.1");
    smtp->SetPort(server.Port());
    smtp->SetReadTimeout(kvtest::PatientMs);
    smtp->HeloName = "client.example.org";
    auto message = NewComponent<TKvMessage>();
    message->From().SetAddress("a@b.c");
    message->Recipients().Add()->SetAddress("d@e.f");
    message->SetNoEncode(true);
    message->Headers().Add("Subject: dots");
    for (const char* l : {".", "..", ".x", "a\r.b"})
        message->Body().Add(l);
    smtp->OpenConnection();
    smtp->SendMail(*message);
    smtp->DropConnection();
    EXPECT_EQ(smtp->IOHandler()->WriteFilter(), nullptr);
    for (const auto& d : server.Finish())
        ADD_FAILURE() << d;
}

// The sender stuffs every line of the message text, header lines too: a header whose name begins
// with a dot reaches the wire with two and comes back from the reader with one.
TEST(DotStuffingReadBack, HeaderLinesThatBeginWithADotComeBackAsTheyWere)
{
    auto sent = NewComponent<TKvMessage>();
    sent->SetSubject("dots");
    sent->ExtraHeaders().Add(".Dotted: one");
    TKvText* text = TKvText::Create(sent->MessageParts());
    text->Body().Add("body");
    text->ExtraHeaders().Add(".Part: two");
    TKvText::Create(sent->MessageParts())->Body().Add("second");
    TStringStream wire("");
    sent->WriteToStream(wire);
    EXPECT_NE(wire.DataString().find("\r\n..Dotted: one\r\n"), std::string::npos);
    EXPECT_NE(wire.DataString().find("\r\n..Part: two\r\n"), std::string::npos);

    const auto received = kvtest::ReadWire(wire.DataString());
    EXPECT_EQ(received->Headers().HeaderValue(".Dotted"), "one");
    ASSERT_EQ(received->MessageParts().Count(), 2);
    EXPECT_EQ(received->MessageParts()[0]->ExtraHeaders().HeaderValue(".Part"), "two");
}
