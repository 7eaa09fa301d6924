// The message reader: small received messages from tests/data/messages read through a stream IO
// handler into a TKvMessage (fields, body, text parts, attachments on temporary files), the
// header block's end, priorities, failures, and a written message read back.
#include "KvIOHandler.h"
#include "KvSysUtils.h"
#include "PythonRunner.h"
#include "TestFiles.h"
#include "client/KvMessageClient.h"
#include "headers/KvGlobalProtocols.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvMessageDecoderMIME.h"
#include "message/KvText.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

std::string ToCrLf(const std::string& text)
{
    return kvtest::CrLfLineEnds(text);
}

std::string LoadMessage(const std::string& name)
{
    return ToCrLf(kvtest::ReadFileBytes(std::string(KV_TEST_DATA_DIR) + "/messages/" + name));
}

std::string Joined(const TStringList& lines)
{
    std::string s;
    for (int i = 0; i < lines.Count(); ++i)
        s += (i ? "\n" : "") + lines[i];
    return s;
}

// A client that reads from a memory text through a stream IO handler.
struct WireReader {
    explicit WireReader(const std::string& text)
    {
        handler = NewComponent<TKvIOHandlerStream>(static_cast<TStream*>(new TStringStream(text)));
        client->SetIOHandler(handler.get());
        client->OnWorkBegin = [this](TObject*, TWorkMode mode, int64_t) {
            events.push_back(mode == wmRead ? "begin" : "?");
        };
        client->OnWorkEnd = [this](TObject*, TWorkMode mode) { events.push_back(mode == wmRead ? "end" : "?"); };
    }
    // Declared so that the handler goes first, then the client.
    std::unique_ptr<TKvMessageClient> client = NewComponent<TKvMessageClient>();
    std::unique_ptr<TKvIOHandlerStream> handler;
    std::vector<std::string> events;
};

class MessageReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A parameterised test's name holds a "/", which would nest the folder.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        tempDir = fs::temp_directory_path() / ("kv-reader-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(tempDir);
        fs::create_directories(tempDir);
        message = NewComponent<TKvMessage>();
        message->SetAttachmentTempDirectory(tempDir.string());
    }
    void TearDown() override
    {
        message.reset();
        // Every temporary file goes with its part.
        EXPECT_TRUE(fs::is_empty(tempDir));
        fs::remove_all(tempDir);
    }
    void ReadWhole(const std::string& text)
    {
        WireReader wire(text);
        EXPECT_EQ(wire.client->ReadHeaders(*message, ""), "");
        wire.client->ReadBody(*message, ".");
        EXPECT_EQ(wire.events, (std::vector<std::string>{"begin", "end", "begin", "end"}));
    }

    fs::path tempDir;
    std::unique_ptr<TKvMessage> message;
};

struct PartExpect {
    bool text;
    std::string contentType;
    int parent;
    std::string data; // text: body lines joined by LF; attachment: the file's bytes
    std::string fileName;
    std::string transfer;
};

struct ReadCase {
    const char* name;
    const char* file;
    std::string subject;
    std::string body;
    std::vector<PartExpect> parts;
};

