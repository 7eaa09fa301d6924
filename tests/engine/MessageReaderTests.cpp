// The message reader: small received messages from tests/data/messages read through a stream IO
// handler into a TKvMessage (fields, body, text parts, attachments on temporary files), the
// header block's end, priorities, failures, and a written message read back.
#include "KvAttachmentFile.h"
#include "KvIOHandler.h"
#include "KvMessage.h"
#include "KvMessageClient.h"
#include "KvSysUtils.h"
#include "KvText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Cyrillic expectations are UTF-8 in the source and windows-1251 in the engine, so they are
// converted here.
std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

// The data files keep LF line ends to stay readable; the wire has CR LF.
std::string ToCrLf(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A CR is added only before an LF that lacks one, so text that already has CR LF is not
        // doubled. For example, "a\r\nb\nc" gives "a\r\nb\r\nc".
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

std::string LoadMessage(const std::string& name)
{
    // The file is read in binary mode, so its bytes reach ToCrLf without any newline translation.
    std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/messages/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ToCrLf(ss.str());
}

// The file's whole content is read in binary, so attachment bytes compare exactly.
std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines are joined with LF and no LF goes after the last one. A trailing empty line therefore
// shows as a final "\n", and an empty list gives "".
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
        // The handlers capture this, so each event lands in this reader's list. Any work mode
        // other than read is recorded as "?" and fails the comparisons.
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
        // The directory name holds the process id and the test name, so concurrent runs and
        // different tests never share one. It is cleared first in case a run left it behind.
        tempDir = fs::temp_directory_path() / ("kv-reader-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(tempDir);
        fs::create_directories(tempDir);
        message = NewComponent<TKvMessage>();
        // Attachments of the message under test write their temporary files into this directory,
        // which TearDown checks.
        message->SetAttachmentTempDirectory(tempDir.string());
    }
    void TearDown() override
    {
        // The message is dropped first so that its parts can remove their temporary files before
        // the directory is checked.
        message.reset();
        // Every temporary file goes with its part.
        EXPECT_TRUE(fs::is_empty(tempDir));
        fs::remove_all(tempDir);
    }
    void ReadWhole(const std::string& text)
    {
        WireReader wire(text);
        // With an empty end line, the blank line ends the header block and "" is returned. Each of
        // the two calls reports one begin and one end of read work.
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
    // This is the index of the enclosing part, or -1 for a top-level part.
    int parent;
    std::string data; // text: body lines joined by LF; attachment: the file's bytes
    std::string fileName;
    // This is the part's ContentTransfer string; it holds the scheme name for uuencoded parts.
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
            // Each attachment must be a temporary file inside this test's directory, which
            // TearDown then expects to be empty.
            EXPECT_EQ(fs::path(file->StoredPath()).parent_path(), tempDir);
            struct stat st {};
            ASSERT_EQ(::stat(file->StoredPath().c_str(), &st), 0);
            // Only owner read and write may be set on a temporary attachment file.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(ReadFileBytes(file->StoredPath()), e.data);
        }
    }
}

// Parts are listed in the order they appear on the wire. A parent of 0 means the part sits inside
// part 0. The message body keeps the preamble and epilogue lines with dot-stuffing undone.
// Uuencoded parts have no content type and name their scheme as the transfer. A single base64 body
// decodes into the message body and makes no parts.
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
        ReadCase{"SingleBase64Body", "single-base64.eml", "single", "Hello, single body!\nSecond line.", {}}),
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
    // The encoded word is kept exactly as it appears on the wire.
    EXPECT_EQ(message->ReplyTo()[0]->Name(), "=?windows-1251?B?yOLg7Q==?=");
    EXPECT_EQ(message->MessageId(), "<abc@example.com>");
    EXPECT_EQ(message->Priority(), mpHighest);
    EXPECT_EQ(message->Encoding(), meMIME);
    EXPECT_EQ(message->ContentType(), "multipart/mixed");
    // A nonzero date shows that the Date header was parsed.
    EXPECT_NE(message->Date(), 0);
    // The closing lines emptied the boundary stack again.
    EXPECT_EQ(message->MIMEBoundary().Depth(), 0);

    TKvMessagePart* alt = message->MessageParts()[0];
    // Each part records the boundary it was found under: "outer" for part 0 and "inner" for part
    // 1.
    EXPECT_EQ(alt->Boundary(), "outer");
    EXPECT_EQ(message->MessageParts()[1]->Boundary(), "inner");
    EXPECT_EQ(message->MessageParts()[1]->CharSet(), "windows-1251");
    TKvMessagePart* data = message->MessageParts()[3];
    // Only the unrecognized header is left among the extra headers, stored as name=value.
    EXPECT_EQ(data->ExtraHeaders().Count(), 1);
    EXPECT_EQ(data->ExtraHeaders()[0], "X-Custom=kept");
    EXPECT_EQ(static_cast<TKvAttachment*>(data)->Disposition(), "attachment");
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
    // With an empty end line, a blank line ends the block and is not counted. A "." line also ends
    // it and is returned. With "." given, a blank line is skipped and does not end the block. A
    // continuation line is counted as a line of its own, so "A: 1" with " cont" gives 2.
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
    // The text is trimmed of blanks. A leading digit 0 or 1 gives highest, 2 high, 3 normal, 4
    // low, and 5 or 9 lowest. Empty or unknown text gives normal.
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
    // The part read before the failure is kept.
    EXPECT_EQ(message->MessageParts().Count(), 1);
    // Both begin/end pairs are still recorded, so the end of work is reported even when ReadBody
    // throws.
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
    EXPECT_EQ(ReadFileBytes(good->StoredPath()), "abc");
    // The lines of the dropped part do not fall into the body; only the lines around the two parts
    // remain.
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
    // The message has no preamble, so its body stays empty.
    EXPECT_EQ(Joined(message->Body()), "");
}