class MessageReaderFiles : public MessageReader, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(MessageReaderFiles, ReadsFieldsBodyAndParts)
{
    const ReadCase& c = GetParam();
    ReadWhole(LoadMessage(c.file));
    EXPECT_EQ(message->Subject(), c.subject);
    EXPECT_EQ(Joined(message->Body()), c.body);
    ASSERT_EQ(message->MessageParts().Count(), int(c.parts.size()));
    for (int i = 0; i < int(c.parts.size()); ++i) {
        SCOPED_TRACE(i);
        const PartExpect& e = c.parts[size_t(i)];
        TKvMessagePart* part = message->MessageParts()[i];
        EXPECT_EQ(part->ContentType(), e.contentType);
        EXPECT_EQ(part->ParentPart(), e.parent);
        EXPECT_EQ(part->ContentTransfer(), e.transfer);
        if (e.text) {
            auto* text = dynamic_cast<TKvText*>(part);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(Joined(text->Body()), e.data);
        } else {
            auto* file = dynamic_cast<TKvAttachmentFile*>(part);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->FileName(), e.fileName);
            EXPECT_TRUE(file->IsTempFile());
            EXPECT_EQ(fs::path(file->StoredPath()).parent_path(), tempDir);
            struct stat st {};
            ASSERT_EQ(::stat(file->StoredPath().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(kvtest::ReadFileBytes(file->StoredPath()), e.data);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MessageReaderFiles,
    ::testing::Values(
        ReadCase{"MultipartNested",
                 "multipart-nested.eml",
                 Cp("Привет"),
                 "This is a multi-part message in MIME format.\n.dot preamble\nepilogue line",
                 {
                     {true, "multipart/alternative", -1, "alternative preamble", "", ""},
                     {true, "text/plain", 0, "Caf\xE9 soft break\n.dot line", "", "quoted-printable"},
                     {true, "text/html", 0, "<b>hi</b><i>there</i>", "", "base64"},
                     {false, "application/octet-stream", -1, std::string("\0\1\2\3\4\5\6\7\x08\x09", 10), "data.bin",
                      "base64"},
                 }},
        ReadCase{"PlainTextUuencode",
                 "plain-uue.eml",
                 "notes",
                 "Here are the notes.\n.leading dot\nAfter the attachment.",
                 {
                     {false, "", -1, "uuencoded notes: 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ\n", "notes.txt",
                      "UUE"},
                     // A full first line ("h", 45 bytes) tells xxencode from uuencode.
                     {false, "", -1, "xxencoded data: the first line is a full one of 45 bytes, then a short one.\n",
                      "xx.dat", "XXE"},
                 }},
        ReadCase{"BinHexAndBinary",
                 "binhex.eml",
                 "binhex",
                 "",
                 {
                     {true, "text/plain", -1, "see attachment", "", ""},
                     {false, "application/mac-binhex40", -1, "Hello from BinHex.\r\nSecond line.\r\n", "hello.hqx",
                      "binhex40"},
                     {true, "text/plain", -1, "bin line one\n.bin line two", "", "binary"},
                 }},
        ReadCase{"SingleBase64Body", "single-base64.eml", "single", "Hello, single body!\nSecond line.", {}},
        // An inner closing line followed at once by its parent's: the outer multipart goes on.
        ReadCase{"ClosingLinesBackToBack",
                 "lost-parts.eml",
                 "lost parts",
                 "",
                 {
                     {true, "multipart/alternative", -1, "", "", ""},
                     {true, "multipart/related", 0, "", "", ""},
                     {true, "text/html", 1, "<p>hi</p>", "", ""},
                     {false, "application/octet-stream", -1, "\x01\x02\x03", "f.bin", "base64"},
                 }},
        ReadCase{"PaddedBoundaryLines",
                 "padded-boundaries.eml",
                 "padded",
                 "epilogue",
                 {
                     {true, "text/plain", -1, "first", "", ""},
                     {false, "application/octet-stream", -1, "\x04\x05\x06", "g.bin", "base64"},
                 }},
        ReadCase{"DefaultContentTypes",
                 "digest-defaults.eml",
                 "defaults",
                 "",
                 {
                     {true, "text/plain", -1, "no header lines at all", "", ""},
                     {true, "multipart/digest", -1, "", "", ""},
                     {false, "message/rfc822", 1, "Subject: one\r\n\r\nfirst message", "", ""},
                     {true, "text/plain", 1, "explicit text", "", ""},
                 }},
        // Characters outside the Base64 alphabet are ignored wherever they stand (RFC 2045
        // section 6.8) and the data ends at the padding; no part is lost to them.
        ReadCase{"Base64Noise",
                 "base64-noise.eml",
                 "noise",
                 "",
                 {
                     {true, "text/plain", -1, "Hello world", "", "base64"},
                     {false, "application/octet-stream", -1, "\x01\x02\x03\x04\x05\x06", "blank.bin", "base64"},
                     {false, "application/octet-stream", -1, "\x01\x02\x03\x04", "eight.bin", "base64"},
                     {true, "text/plain", -1, "still read", "", ""},
                 }},
        ReadCase{
            "TransferEncodingWithBlanksAndComments",
            "transfer-encoding-blanks.eml",
            "blanks",
            "",
            {
                {false, "image/jpeg", -1, std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "photo.jpg", "base64 "},
                {false, "application/octet-stream", -1, "a=b", "qp.bin", "Quoted-Printable (as sent)"},
                {false, "image/jpeg", -1, std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "upper.jpg", "BASE64\t"},
            }},
        // A part without header lines and without the empty line: the next boundary line ends
        // its header block, and the parts after it are read.
        ReadCase{"BoundaryLineEndsAHeaderBlock",
                 "header-block-boundary.eml",
                 "no blank line",
                 "",
                 {
                     {true, "text/plain", -1, "", "", ""},
                     {true, "text/plain", -1, "", "", ""},
                     {false, "application/octet-stream", -1, "\x01\x02\x03", "kept.bin", "base64"},
                 }},
        ReadCase{"NamesInTheirCharsets",
                 "charsets.eml",
                 Cp("Привет"),
                 "",
                 {
                     {true, "text/plain", -1, "text", "", ""},
                     {false, "application/msword", -1, "\x01\x02\x03", Cp("Список.doc"), "base64"},
                     // What the code page lacks stands as "_" in a file name.
                     {false, "application/octet-stream", -1, "\x04\x05\x06", Cp("__ ёж.txt"), "base64"},
                 }},
        // A message that is one attachment keeps its name from name= as from filename=.
        ReadCase{"SinglePartName",
                 "single-part-name.eml",
                 "scan",
                 "",
                 {{false, "application/pdf", -1, "%PDF-", "scan 01.pdf", "base64"}}},
        ReadCase{"SinglePartExtendedName",
                 "single-part-rfc2231.eml",
                 "smime",
                 "",
                 {{false, "application/pkcs7-mime", -1, "0\x80\x06\t*\x86", Cp("отчёт.p7m"), "base64"}}},
        // RFC 5322 section 4.5: blanks before the colon.
        ReadCase{"ObsoleteBlankBeforeColon", "obsolete-colon.eml", "obsolete form", "body", {}},
        // Without MIME-Version the body is all the text to the end line, empty lines included.
        ReadCase{"PlainBodyKeepsItsLastEmptyLines", "whitespace-ends.eml", "ends", "line one\n\n  \n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageReader, NestedMessageFields)
{
    ReadWhole(LoadMessage("multipart-nested.eml"));
    EXPECT_EQ(message->From().Address(), "sender@example.com");
    EXPECT_EQ(message->From().Name(), Cp("Иван Петров"));
    ASSERT_EQ(message->Recipients().Count(), 2);
    EXPECT_EQ(message->Recipients()[1]->Name(), "Two");
    EXPECT_EQ(message->CCList().Count(), 1);
    // Reply-To is parsed as it stands: its encoded word is kept.
    ASSERT_EQ(message->ReplyTo().Count(), 1);
    EXPECT_EQ(message->ReplyTo()[0]->Name(), "=?windows-1251?B?yOLg7Q==?=");
    EXPECT_EQ(message->MessageId(), "<abc@example.com>");
    EXPECT_EQ(message->Priority(), mpHighest);
    EXPECT_EQ(message->Encoding(), meMIME);
    EXPECT_EQ(message->ContentType(), "multipart/mixed");
    EXPECT_NE(message->Date(), 0);
    // The closing lines emptied the boundary stack again.
    EXPECT_EQ(message->MIMEBoundary().Depth(), 0);

    TKvMessagePart* alt = message->MessageParts()[0];
    EXPECT_EQ(alt->Boundary(), "outer");
    EXPECT_EQ(message->MessageParts()[1]->Boundary(), "inner");
    EXPECT_EQ(message->MessageParts()[1]->CharSet(), "windows-1251");
    TKvMessagePart* data = message->MessageParts()[3];
    EXPECT_EQ(data->ExtraHeaders().Count(), 1);
    EXPECT_EQ(data->ExtraHeaders()[0], "X-Custom: kept");
    EXPECT_EQ(static_cast<TKvAttachment*>(data)->Disposition(), "attachment");
}

TEST_F(MessageReader, ClosedLevelsLeaveTheStack)
{
    ReadWhole(LoadMessage("lost-parts.eml"));
    EXPECT_EQ(message->MIMEBoundary().Depth(), 0);
    ReadWhole(LoadMessage("padded-boundaries.eml"));
    EXPECT_EQ(message->MIMEBoundary().Depth(), 0);
}

TEST_F(MessageReader, BoundaryInContinuedExtendedParameter)
{
    ReadWhole(ToCrLf("MIME-Version: 1.0\nContent-Type: multipart/mixed;\n boundary*0=\"ab\";\n"
                     " boundary*1*=%20c\n\npreamble\n--ab c\nContent-Type: text/plain\n\none\n--AB C--\n.\n"));
    EXPECT_EQ(Joined(message->Body()), "preamble");
    ASSERT_EQ(message->MessageParts().Count(), 1);
    EXPECT_EQ(message->MessageParts()[0]->Boundary(), "ab c");
    EXPECT_EQ(message->MIMEBoundary().Depth(), 0);
}

TEST_F(MessageReader, PartWithoutHeadersIsUsAsciiText)
{
    ReadWhole(LoadMessage("digest-defaults.eml"));
    ASSERT_GE(message->MessageParts().Count(), 1);
    EXPECT_EQ(message->MessageParts()[0]->CharSet(), "us-ascii");
    EXPECT_EQ(message->MessageParts()[3]->CharSet(), "");
    EXPECT_EQ(message->MIMEBoundary().Depth(), 0);
}

// Nesting mixed (A) > alternative (B) > related (C) > one HTML part, then the lines given, then
// a part f.bin of the outer multipart unless the lines closed it.
struct NestingCase {
    const char* name;
    std::string afterInner; // lines (LF) after the HTML part's text
    bool fileKept;
    std::string body; // the message's Body
};

void PrintTo(const NestingCase& c, std::ostream* os)
{
    *os << c.name;
}

class MessageReaderNesting : public MessageReader, public ::testing::WithParamInterface<NestingCase> {};

TEST_P(MessageReaderNesting, EveryClosingLineEndsItsLevels)
{
    const NestingCase& c = GetParam();
    ReadWhole(ToCrLf("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=A\n\n--A\n"
                     "Content-Type: multipart/alternative; boundary=B\n\n--B\n"
                     "Content-Type: multipart/related; boundary=C\n\n--C\nContent-Type: text/html\n\n<p>hi</p>\n" +
                     c.afterInner +
                     "Content-Type: application/octet-stream; name=f.bin\nContent-Transfer-Encoding: base64\n\n"
                     "AQID\n--A--\nafter\n.\n"));
    EXPECT_EQ(message->MIMEBoundary().Depth(), 0);
    EXPECT_EQ(Joined(message->Body()), c.body);
    TKvAttachmentFile* file = nullptr;
    for (int i = 0; i < message->MessageParts().Count(); ++i)
        if (auto* f = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[i]))
            file = f;
    ASSERT_EQ(file != nullptr, c.fileKept);
    if (file) {
        EXPECT_EQ(file->FileName(), "f.bin");
        EXPECT_EQ(file->ParentPart(), -1);
        EXPECT_EQ(kvtest::ReadFileBytes(file->StoredPath()), "\x01\x02\x03");
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MessageReaderNesting,
                         ::testing::Values(NestingCase{"InnerThenMiddleClose", "--C--\n--B--\n--A\n", true, "after"},
                                           NestingCase{"BlankLinesBetween", "--C--\n\n--B--\n\n--A\n", true, "after"},
                                           NestingCase{"MiddleNeverClosed", "--C--\n--A\n", true, "after"},
                                           NestingCase{"NoInnerCloseAtAll", "--A\n", true, "after"},
                                           NestingCase{"PaddedCloses", "--C--  \n--B--\t\n--A \n", true, "after"},
                                           // The outer close comes first: what follows it is epilogue text.
                                           NestingCase{"OuterClosedEarly", "--C--\n--A--\n--A\n", false,
                                                       "--A\nContent-Type: application/octet-stream; name=f.bin\n"
                                                       "Content-Transfer-Encoding: base64\n\nAQID\n--A--\nafter"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageReader, TextCopiedAttachmentsComeBackExactly)
{
    // What lies between the header block and the line break before the next boundary line.
    struct Row {
        const char* name;
        std::string headers; // LF line ends
        std::string sent;    // the part's text as the sender means it, before dot-stuffing
        std::string data;    // what the attachment's file must hold
    };
    const std::string octets = "Content-Type: application/octet-stream\n";
    const std::vector<Row> rows = {
        {"SevenBit", octets + "Content-Transfer-Encoding: 7bit\n", "line1\r\nline2", "line1\r\nline2"},
        {"EightBit", octets + "Content-Transfer-Encoding: 8bit\n", "\xC0\xC1\r\n\xC2", "\xC0\xC1\r\n\xC2"},
        {"Binary", octets + "Content-Transfer-Encoding: binary\n", "a\nb\rc\r\nd", "a\nb\rc\r\nd"},
        {"NoTransferEncoding", octets, "line1\r\nline2\r\n", "line1\r\nline2\r\n"},
        {"EmbeddedMessage", "Content-Type: message/rfc822\n", "Subject: x\r\n\r\nbody\r\n.dot",
         "Subject: x\r\n\r\nbody\r\n.dot"},
        {"QuotedPrintableSoftEnd", octets + "Content-Transfer-Encoding: quoted-printable\n", "abc=", "abc"},
        {"QuotedPrintableBreakAtEnd", octets + "Content-Transfer-Encoding: quoted-printable\n", "a=0Db\r\n",
         "a\rb\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        message = NewComponent<TKvMessage>();
        message->SetAttachmentTempDirectory(tempDir.string());
        std::string stuffed;
        for (size_t i = 0; i < r.sent.size(); ++i) {
            if (r.sent[i] == '.' && (i == 0 || r.sent[i - 1] == '\n'))
                stuffed += '.';
            stuffed += r.sent[i];
        }
        ReadWhole("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + ToCrLf(r.headers) +
                  "Content-Disposition: attachment; filename=x.bin\r\n\r\n" + stuffed + "\r\n--b--\r\n.\r\n");
        ASSERT_EQ(message->MessageParts().Count(), 1);
        auto* file = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[0]);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(kvtest::ReadFileBytes(file->StoredPath()), r.data);
    }
}

TEST_F(MessageReader, MissingTempDirectoryMeansTheTemporaryOneNeverTheCurrent)
{
    // Started from the test's own directory, which must stay empty (checked when the test ends).
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(tempDir.c_str()), 0);
    message->SetAttachmentTempDirectory((tempDir / "missing").string());
    ReadWhole(ToCrLf("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                     "Content-Type: application/octet-stream; name=\"..\"\nContent-Transfer-Encoding: base64\n\n"
                     "AQID\n--b--\n.\n"));
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_EQ(message->MessageParts().Count(), 1);
    auto* file = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[0]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->FileName(), "");
    EXPECT_EQ(file->StoredPath().rfind(ProcessTempDirectory(), 0), 0u) << file->StoredPath();
    EXPECT_EQ(kvtest::ReadFileBytes(file->StoredPath()), "\x01\x02\x03");
    const std::string stored = file->StoredPath();
    message.reset();
    EXPECT_FALSE(fs::exists(stored));
}

TEST_F(MessageReader, EncodedDisplayNamesAreDecodedAfterTheListIsCut)
{
    // "Иванов, Пётр (отдел; продаж)" and "Say \"hi\"" need encoded words; decoded first, their
    // commas, semicolons, parentheses and quotes would cut the list in the wrong places.
    WireReader wire(ToCrLf("From: =?windows-1251?B?yOLg7e7iLCDPuPLwICju8uTl6zsg7/Du5ODmKQ==?= <a@example.com>\n"
                           "To: =?windows-1251?Q?Say_=22hi=22?= <b@example.com>, c@example.com\n"
                           "Subject: x\n\n"));
    wire.client->ReadHeaders(*message, "");
    ASSERT_EQ(message->FromList().Count(), 1);
    EXPECT_EQ(message->From().Name(), Cp("Иванов, Пётр (отдел; продаж)"));
    EXPECT_EQ(message->From().Address(), "a@example.com");
    ASSERT_EQ(message->Recipients().Count(), 2);
    EXPECT_EQ(message->Recipients()[0]->Name(), "Say \"hi\"");
    EXPECT_EQ(message->Recipients()[1]->Address(), "c@example.com");
}

TEST_F(MessageReader, EncodedWordsInEveryCharsetBecomeProgramText)
{
    ReadWhole(LoadMessage("charsets.eml"));
    EXPECT_EQ(message->From().Name(), Cp("Привет")); // KOI8-R
    ASSERT_EQ(message->Recipients().Count(), 3);
    // cp1251 has no "é": it stands as "?".
    EXPECT_EQ(message->Recipients()[0]->Name(), "Jos?");
    EXPECT_EQ(message->Recipients()[1]->Name(), "Plain Name");
    // A charset the system does not know keeps the word as it was sent.
    EXPECT_EQ(message->Recipients()[2]->Name(), "=?x-unknown?B?QUJD?=");
    ASSERT_EQ(message->CCList().Count(), 2);
    // One letter's bytes split between two adjacent words.
    EXPECT_EQ(message->CCList()[0]->Name(), Cp("Пр"));
    EXPECT_EQ(message->CCList()[1]->Name(), Cp("€ and ?"));
}

TEST_F(MessageReader, QuotedDisplayNamesKeepTheirBlanks)
{
    ReadWhole(LoadMessage("whitespace-ends.eml"));
    EXPECT_EQ(message->From().Name(), " Leading Blank");
    EXPECT_EQ(message->From().Address(), "a@example.com");
    ASSERT_EQ(message->Recipients().Count(), 1);
    EXPECT_EQ(message->Recipients()[0]->Name(), "Trailing ");
}

TEST_F(MessageReader, ObsoleteFormOfTheHeaderNames)
{
    ReadWhole(LoadMessage("obsolete-colon.eml"));
    EXPECT_EQ(message->From().Name(), "Ivan");
    EXPECT_EQ(message->From().Address(), "ivan@example.com");
    EXPECT_EQ(message->Encoding(), meMIME);
    EXPECT_EQ(message->ContentType(), "text/plain");
}

TEST_F(MessageReader, PartHeaderLinesAreWrittenAgainAsReceived)
{
    ReadWhole(LoadMessage("extra-headers.eml"));
    ASSERT_EQ(message->MessageParts().Count(), 2);
    const TStringList& text = message->MessageParts()[0]->ExtraHeaders();
    const TStringList& file = message->MessageParts()[1]->ExtraHeaders();
    EXPECT_EQ(Joined(text), "Content-Disposition: inline\nX-Extra: kept");
    EXPECT_EQ(Joined(file), "X-Folded: one\n two\nX-Extra : spaced");
    EXPECT_EQ(message->MessageParts()[1]->ExtraHeaders().HeaderValue("X-Folded"), "one two");

    TStringStream out;
    message->WriteToStream(out);
    const std::string written = out.DataString();
    EXPECT_NE(written.find("\r\nX-Extra: kept\r\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\r\nX-Folded: one\r\n two\r\nX-Extra : spaced\r\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("X-Extra="), std::string::npos) << written;
}

TEST_F(MessageReader, AFullTemporaryDirectoryFailsTheRead)
{
    // /proc takes no new files, not even from root: the read stops with the reason rather than
    // dropping the attachment without a word.
    struct stat st {};
    if (::stat("/proc", &st) != 0 || !S_ISDIR(st.st_mode))
        GTEST_SKIP() << "no /proc";
    message->SetAttachmentTempDirectory("/proc");
    WireReader wire(ToCrLf("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                           "Content-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64\n\n"
                           "AQID\n--b--\n.\n"));
    wire.client->ReadHeaders(*message, "");
    EXPECT_THROW(wire.client->ReadBody(*message, "."), EKvFileError);
    EXPECT_EQ(message->MessageParts().Count(), 0);
    EXPECT_EQ(wire.events.back(), "end");
}

// A hostile nesting and a hostile number of parts cost linear time; only a hang fails these.
TEST_F(MessageReader, HundredThousandNestedMultipartsAndSiblingPartsFinish)
{
    constexpr int kCount = 100000;
    std::string nested = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"n0\"\r\n\r\n";
    for (int i = 1; i <= kCount; ++i)
        nested += "--n" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"n" +
                  std::to_string(i) + "\"\r\n\r\n";
    nested += "--n" + std::to_string(kCount) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
    for (int i = kCount; i >= 0; --i)
        nested += "--n" + std::to_string(i) + "--\r\n";
    ReadWhole(nested + ".\r\n");
    // The levels below the deepest that is followed are that part's text, the innermost text
    // part among it.
    EXPECT_LE(message->MessageParts().Count(), KvMaxMultipartDepth + 1);
    auto* deepest = dynamic_cast<TKvText*>(message->MessageParts()[message->MessageParts().Count() - 1]);
    ASSERT_NE(deepest, nullptr);
    EXPECT_NE(deepest->Body().Text().find("deep"), std::string::npos);
    EXPECT_EQ(message->MIMEBoundary().Depth(), 0);

    message = NewComponent<TKvMessage>();
    message->SetAttachmentTempDirectory(tempDir.string());
    std::string siblings = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"s\"\r\n\r\n";
    for (int i = 0; i < kCount; ++i)
        siblings += "--s\r\nContent-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n";
    ReadWhole(siblings + "--s--\r\n.\r\n");
    ASSERT_EQ(message->MessageParts().Count(), kCount);
    EXPECT_EQ(Joined(static_cast<TKvText*>(message->MessageParts()[kCount - 1])->Body()),
              "part " + std::to_string(kCount - 1));
}

// A text as lines with LF, without the line end that a last line carries.
std::string AsLines(std::string text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST_F(MessageReader, ReadingsAgreeWithPythonsEmailPackage)
{
    if (!kvtest::PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    // Where Python reads by the RFCs. It does not: blanks before a header's colon (obsolete
    // syntax a receiver must accept), blanks after a transfer-encoding name, an empty part right
    // before a part without its empty line (it reads the two as one), BinHex, uuencode in a plain
    // letter, and it reads a digest's message parts as messages.
    const std::vector<std::string> files = {"base64-noise.eml",        "charsets.eml",        "single-part-name.eml",
                                            "single-part-rfc2231.eml", "whitespace-ends.eml", "lost-parts.eml",
                                            "padded-boundaries.eml",   "single-base64.eml",   "text-part-ends.eml"};
    std::vector<std::string> args = {kvtest::SupportScriptPath("RoundTripCheck.py"), "--every-part"};
    for (const std::string& f : files) {
        const std::string path = (tempDir / f).string();
        std::ofstream(path, std::ios::binary) << kvtest::StoredMessage(LoadMessage(f));
        args.push_back(path);
    }
    std::string out;
    ASSERT_EQ(kvtest::RunPython(args, out), 0) << out;
    for (const std::string& path : std::vector<std::string>(args.begin() + 2, args.end()))
        fs::remove(path);

    std::map<std::string, std::vector<std::string>> python; // file -> its lines
    std::istringstream lines(out);
    std::string line, current;
    while (std::getline(lines, line)) {
        if (line.rfind("letter ", 0) == 0)
            current = fs::path(line.substr(7)).filename().string();
        else if (line != "end")
            python[current].push_back(line);
    }
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        message = NewComponent<TKvMessage>();
        message->SetAttachmentTempDirectory(tempDir.string());
        ReadWhole(LoadMessage(f));
        std::vector<std::string> ours = {"subject " + kvtest::HexOf(message->Subject())};
        std::vector<std::string> theirs;
        for (const std::string& l : python[f]) {
            std::istringstream items(l);
            std::string kind, a, b;
            items >> kind >> a >> b;
            if (kind == "subject")
                theirs.push_back("subject " + kvtest::HexOf(kv::Utf8ToCp1251(kvtest::FromHexText(a))));
            else if (kind == "text")
                theirs.push_back("text " + kvtest::HexOf(AsLines(kvtest::FromHexText(a))));
            else if (kind == "file")
                theirs.push_back("file " + kvtest::HexOf(kv::Utf8ToCp1251(kvtest::FromHexText(a), '_')) + " " + b);
            else if (kind == "error")
                theirs.push_back(l);
        }
        if (message->MessageParts().Count() == 0)
            ours.push_back("text " + kvtest::HexOf(AsLines(message->Body().Text())));
        for (int i = 0; i < message->MessageParts().Count(); ++i) {
            TKvMessagePart* part = message->MessageParts()[i];
            if (auto* text = dynamic_cast<TKvText*>(part)) {
                if (!kv::StartsText("multipart/", part->ContentType()))
                    ours.push_back("text " + kvtest::HexOf(AsLines(text->Body().Text())));
            } else if (auto* file = dynamic_cast<TKvAttachmentFile*>(part)) {
                ours.push_back("file " + kvtest::HexOf(file->FileName()) + " " +
                               kvtest::HexOf(kvtest::ReadFileBytes(file->StoredPath())));
            }
        }
        EXPECT_EQ(ours, theirs);
    }
}

TEST_F(MessageReader, PlainTextMessageFields)
{
    ReadWhole(LoadMessage("plain-uue.eml"));
    EXPECT_EQ(message->Encoding(), mePlainText);
    EXPECT_EQ(message->AttachmentEncoding(), "UUE");
    EXPECT_EQ(message->ContentType(), "text/plain");
    EXPECT_EQ(message->CharSet(), "");
    EXPECT_EQ(message->Priority(), mpHigh);
}

TEST(MessageReaderHeaders, BlockEndsAtTheEndLine)
{
    struct Row {
        std::string wire, endLine, returned;
        int lines;
    };
    const std::vector<Row> rows = {
        {"A: 1\r\nB: 2\r\n\r\nC: 3\r\n", "", "", 2},
        {"A: 1\r\n.\r\nC: 3\r\n", "", ".", 1},
        {"A: 1\r\n\r\nB: 2\r\n.\r\n", ".", ".", 2},
        {"A: 1\r\n cont\r\nEND\r\n", "END", "END", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.wire);
        auto message = NewComponent<TKvMessage>();
        WireReader wire(r.wire);
        EXPECT_EQ(wire.client->ReadHeaders(*message, r.endLine), r.returned);
        EXPECT_EQ(message->Headers().Count(), r.lines);
    }
}

TEST(MessageReaderHeaders, PriorityFromText)
{
    const std::vector<std::pair<std::string, TKvMessagePriority>> rows = {
        {"urgent", mpHigh},
        {"non-urgent", mpHigh},
        {"non-priority", mpLow},
        {"1 (Highest)", mpHighest},
        {"2", mpHigh},
        {" 3 ", mpNormal},
        {"4", mpLow},
        {"5 (Lowest)", mpLowest},
        {"", mpNormal},
        {"normal", mpNormal},
        {"0", mpHighest},
        {"9", mpLowest},
    };
    for (const auto& [text, want] : rows)
        EXPECT_EQ(TKvMessage::PriorityFromText(text), want) << text;
}

TEST_F(MessageReader, PartHeadersRunningIntoTheEndFail)
{
    WireReader wire(ToCrLf("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                           "Content-Type: text/plain\n\none\n--b\nContent-Type: text/plain\n.\n"));
    wire.client->ReadHeaders(*message, "");
    try {
        wire.client->ReadBody(*message, ".");
        FAIL() << "no error";
    } catch (const EKvException& e) {
        EXPECT_STREQ(e.what(), "Unknown Message Part Type.");
    }
    EXPECT_EQ(message->MessageParts().Count(), 1);
    EXPECT_EQ(wire.events, (std::vector<std::string>{"begin", "end", "begin", "end"}));
}

TEST_F(MessageReader, BadAttachmentIsDroppedAndReadingGoesOn)
{
    // The first uuencode data line is of neither form: that part goes, the rest is read.
    WireReader wire(ToCrLf("Subject: x\n\nbefore\nbegin 644 bad.bin\naXYZ\nbegin 644 good.txt\n"
                           "#86)C\nend\nafter\n.\n"));
    wire.client->ReadHeaders(*message, "");
    wire.client->ReadBody(*message, ".");
    ASSERT_EQ(message->MessageParts().Count(), 1);
    auto* good = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[0]);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->FileName(), "good.txt");
    EXPECT_EQ(kvtest::ReadFileBytes(good->StoredPath()), "abc");
    EXPECT_EQ(Joined(message->Body()), "before\nafter");
}

TEST_F(MessageReader, PartAfterABadBinHexPartIsKept)
{
    // The BinHex text fails only after its part's end line was read: the part that this line
    // opened must still be read as a part.
    ReadWhole(ToCrLf("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                     "Content-Type: application/mac-binhex40\n\nno colons here\n--b\n"
                     "Content-Type: text/plain\n\nstill here\n--b--\n.\n"));
    ASSERT_EQ(message->MessageParts().Count(), 1);
    auto* text = dynamic_cast<TKvText*>(message->MessageParts()[0]);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Joined(text->Body()), "still here");
    EXPECT_EQ(Joined(message->Body()), "");
}

TEST_F(MessageReader, SingleBodyAttachmentTakesTheMessageHeaders)
{
    int calls = 0;
    message->OnCreateAttachment = [&](TKvMessage*, const TStringList& headers, TKvAttachment*&) {
        ++calls;
        EXPECT_EQ(headers.Count(), 0);
    };
    ReadWhole(ToCrLf("MIME-Version: 1.0\nContent-Type: application/pdf; name=\"r.pdf\"\n"
                     "Content-Transfer-Encoding: base64\n\nJVBE\nRi0=\n.\n"));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(message->SinglePart());
    ASSERT_EQ(message->MessageParts().Count(), 1);
    auto* pdf = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[0]);
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->FileName(), "r.pdf");
    EXPECT_EQ(pdf->ContentType(), "application/pdf");
    EXPECT_EQ(pdf->ContentTransfer(), "base64");
    EXPECT_EQ(kvtest::ReadFileBytes(pdf->StoredPath()), "%PDF-");
}

TEST_F(MessageReader, SinglePlainBodyKeepsItsTrailingEmptyLine)
{
    ReadWhole(ToCrLf("MIME-Version: 1.0\nContent-Type: text/plain\n\nline one\n..two\n\n.\n"));
    EXPECT_EQ(message->MessageParts().Count(), 0);
    EXPECT_EQ(Joined(message->Body()), "line one\n.two\n");
}

TEST_F(MessageReader, NoDecodeCapturesTheRawBody)
{
    message->SetNoDecode(true);
    WireReader wire(ToCrLf("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n..x\n.\n"));
    wire.client->ReadHeaders(*message, "");
    wire.client->ReadBody(*message, ".");
    EXPECT_EQ(Joined(message->Body()), "--b\n.x");
    EXPECT_EQ(message->MessageParts().Count(), 0);
    EXPECT_EQ(wire.events, (std::vector<std::string>{"begin", "end"}));
}

TEST_F(MessageReader, OverLongLineOutsidePartsFails)
{
    WireReader wire("Subject: x\r\n\r\n" + std::string(20000, 'a') + "\r\n.\r\n");
    wire.client->ReadHeaders(*message, "");
    EXPECT_THROW(wire.client->ReadBody(*message, "."), EKvReadLnMaxLineLengthExceeded);
    EXPECT_EQ(wire.events.back(), "end");
}

// ---- Round trip -----------------------------------------------------------------------------------

class MessageReaderRoundTrip : public MessageReader, public ::testing::WithParamInterface<TKvMessageEncoding> {};

TEST_P(MessageReaderRoundTrip, WrittenMessageReadsBack)
{
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += char((i * 7 + i / 13) & 0xFF);
    bytes += ".\r\n.\n..";
    const fs::path source = tempDir / "source-data.bin";
    {
        std::ofstream out(source, std::ios::binary);
        out << bytes;
    }

    auto out = NewComponent<TKvMessage>();
    out->SetEncoding(GetParam());
    // As the program writes: its text is in its own code page.
    out->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
    out->SetContentType("multipart/mixed");
    out->SetCharSet("windows-1251");
    out->SetSubject(Cp("Отчёт за декабрь"));
    out->From().SetAddress("sender@example.com");
    out->Recipients().Add()->SetAddress("one@example.com");
    TStringList lines;
    lines.Add(Cp("Здравствуйте!"));
    lines.Add(".starts with a dot");
    lines.Add(std::string(300, 'x'));
    lines.Add("last line");
    TKvText* text = TKvText::Create(out->MessageParts(), &lines);
    text->SetContentType("text/plain");
    text->SetCharSet("windows-1251");
    TKvAttachmentFile::Create(out->MessageParts(), source.string());

    TStringStream wire;
    out->WriteToStream(wire);
    out.reset();
    fs::remove(source);

    ReadWhole(wire.DataString());
    EXPECT_EQ(message->Subject(), Cp("Отчёт за декабрь"));
    TKvText* readText = nullptr;
    TKvAttachmentFile* readFile = nullptr;
    for (int i = 0; i < message->MessageParts().Count(); ++i) {
        if (auto* t = dynamic_cast<TKvText*>(message->MessageParts()[i]); t && !readText)
            readText = t;
        if (auto* f = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[i]))
            readFile = f;
    }
    ASSERT_NE(readFile, nullptr) << wire.DataString();
    EXPECT_EQ(readFile->FileName(), "source-data.bin");
    EXPECT_EQ(kvtest::ReadFileBytes(readFile->StoredPath()), bytes);
    if (GetParam() == meMIME) {
        ASSERT_NE(readText, nullptr) << wire.DataString();
        EXPECT_EQ(Joined(readText->Body()), Joined(lines));
    } else {
        // The plain-text layout sends the text part as a marked block of the message's own body,
        // which the reader keeps as body lines.
        EXPECT_NE(Joined(message->Body()).find("\nlast line\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, MessageReaderRoundTrip, ::testing::Values(meMIME, mePlainText),
                         [](const auto& info) { return info.param == meMIME ? "MIME" : "PlainText"; });

// A multipart message written by this engine's writer, in the program's charset.
std::unique_ptr<TKvMessage> NewWrittenMessage()
{
    auto out = NewComponent<TKvMessage>();
    out->SetEncoding(meMIME);
    out->SetContentType("multipart/mixed");
    out->SetSubject("names");
    out->From().SetAddress("sender@example.com");
    out->Recipients().Add()->SetAddress("one@example.com");
    out->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
    return out;
}

TEST_F(MessageReader, AttachmentNamesWrittenComeBackByteForByte)
{
    std::string longCyrillic;
    while (longCyrillic.size() < 150)
        longCyrillic += Cp("Очень длинное имя файла ");
    const std::vector<std::string> names = {
        "plain.txt",
        Cp("Прайс-лист декабрь.pdf"),
        "it's a file.txt",
        Cp("Д'Артаньян и «три» мушкетёра — том 1.docx"),
        " blanks  inside and around ",
        "a;b=c,d.txt",
        "100% (final) [v2] {x} #1 $ & ! ~ ^ @ + `.bin",
        "%41%42 stays as written.txt",
        longCyrillic + ".txt",
        std::string(200, 'n') + ".dat",
        Cp("ёЁ№ ‰€ ™.txt"),
        "x'y''z.bin",
    };
    const fs::path source = tempDir / "source.bin";
    {
        std::ofstream(source, std::ios::binary) << "data";
    }
    auto out = NewWrittenMessage();
    TKvText::Create(out->MessageParts())->Body().Add("see attachments");
    for (const std::string& name : names)
        TKvAttachmentFile::Create(out->MessageParts(), source.string())->SetFileName(name);
    // A double quote is taken out of a received name, like the other characters no file name holds.
    TKvAttachmentFile::Create(out->MessageParts(), source.string())->SetFileName(Cp("say \"привет\".txt"));
    TStringStream wire;
    out->WriteToStream(wire);
    out.reset();
    fs::remove(source);

    // The long names go out as numbered continuations, the others in one piece.
    EXPECT_NE(wire.DataString().find("filename*0"), std::string::npos);
    EXPECT_NE(wire.DataString().find("filename*="), std::string::npos);
    ReadWhole(wire.DataString());
    std::vector<std::string> read;
    for (int i = 0; i < message->MessageParts().Count(); ++i)
        if (auto* f = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[i])) {
            read.push_back(f->FileName());
            EXPECT_EQ(kvtest::ReadFileBytes(f->StoredPath()), "data") << f->FileName();
        }
    std::vector<std::string> want = names;
    want.push_back(Cp("say привет.txt"));
    EXPECT_EQ(read, want) << wire.DataString();
}

TEST_F(MessageReader, TextBodiesWrittenComeBackLineForLine)
{
    // The line break before each boundary line is the boundary's, so a text's own last empty
    // lines survive the trip in every transfer encoding.
    const std::vector<std::vector<std::string>> bodies = {
        {"one line"}, {"line", ""}, {"", ""}, {".dot", "", "", "end"}, {Cp("Привет,"), Cp("мир!"), ""},
    };
    const std::vector<std::string> transfers = {"quoted-printable", "base64", "7bit", "8bit"};
    auto out = NewWrittenMessage();
    for (const std::string& transfer : transfers)
        for (const auto& lines : bodies) {
            TKvText* text = TKvText::Create(out->MessageParts());
            for (const std::string& line : lines)
                text->Body().Add(line);
            text->SetContentTransfer(transfer);
            text->SetCharSet("windows-1251");
        }
    TStringStream wire;
    out->WriteToStream(wire);
    out.reset();

    ReadWhole(wire.DataString());
    ASSERT_EQ(message->MessageParts().Count(), int(transfers.size() * bodies.size())) << wire.DataString();
    for (int i = 0; i < message->MessageParts().Count(); ++i) {
        SCOPED_TRACE(transfers[size_t(i) / bodies.size()] + " #" + std::to_string(size_t(i) % bodies.size()));
        auto* text = dynamic_cast<TKvText*>(message->MessageParts()[i]);
        ASSERT_NE(text, nullptr);
        std::vector<std::string> got;
        for (int k = 0; k < text->Body().Count(); ++k)
            got.push_back(text->Body()[k]);
        EXPECT_EQ(got, bodies[size_t(i) % bodies.size()]);
    }
}

// ---- A read message written again ----------------------------------------------------------------

// The names of a header block's fields, one per header line (continuation lines belong to theirs),
// in upper case.
std::vector<std::string> HeaderFieldNames(const std::string& wire)
{
    std::vector<std::string> names;
    std::istringstream lines(wire);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        if (line[0] != ' ' && line[0] != '\t')
            names.push_back(kv::UpperCase(line.substr(0, line.find(':'))));
    }
    return names;
}

TEST_F(MessageReader, OnePartMessageWrittenAgainCarriesEachContentFieldOnce)
{
    struct Row {
        const char* name;
        std::string wire;
        std::string text;  // the body's lines joined by LF, for a text message
        std::string file;  // the attachment's name, for an attachment message
        std::string bytes; // its bytes
    };
    const std::vector<Row> rows = {
        {"attachment",
         "MIME-Version: 1.0\nContent-Type: application/pdf; name=\"r.pdf\"\n"
         "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"r.pdf\"\n"
         "\nJVBERi0=\n.\n",
         "", "r.pdf", "%PDF-"},
        {"folded fields in any case",
         "MIME-Version: 1.0\ncontent-type: application/pkcs7-mime;\n"
         " name=\"s.p7m\"\nCONTENT-TRANSFER-ENCODING:\n base64\nSubject: kept\n\nMIAGCSqG\n.\n",
         "", "s.p7m", std::string("\x30\x80\x06\x09\x2a\x86", 6)},
        {"quoted-printable text",
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=windows-1251\n"
         "Content-Transfer-Encoding: quoted-printable\n\n=CF=F0=E8=E2=E5=F2,\n=EC=E8=F0!\n.\n",
         Cp("Привет,\nмир!\n"), "", ""},
        {"base64 text", LoadMessage("single-base64.eml"), "Hello, single body!\nSecond line.", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        message = NewComponent<TKvMessage>();
        message->SetAttachmentTempDirectory(tempDir.string());
        ReadWhole(kvtest::CrLfLineEnds(row.wire));
        TStringStream out;
        message->WriteToStream(out);
        const std::string written = out.DataString();

        // The writer's own content fields, each once: a reader takes the first of two, and the
        // received one may name another encoding than the data now has.
        const std::vector<std::string> names = HeaderFieldNames(written);
        for (const char* field : {"CONTENT-TYPE", "CONTENT-TRANSFER-ENCODING", "MIME-VERSION"})
            EXPECT_EQ(std::count(names.begin(), names.end(), field), 1) << field << "\n" << written;
        EXPECT_LE(std::count(names.begin(), names.end(), "CONTENT-DISPOSITION"), 1) << written;

        // And the content intact, for this engine's reader ...
        message = NewComponent<TKvMessage>();
        message->SetAttachmentTempDirectory(tempDir.string());
        ReadWhole(written);
        if (row.file.empty()) {
            EXPECT_EQ(message->MessageParts().Count(), 0);
            EXPECT_EQ(AsLines(message->Body().Text()), AsLines(row.text)) << written;
        } else {
            ASSERT_EQ(message->MessageParts().Count(), 1) << written;
            auto* file = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[0]);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->FileName(), row.file);
            EXPECT_EQ(kvtest::ReadFileBytes(file->StoredPath()), row.bytes) << written;
        }

        // ... and for Python's email package.
        if (!kvtest::PythonAvailable())
            continue;
        const std::string path = (tempDir / "written.eml").string();
        std::ofstream(path, std::ios::binary) << kvtest::StoredMessage(written);
        std::string python;
        ASSERT_EQ(kvtest::RunPython({kvtest::SupportScriptPath("RoundTripCheck.py"), "--every-part", path}, python), 0)
            << python;
        fs::remove(path);
        std::vector<std::string> theirs;
        std::istringstream items(python);
        std::string kind, a, b;
        while (items >> kind) {
            if (kind == "text" && items >> a)
                theirs.push_back("text " + AsLines(kvtest::FromHexText(a)));
            else if (kind == "file" && items >> a >> b)
                theirs.push_back("file " + kvtest::FromHexText(a) + " " + kvtest::FromHexText(b));
        }
        const std::string want = row.file.empty() ? "text " + AsLines(row.text) : "file " + row.file + " " + row.bytes;
        EXPECT_EQ(theirs, std::vector<std::string>{want}) << python << "\n" << written;
        EXPECT_EQ(python.find("defect"), std::string::npos) << python;
    }
}

} // namespace