TEST_F(MessageReader, SingleBodyAttachmentTakesTheMessageHeaders)
{
    int calls = 0;
    message->OnCreateAttachment = [&](TKvMessage*, const TStringList& headers, TKvAttachment*&) {
        ++calls;
        // A single-body attachment has no part headers of its own, so the handler sees an empty
        // list once.
        EXPECT_EQ(headers.Count(), 0);
    };
    ReadWhole(ToCrLf("MIME-Version: 1.0\nContent-Type: application/pdf; name=\"r.pdf\"\n"
                     "Content-Transfer-Encoding: base64\n\nJVBE\nRi0=\n.\n"));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(message->SinglePart());
    ASSERT_EQ(message->MessageParts().Count(), 1);
    auto* pdf = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[0]);
    ASSERT_NE(pdf, nullptr);
    // The message's ContentType holds the media type alone, so its name parameter is not seen.
    EXPECT_EQ(pdf->FileName(), "");
    EXPECT_EQ(pdf->ContentType(), "application/pdf");
    EXPECT_EQ(pdf->ContentTransfer(), "base64");
    EXPECT_EQ(ReadFileBytes(pdf->StoredPath()), "%PDF-");
}

TEST_F(MessageReader, SinglePlainBodyKeepsItsTrailingEmptyLine)
{
    ReadWhole(ToCrLf("MIME-Version: 1.0\nContent-Type: text/plain\n\nline one\n..two\n\n.\n"));
    EXPECT_EQ(message->MessageParts().Count(), 0);
    // The empty line just before "." is kept as an empty last line, and "..two" loses one dot.
    EXPECT_EQ(Joined(message->Body()), "line one\n.two\n");
}

TEST_F(MessageReader, NoDecodeCapturesTheRawBody)
{
    message->SetNoDecode(true);
    WireReader wire(ToCrLf("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n..x\n.\n"));
    wire.client->ReadHeaders(*message, "");
    wire.client->ReadBody(*message, ".");
    // The raw lines are kept, with only dot-stuffing undone ("..x" gives ".x"). The boundary is
    // not acted on, so no parts are made.
    EXPECT_EQ(Joined(message->Body()), "--b\n.x");
    EXPECT_EQ(message->MessageParts().Count(), 0);
    // Only one begin/end pair is recorded across both calls, where ReadWhole expects two.
    EXPECT_EQ(wire.events, (std::vector<std::string>{"begin", "end"}));
}

TEST_F(MessageReader, OverLongLineOutsidePartsFails)
{
    WireReader wire("Subject: x\r\n\r\n" + std::string(20000, 'a') + "\r\n.\r\n");
    wire.client->ReadHeaders(*message, "");
    EXPECT_THROW(wire.client->ReadBody(*message, "."), EKvReadLnMaxLineLengthExceeded);
    // Even after the throw, the last event recorded is the end of read work.
    EXPECT_EQ(wire.events.back(), "end");
}

// ---- Round trip -----------------------------------------------------------------------------------

class MessageReaderRoundTrip : public MessageReader, public ::testing::WithParamInterface<TKvMessageEncoding> {};

TEST_P(MessageReaderRoundTrip, WrittenMessageReadsBack)
{
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += char((i * 7 + i / 13) & 0xFF);
    // Dot lines, a bare LF and a trailing dot pair are appended to test dot-stuffing and line ends
    // inside attachment data.
    bytes += ".\r\n.\n..";
    const fs::path source = tempDir / "source-data.bin";
    {
        std::ofstream out(source, std::ios::binary);
        out << bytes;
    }

    auto out = NewComponent<TKvMessage>();
    out->SetEncoding(GetParam());
    out->SetContentType("multipart/mixed");
    out->SetCharSet("windows-1251");
    out->SetSubject(Cp("Отчёт за декабрь"));
    out->From().SetAddress("sender@example.com");
    out->Recipients().Add()->SetAddress("one@example.com");
    TStringList lines;
    lines.Add(Cp("Здравствуйте!"));
    lines.Add(".starts with a dot");
    // A 300-character line checks that a long text line comes back whole.
    lines.Add(std::string(300, 'x'));
    lines.Add("last line");
    TKvText* text = TKvText::Create(out->MessageParts(), &lines);
    text->SetContentType("text/plain");
    text->SetCharSet("windows-1251");
    TKvAttachmentFile::Create(out->MessageParts(), source.string());

    TStringStream wire;
    out->WriteToStream(wire);
    out.reset();
    // The source file is removed, so the bytes read back can only come from the written wire text.
    fs::remove(source);

    ReadWhole(wire.DataString());
    EXPECT_EQ(message->Subject(), Cp("Отчёт за декабрь"));
    TKvText* readText = nullptr;
    TKvAttachmentFile* readFile = nullptr;
    for (int i = 0; i < message->MessageParts().Count(); ++i) {
        // The first text part is taken, and the last attachment file found.
        if (auto* t = dynamic_cast<TKvText*>(message->MessageParts()[i]); t && !readText)
            readText = t;
        if (auto* f = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[i]))
            readFile = f;
    }
    ASSERT_NE(readFile, nullptr) << wire.DataString();
    EXPECT_EQ(readFile->FileName(), "source-data.bin");
    EXPECT_EQ(ReadFileBytes(readFile->StoredPath()), bytes);
    // Only the MIME layout keeps the text as a separate part whose lines must match exactly.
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

} // namespace
