// The MIME writer: the three body layouts, the part sections with the defaults they store,
// dot-stuffing, the work and status events, WriteToStream and a write nested in OnWorkBegin.
#include "KvIOHandler.h"
#include "KvSysUtils.h"
#include "KvSystem.h"
#include "MemoryClient.h"
#include "PinnedWriterState.h"
#include "TestFiles.h"
#include "client/KvMessageClient.h"
#include "coders/KvCoderQuotedPrintable.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvMessageWriter.h"
#include "message/KvText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every expected text below takes this string as the writer's top-level boundary, and the test
// that opens the suite checks that the header block names it. It is a reference, so it always
// equals kvtest::PinnedBoundary.
const std::string& kBoundary = kvtest::PinnedBoundary;
// The eight-space continuation indent the writer puts before a part's name= and filename=
// parameters. The message's own Content-Type uses a tab instead when ParametersOnLines is set.
const std::string kIndent = "        ";

std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

// Ends every entry with CRLF, so an empty entry gives a bare line end: {"", "a"} becomes
// "\r\na\r\n". An empty vector gives an empty string.
std::string Lines(const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += l + "\r\n";
    return s;
}

// Counts CRLF pairs, so a trailing piece without its line end is not counted: "a\r\nb" gives 1.
// Each search starts past the pair just found, so no byte is counted twice.
int CountLines(std::string_view text)
{
    int n = 0;
    for (size_t p = text.find("\r\n"); p != std::string_view::npos; p = text.find("\r\n", p + 2))
        ++n;
    return n;
}

// What one write sent, and where in the body (counted in complete lines) each event came.
// The text with its "Message-ID" line taken out: every letter gets an id of its own.
std::string WithoutMessageId(std::string text)
{
    // The match needs the CRLF in front, so a Message-ID on the very first line is left in place.
    // The erase runs from that CRLF up to the CRLF that ends the id line. The line and one line
    // end go, and the following header keeps its own CRLF. If no closing CRLF is found, the count
    // is huge and everything from the match to the end is dropped.
    const size_t at = text.find("\r\nMessage-ID: <");
    if (at != std::string::npos)
        text.erase(at, text.find("\r\n", at + 2) - at);
    return text;
}

// The whole output, the header block the message reports it generated, the rest after that block,
// the recorded events and every OnWork count. body stays empty unless the output begins with
// exactly that header block.
struct Written {
    std::string all;
    std::string headers;
    std::string body;
    std::vector<std::string> events;
    std::vector<int64_t> workCounts;
};

// Each test gets a fresh message whose ISO hook asks for windows-1251. It also gets a scratch
// folder for attachment files. Parts are numbered in the order they are created, which Part(i) and
// the SetParentPart values rely on.
class MessageClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        message_ = NewComponent<TKvMessage>();
        // As the program's handler does: the words go out in windows-1251.
        message_->OnInitializeISO = [](TTransfer&, char&, std::string& charSet) { charSet = "windows-1251"; };
    }
    // Drops the message before the fixture's members are destroyed, so it goes while the scratch
    // folder and the pinned writer state still exist.
    void TearDown() override { message_.reset(); }

    std::string MakeFile(const std::string& name, const std::string& content)
    {
        // The name is the program's (cp1251); the file system's is UTF-8.
        std::string path = (fs::path(dir_.Path()) / name).string();
        // The stream is a temporary, so the file is flushed and closed before the path is
        // returned. The returned path keeps the program's encoding, which is what
        // TKvAttachmentFile::Create gets.
        std::ofstream(kv::sys::ToSystemPath(path), std::ios::binary) << content;
        return path;
    }

    // The message as the mailing run fills it: a text part and, when given, one attachment.
    void FillLikeTheMailingRun(bool withAttachment)
    {
        TKvMessage& m = *message_;
        m.SetContentType("multipart/mixed");
        m.SetCharSet("windows-1251");
        m.From().SetAddress("sender@example.com");
        m.Recipients().Add()->SetAddress("rcpt@example.com");
        // The text is always part 0 and the optional attachment part 1, as Part(0) and Part(1) in
        // the tests expect. The attachment gets no type or transfer of its own, so the writer's
        // defaults show in the result.
        TKvText* text = TKvText::Create(m.MessageParts());
        text->SetContentType("text/html");
        text->SetCharSet("windows-1251");
        text->Body().Add(Cp("Привет, мир!"));
        if (withAttachment)
            TKvAttachmentFile::Create(m.MessageParts(), MakeFile("note.txt", "Hello"));
    }

    // Writes through a client over a memory stream with every event recorded; the events carry
    // the number of complete body lines sent before them.
    Written Write(bool headersOnly = false, std::function<void()> onBegin = {})
    {
        // Each call builds its own MemoryClient, so two writes in one test share no output or
        // handlers. Only the message is shared.
        Written w;
        kvtest::MemoryClient client;
        const TStringStream& out = client.Out;
        // Gives "h" while the output has not yet passed the header block, and otherwise the number
        // of complete body lines sent. For example, "begin 1 0 @0" means the bracket opened right
        // after the headers with no body line out yet. It reads LastGeneratedHeaders at the moment
        // of the event.
        auto where = [&] {
            const std::string& data = out.DataString();
            const size_t headerSize = message_->LastGeneratedHeaders().Text().size();
            return data.size() < headerSize ? std::string("h") : std::to_string(CountLines(data.substr(headerSize)));
        };
        // The position is recorded before onBegin runs, so a nested render inside onBegin cannot
        // shift the recorded place.
        client->OnWorkBegin = [&](TObject*, TWorkMode mode, int64_t max) {
            w.events.push_back("begin " + std::to_string(int(mode)) + " " + std::to_string(max) + " @" + where());
            if (onBegin)
                onBegin();
        };
        client->OnWork = [&](TObject*, TWorkMode, int64_t count) { w.workCounts.push_back(count); };
        client->OnWorkEnd = [&](TObject*, TWorkMode mode) {
            w.events.push_back("end " + std::to_string(int(mode)) + " @" + where());
        };
        // Only hsStatusText events are kept. These are the "Encoding ..." notices that mark where
        // each section starts.
        client->OnStatus = [&](TObject*, TKvStatus status, const std::string& text) {
            if (status == hsStatusText)
                w.events.push_back(text + " @" + where());
        };
        client->WriteMessage(*message_, headersOnly);
        w.all = out.DataString();
        w.headers = message_->LastGeneratedHeaders().Text();
        // If the output does not begin with the reported header block, body stays empty. Every
        // body comparison then fails and shows the mismatch.
        if (w.all.compare(0, w.headers.size(), w.headers) == 0)
            w.body = w.all.substr(w.headers.size());
        return w;
    }

    TKvMessage& M() { return *message_; }
    TKvMessagePart* Part(int i) { return M().MessageParts().GetItem(i); }

    // Declared before message_, so it is constructed before the message and destroyed after it.
    kvtest::PinnedWriterState pinned_;
    kvtest::ScratchDir dir_;
    std::unique_ptr<TKvMessage> message_;
};

// The body that follows the header block for the text plus note.txt letter, twenty lines in all.
// It holds an empty line, the preamble, the text section (indexes 3 to 8), the attachment section
// with "Hello" in Base64 (9 to 17), the closing delimiter and a final empty line. Indexes 4 to 7
// are the text section's own lines, which the one-part test reuses.
const std::vector<std::string> kWorkedExample = {
    "",
    "This is a multi-part message in MIME format",
    "",
    "--" + kBoundary,
    "Content-Type: text/html ; charset=\"windows-1251\"",
    "Content-Transfer-Encoding: quoted-printable",
    "",
    "=CF=F0=E8=E2=E5=F2, =EC=E8=F0!",
    "",
    "--" + kBoundary,
    "Content-Type: application/octet-stream;",
    kIndent + "name=\"note.txt\"",
    "Content-Transfer-Encoding: base64",
    "Content-Disposition: attachment;",
    kIndent + "filename=\"note.txt\"",
    "",
    "SGVsbG8=",
    "",
    "--" + kBoundary + "--",
    "",
};

} // namespace

TEST_F(MessageClientTest, WorkedExampleGivesItsTwentyLinesAndEventsInOrder)
{
    FillLikeTheMailingRun(true);
    Written w = Write();

    // The top-level boundary must be the pinned one, or no expected text in this file would match.
    EXPECT_NE(w.headers.find("boundary=\"" + kBoundary + "\""), std::string::npos) << w.headers;
    EXPECT_EQ(w.body, Lines(kWorkedExample));
    // @4 is after the first four entries of kWorkedExample, right after the first boundary line.
    // @10 is after the second boundary line, and @20 is after all twenty lines. Each status
    // therefore comes before its section's header lines.
    EXPECT_EQ(w.events,
              (std::vector<std::string>{"begin 1 0 @0", "Encoding text @4", "Encoding attachment @10", "end 1 @20"}));
    ASSERT_FALSE(w.workCounts.empty());
    EXPECT_EQ(w.workCounts.back(), int64_t(w.body.size())) << "OnWork counts the body's bytes, cumulatively";
    // Strictly increasing, so OnWork never repeats a count or reports a smaller total.
    for (size_t i = 1; i < w.workCounts.size(); ++i)
        EXPECT_LT(w.workCounts[i - 1], w.workCounts[i]);

    auto* text = dynamic_cast<TKvText*>(Part(0));
    auto* file = dynamic_cast<TKvAttachmentFile*>(Part(1));
    ASSERT_TRUE(text && file);
    EXPECT_EQ(text->ContentTransfer(), "quoted-printable");
    EXPECT_EQ(file->ContentTransfer(), "base64");
    EXPECT_EQ(file->ContentType(), "application/octet-stream");
    EXPECT_EQ(file->Disposition(), "attachment");
    // The write stores its choices on the parts: quoted-printable for the text, and Base64,
    // application/octet-stream and attachment for the file. It leaves no file stream open.
    EXPECT_EQ(file->FileStream(), nullptr) << "the source stream is closed again";
    // Every nested level opened during the write has been closed again.
    EXPECT_EQ(M().MIMEBoundary().Depth(), 0);
    EXPECT_EQ(text->Body()[0], Cp("Привет, мир!")) << "the body is not changed by the write";
}

TEST_F(MessageClientTest, WithoutTheAttachmentTheMessageIsOnePart)
{
    FillLikeTheMailingRun(false);
    Written w = Write();

    // With one part and no attachment, the message's headers carry no Content-Type. The part's own
    // header lines open the body, which makes them the rest of the letter's header block.
    EXPECT_EQ(w.headers.find("Content-Type"), std::string::npos) << w.headers;
    EXPECT_NE(w.headers.find("MIME-Version: 1.0\r\n"), std::string::npos);
    // The part's lines end the letter: no empty line after the text, which every reader would keep.
    EXPECT_EQ(w.body, Lines(std::vector<std::string>(kWorkedExample.begin() + 4, kWorkedExample.begin() + 8)));
    // The status comes at @0 because nothing precedes the text section. The bracket closes after
    // its four lines.
    EXPECT_EQ(w.events, (std::vector<std::string>{"begin 1 0 @0", "Encoding text @0", "end 1 @4"}));
}

TEST_F(MessageClientTest, AnOpenWriteBufferIsSentInsideTheBracket)
{
    // The SMTP session collects the data in a write buffer: the header block must leave before
    // the bracket opens (the progress bar counts the body only), and the tail must still be sent,
    // and counted, before OnWorkEnd.
    FillLikeTheMailingRun(true);
    kvtest::MemoryClient client;
    TStringStream& out = client.Out;
    int64_t lastCount = 0, sizeAtBegin = -1, sizeAtEnd = 0;
    client->OnWorkBegin = [&](TObject*, TWorkMode, int64_t) { sizeAtBegin = out.Size(); };
    client->OnWork = [&](TObject*, TWorkMode, int64_t count) { lastCount = count; };
    client->OnWorkEnd = [&](TObject*, TWorkMode) { sizeAtEnd = out.Size(); };
    // A 1 MiB write buffer holds everything the client writes until WriteBufferClose.
    client.Handler->WriteBufferOpen(1 << 20);
    client->WriteMessage(M());
    client.Handler->WriteBufferClose();
    EXPECT_EQ(sizeAtEnd, out.Size());
    // When the bracket opens, at least the whole header block has already reached the stream.
    EXPECT_GE(sizeAtBegin, int64_t(M().LastGeneratedHeaders().Text().size()));
    // The last OnWork count equals everything written after the bracket opened. The buffered tail
    // was therefore flushed and counted before OnWorkEnd.
    EXPECT_EQ(lastCount, out.Size() - sizeAtBegin);
}

TEST_F(MessageClientTest, WritingTwiceGivesTheSameText)
{
    FillLikeTheMailingRun(true);
    auto* text = dynamic_cast<TKvText*>(Part(0));
    ASSERT_NE(text, nullptr);
    // A second body line that starts with a dot. In quoted-printable the dot goes out as =2E, so
    // no line of the output begins with it.
    text->Body().Add(".x");
    Written first = Write();
    Written second = Write();
    // The whole output, header block included, must come out the same on the second write.
    EXPECT_EQ(first.all, second.all);
    EXPECT_NE(first.body.find("\r\n=2Ex\r\n"), std::string::npos) << first.body;
    EXPECT_EQ(text->Body()[1], ".x");
}

// The quoted-printable text of one body line, as the text section writes it.
std::string QpLine(const std::string& line)
{
    auto coder = NewComponent<TKvEncoderQuotedPrintable>();
    return coder->EncodeText(line + "\r\n");
}

TEST_F(MessageClientTest, TextSectionHeaderLinesAndTransfer)
{
    // Each case sets type, charset and transfer on a lone text part, with one body line. It
    // expects the part's Content-Type line, the transfer the writer settles on and the encoded
    // data. An empty type comes out as text/plain and an empty transfer as quoted-printable.
    struct Case {
        const char* what;
        std::string contentType, charSet, transfer, line;
        std::string expectType, expectTransfer, expectData;
    };
    const std::vector<Case> cases = {
        {"a dot line in quoted-printable", "", "windows-1251", "", ".x",
         "Content-Type: text/plain ; charset=\"windows-1251\"", "quoted-printable", "=2Ex\r\n"},
        {"7bit with a Cyrillic letter becomes 8bit, dot-stuffed", "text/plain", "windows-1251", "7bit", "." + Cp("я"),
         "Content-Type: text/plain ; charset=\"windows-1251\"", "8bit", ".." + Cp("я") + "\r\n"},
        {"7bit ASCII stays 7bit", "text/plain", "", "7bit", "plain", "Content-Type: text/plain", "7bit", "plain\r\n"},
        {"no charset: no parameter", "text/plain", "", "", "a", "Content-Type: text/plain", "quoted-printable",
         "a\r\n"},
        {"the part's charset replaces the type's", "text/plain; charset=KOI8-R", "windows-1251", "", "a",
         "Content-Type: text/plain ; charset=\"windows-1251\"", "quoted-printable", "a\r\n"},
        {"base64 body", "text/plain", "", "base64", "Hello", "Content-Type: text/plain", "base64", "SGVsbG8NCg==\r\n"},
        // A line over 998 octets is refused or cut by servers: the text goes quoted-printable.
        {"7bit with a line of 999 octets", "text/plain", "", "7bit", std::string(999, 'a'), "Content-Type: text/plain",
         "quoted-printable", QpLine(std::string(999, 'a'))},
        {"8bit with a long line is not made 8bit", "text/plain", "", "8bit", Cp("я") + std::string(1200, 'b'),
         "Content-Type: text/plain", "quoted-printable", QpLine(Cp("я") + std::string(1200, 'b'))},
        {"a stuffed dot counts", "text/plain", "", "binary", "." + std::string(998, 'c'), "Content-Type: text/plain",
         "quoted-printable", QpLine("." + std::string(998, 'c'))},
        {"998 octets stay as they are", "text/plain", "", "7bit", std::string(998, 'd'), "Content-Type: text/plain",
         "7bit", std::string(998, 'd') + "\r\n"},
    };
    for (const Case& c : cases) {
        // Clears the parts left by the previous case, so the new text is the only part. That is
        // why the body is that part's lines alone.
        M().ResetMessage();
        TKvText* text = TKvText::Create(M().MessageParts());
        text->SetContentType(c.contentType);
        text->SetCharSet(c.charSet);
        text->SetContentTransfer(c.transfer);
        text->Body().Add(c.line);
        Written w = Write();
        EXPECT_EQ(w.body,
                  c.expectType + "\r\nContent-Transfer-Encoding: " + c.expectTransfer + "\r\n\r\n" + c.expectData)
            << c.what;
        // The chosen transfer is written back to the part. A 7bit text with a byte above 127, for
        // example, ends up marked 8bit.
        EXPECT_EQ(text->ContentTransfer(), c.expectTransfer) << c.what;
        // Encoding and dot-stuffing work on what is sent and leave the stored line as it was.
        EXPECT_EQ(text->Body()[0], c.line) << c.what;
    }
}

TEST_F(MessageClientTest, AttachmentSectionForms)
{
    // Each case gives a transfer, a charset and file content for a second part after a one-line
    // text. It expects that part's section text. An empty name makes the writer leave out the
    // name= and filename= parameters.
    struct Case {
        const char* what;
        std::string transfer, charSet, content;
        std::string expect;          // the section from its first header line to the end of its data
        bool encodedByCoder = false; // compare only up to the data
        std::string name = "a.bin";  // the name the part is sent under
    };
    const std::vector<Case> cases = {
        {"charset without a type", "", "windows-1251", "Hello",
         Lines({"Content-Type: application/octet-stream; charset=\"windows-1251\";", kIndent + "name=\"a.bin\"",
                "Content-Transfer-Encoding: base64", "Content-Disposition: attachment;", kIndent + "filename=\"a.bin\"",
                "", "SGVsbG8="})},
        {"binhex40 has only the type and the name", "binhex40", "", "",
         Lines({"Content-Type: application/mac-binhex40;", kIndent + "name=\"a.bin\"", ""})},
        {"8bit data is dot-stuffed, lone LF becomes CR LF", "8bit", "", ".a\nb",
         Lines({"Content-Type: text/plain;", kIndent + "name=\"a.bin\"", "Content-Transfer-Encoding: 8bit",
                "Content-Disposition: attachment;", kIndent + "filename=\"a.bin\"", "", "..a"}) +
             "b"},
        {"quoted-printable data", "quoted-printable", "", "a=b",
         Lines({"Content-Type: text/plain;", kIndent + "name=\"a.bin\"", "Content-Transfer-Encoding: quoted-printable",
                "Content-Disposition: attachment;", kIndent + "filename=\"a.bin\"", ""}) +
             "a=3Db"},
        {"bare CR and LF in quoted-printable data are bytes, not line ends", "quoted-printable", "", "a\rb\nc\r\n",
         Lines({"Content-Type: text/plain;", kIndent + "name=\"a.bin\"", "Content-Transfer-Encoding: quoted-printable",
                "Content-Disposition: attachment;", kIndent + "filename=\"a.bin\"", ""}) +
             "a=0Db=0Ac=0D=0A"},
        {"raw data with a line over 998 octets goes in Base64", "7bit", "", "ab\r\n" + std::string(999, 'x'),
         Lines({"Content-Type: text/plain;", kIndent + "name=\"a.bin\"", "Content-Transfer-Encoding: base64",
                "Content-Disposition: attachment;", kIndent + "filename=\"a.bin\"", ""}),
         true},
        {"a line of 998 octets with a stuffed dot is one too long", "8bit", "", "." + std::string(997, 'x'),
         Lines({"Content-Type: text/plain;", kIndent + "name=\"a.bin\"", "Content-Transfer-Encoding: base64",
                "Content-Disposition: attachment;", kIndent + "filename=\"a.bin\"", ""}),
         true},
        {"a line of 998 octets goes as it stands", "binary", "", std::string(998, 'x'),
         Lines({"Content-Type: text/plain;", kIndent + "name=\"a.bin\"", "Content-Transfer-Encoding: binary",
                "Content-Disposition: attachment;", kIndent + "filename=\"a.bin\"", ""}) +
             std::string(998, 'x')},
        // A part of a web archive has no name: its type and disposition end their lines.
        {"no name", "", "", "Hello",
         Lines({"Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64",
                "Content-Disposition: attachment", "", "SGVsbG8="}),
         false, ""},
        {"no name, with a charset", "", "windows-1251", "Hello",
         Lines({"Content-Type: application/octet-stream; charset=\"windows-1251\"", "Content-Transfer-Encoding: base64",
                "Content-Disposition: attachment", "", "SGVsbG8="}),
         false, ""},
        {"no name, binhex40", "binhex40", "", "", Lines({"Content-Type: application/mac-binhex40", ""}), false, ""},
    };
    for (const Case& c : cases) {
        M().ResetMessage();
        TKvText::Create(M().MessageParts())->Body().Add("t");
        // The file on disk is always "a.bin". SetFileName below sets the name that goes into the
        // headers, which may be empty.
        auto* file = TKvAttachmentFile::Create(M().MessageParts(), MakeFile("a.bin", c.content));
        file->SetContentTransfer(c.transfer);
        file->SetCharSet(c.charSet);
        file->SetFileName(c.name);
        Written w = Write();
        // The search starts one byte past the first delimiter, so it finds the second one. That
        // second delimiter opens the attachment, since the text is always the first part.
        const size_t second = w.body.find("--" + kBoundary + "\r\n", w.body.find("--" + kBoundary) + 1);
        ASSERT_NE(second, std::string::npos) << c.what << "\n" << w.body;
        // Skips "--", the boundary and its CRLF, which is the boundary size plus 4 bytes.
        std::string section = w.body.substr(second + kBoundary.size() + 4);
        // The cut removes the CRLF that belongs in front of the closing delimiter. The section
        // then ends with its data plus any line end the data or the coder gave it: "SGVsbG8=\r\n"
        // for Base64, but a bare "b" for the 8bit case, whose content does not end in LF.
        const size_t close = section.find("\r\n--" + kBoundary + "--\r\n");
        ASSERT_NE(close, std::string::npos) << c.what;
        section.resize(close);
        // The assertion comes first because resize would pad a short section with zero bytes. A
        // short section is reported as too short instead of compared against padding.
        if (c.transfer == "binhex40" || c.encodedByCoder) {
            // The BinHex and Base64 text itself is the coder's business; the header lines are ours.
            ASSERT_GE(section.size(), c.expect.size()) << c.what;
            section.resize(c.expect.size());
        }
        EXPECT_EQ(section, c.expect) << c.what;
    }
}

TEST_F(MessageClientTest, AttachmentNamesThatCannotStandQuotedAreEncoded)
{
    struct Case {
        std::string name, nameLine, fileNameLine;
    };
    // A name with a space can stand inside quotes. A cp1251 letter or a double quote makes the
    // writer encode the name= value as an encoded word. filename* then uses charset'' with percent
    // escapes, where %22 is the quote.
    const std::vector<Case> cases = {
        {"report 1.pdf", kIndent + "name=\"report 1.pdf\"", kIndent + "filename=\"report 1.pdf\""},
        {Cp("отчёт.txt"), kIndent + "name=\"=?windows-1251?B?7vL3uPIudHh0?=\"",
         kIndent + "filename*=windows-1251''%EE%F2%F7%B8%F2.txt"},
        {"a\"b.txt", kIndent + "name=\"=?windows-1251?B?YSJiLnR4dA==?=\"",
         kIndent + "filename*=windows-1251''a%22b.txt"},
    };
    for (const Case& c : cases) {
        M().ResetMessage();
        TKvText::Create(M().MessageParts())->Body().Add("t");
        TKvAttachmentFile::Create(M().MessageParts(), MakeFile(c.name, "x"));
        Written w = Write();
        EXPECT_NE(w.body.find("\r\n" + c.nameLine + "\r\n"), std::string::npos) << w.body;
        EXPECT_NE(w.body.find("\r\n" + c.fileNameLine + "\r\n"), std::string::npos) << w.body;
    }

    // A long name goes out in RFC 2231 pieces, none splitting an escape.
    M().ResetMessage();
    TKvText::Create(M().MessageParts())->Body().Add("t");
    // Forty one-byte cp1251 letters become forty three-character escapes ("%E6" each). That is 120
    // characters, too long for one parameter line, so the writer splits them into numbered
    // filename*N* pieces.
    std::string longName;
    for (int i = 0; i < 40; ++i)
        longName += Cp("ж");
    TKvAttachmentFile::Create(M().MessageParts(), MakeFile(longName, "x"));
    Written w = Write();
    EXPECT_NE(w.body.find(kIndent + "filename*0*=windows-1251''%E6"), std::string::npos) << w.body;
    // The second piece begins with a whole escape, so the split fell between two escapes and not
    // inside one.
    EXPECT_NE(w.body.find(kIndent + "filename*1*=%E6"), std::string::npos) << w.body;
    EXPECT_EQ(w.body.find("filename=\""), std::string::npos);
}

TEST_F(MessageClientTest, NestedMultipartLevels)
{
    TKvMessageParts& parts = M().MessageParts();
    // The type's capitals do not stop it from opening a nested level, as the expected nested
    // boundary below shows.
    auto* alt = TKvText::Create(parts); // 0: opens the nested level
    alt->SetContentType("Multipart/Alternative");
    auto* plain = TKvText::Create(parts); // 1
    plain->SetParentPart(0);
    plain->SetContentTransfer("7bit");
    plain->Body().Add("plain");
    auto* html = TKvText::Create(parts); // 2
    html->SetParentPart(0);
    html->SetContentTransfer("7bit");
    html->SetContentType("text/html");
    html->Body().Add("<p>html</p>");
    auto* file = TKvAttachmentFile::Create(parts, MakeFile("f.txt", "f")); // 3: top level again
    file->SetContentTransfer("7bit");
    Written w = Write();

    ASSERT_GT(w.body.size(), 0u);
    // The nested level's boundary is the top one with its ordinal before the "=_" pair.
    const std::string nested = "Kq3Vb7Tz1=_9mRw2XcL5hPd8sNf0YgJ4aEu";
    // The multipart part has only its Content-Type with the boundary parameter on an indented
    // line, then the empty line. No transfer line and no data come before its first nested
    // delimiter.
    EXPECT_NE(w.body.find("--" + kBoundary + "\r\nContent-Type: Multipart/Alternative;\r\n" + kIndent + "boundary=\"" +
                          nested + "\"\r\n\r\n"),
              std::string::npos)
        << w.body;

    // The nested close is followed by an empty line before the next top-level delimiter. The file
    // part that comes next is typed text/plain because its transfer was set to 7bit.
    const std::string expectTail =
        "--" + nested + "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nplain\r\n\r\n" + "--" +
        nested + "\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n<p>html</p>\r\n\r\n" + "--" +
        nested + "--\r\n\r\n" + "--" + kBoundary + "\r\nContent-Type: text/plain;\r\n";
    EXPECT_NE(w.body.find(expectTail), std::string::npos) << w.body;
    // The file's single byte "f" ends the last section. The top-level close and one empty line end
    // the letter.
    EXPECT_TRUE(w.body.ends_with("f\r\n--" + kBoundary + "--\r\n\r\n")) << w.body;
    EXPECT_EQ(M().MIMEBoundary().Depth(), 0);
}

// Three levels, and multipart siblings: a nested multipart right after a part two levels deeper
// goes into the level its ParentPart names. Every boundary has its own ordinal, so none begins
// with another, and the engine's reader reads the same tree back.
TEST_F(MessageClientTest, EveryBoundaryOfALetterIsOneNoOtherBeginsWith)
{
    TKvMessageParts& parts = M().MessageParts();
    // Every part made here is sent as 7bit. A multipart is given an empty line, so it gets no body
    // line of its own.
    auto text = [&](const std::string& type, int parent, const std::string& line) {
        TKvText* t = TKvText::Create(parts);
        t->SetContentType(type);
        t->SetParentPart(parent);
        t->SetContentTransfer("7bit");
        if (!line.empty())
            t->Body().Add(line);
    };
    text("multipart/alternative", -1, "");                                      // 0
    text("text/plain", 0, "plain");                                             // 1
    text("multipart/related", 0, "");                                           // 2
    text("text/html", 2, "<p>html</p>");                                        // 3
    auto* picture = TKvAttachmentFile::Create(parts, MakeFile("p.png", "png")); // 4
    picture->SetParentPart(2);
    picture->SetContentType("image/png");
    picture->SetContentID("<p>");
    text("multipart/alternative", -1, "");                    // 5: right after part 4, two levels up
    text("text/plain", 5, "plain 2");                         // 6
    text("text/html", 5, "<p>html 2</p>");                    // 7
    TKvAttachmentFile::Create(parts, MakeFile("f.txt", "f")); // 8
    const Written w = Write();

    // The three nested boundaries in the order their multiparts open: parts 0, 2 and 5.
    const std::string b1 = "Kq3Vb7Tz1=_9mRw2XcL5hPd8sNf0YgJ4aEu";
    const std::string b2 = "Kq3Vb7Tz2=_9mRw2XcL5hPd8sNf0YgJ4aEu";
    const std::string b3 = "Kq3Vb7Tz3=_9mRw2XcL5hPd8sNf0YgJ4aEu";
    std::vector<std::string> boundaryLines, parameters;
    std::istringstream lines(w.body);
    // getline splits on LF and pop_back drops the CR. No body line here begins with "--", so
    // boundaryLines holds only delimiter lines.
    for (std::string line; std::getline(lines, line);) {
        line.pop_back(); // the CR
        if (line.starts_with("--"))
            boundaryLines.push_back(line.substr(2));
        // Skips the ten characters of boundary=" and leaves out the closing quote. For example,
        // from `        boundary="X"` it takes X.
        if (const size_t at = line.find("boundary=\""); at != std::string::npos)
            parameters.push_back(line.substr(at + 10, line.size() - at - 11));
    }
    // After part 4, the b2 close and the b1 close both come before the top-level delimiter of part
    // 5. This shows the writer went up two levels at once, as part 5's ParentPart of -1 asks.
    EXPECT_EQ(boundaryLines, (std::vector<std::string>{kBoundary, b1, b1, b2, b2, b2 + "--", b1 + "--", kBoundary, b3,
                                                       b3, b3 + "--", kBoundary, kBoundary + "--"}))
        << w.body;
    ASSERT_EQ(parameters, (std::vector<std::string>{b1, b2, b3})) << w.body;
    parameters.push_back(kBoundary);
    // Covers every ordered pair, the top-level boundary included. A string is skipped only against
    // itself, by address, so equal copies would still fail.
    for (const std::string& a : parameters)
        for (const std::string& b : parameters)
            EXPECT_TRUE(&a == &b || !b.starts_with(a)) << b << " begins with " << a;

    // The letter is given the ".\r\n" end line, as it would appear in an SMTP DATA stream.
    const auto read = kvtest::ReadWire(w.all + ".\r\n", dir_.Path());
    std::vector<std::pair<std::string, int>> tree;
    for (int i = 0; i < read->MessageParts().Count(); ++i) {
        const TKvMessagePart* part = read->MessageParts().GetItem(i);
        // The parameters are cut off at the first ';' so that only the media types are compared.
        // Part 8 had no type set and reads back as application/octet-stream.
        tree.emplace_back(part->ContentType().substr(0, part->ContentType().find(';')), part->ParentPart());
    }
    EXPECT_EQ(tree, (std::vector<std::pair<std::string, int>>{{"multipart/alternative", -1},
                                                              {"text/plain", 0},
                                                              {"multipart/related", 0},
                                                              {"text/html", 2},
                                                              {"image/png", 2},
                                                              {"multipart/alternative", -1},
                                                              {"text/plain", 5},
                                                              {"text/html", 5},
                                                              {"application/octet-stream", -1}}));
}

TEST_F(MessageClientTest, HeaderOptionsPutTheTypesParametersOnLinesAndLeaveOutTheId)
{
    FillLikeTheMailingRun(true);
    TStringStream letter;
    TKvMessageWriter(letter).WriteMessage(M());
    // By default the message's Content-Type keeps charset and boundary on its first line, each
    // after "; ".
    const std::string type =
        "Content-Type: multipart/mixed; charset=\"windows-1251\"; boundary=\"" + kBoundary + "\"\r\n";
    EXPECT_NE(letter.DataString().find(type), std::string::npos) << letter.DataString();
    EXPECT_NE(letter.DataString().find("\r\nMessage-ID: <"), std::string::npos);

    TStringStream page;
    TKvMessageWriter writer(page);
    // ParametersOnLines moves each parameter onto a tab-indented continuation line. MessageId
    // false leaves the Message-ID header out of the output.
    writer.SetHeaderOptions({.ParametersOnLines = true, .MessageId = false});
    writer.WriteMessage(M());
    const std::string lines =
        "Content-Type: multipart/mixed;\r\n\tcharset=\"windows-1251\";\r\n\tboundary=\"" + kBoundary + "\"\r\n";
    EXPECT_NE(page.DataString().find(lines), std::string::npos) << page.DataString();
    EXPECT_EQ(page.DataString().find("Message-ID"), std::string::npos) << page.DataString();
    EXPECT_EQ(M().LastGeneratedHeaders().IndexOfHeader("Message-ID"), -1) << "the block shows what was written";
    // Everything else is the letter's, byte for byte.
    std::string same = WithoutMessageId(letter.DataString());
    same.replace(same.find(type), type.size(), lines);
    EXPECT_EQ(page.DataString(), same);
}

TEST_F(MessageClientTest, PartWithAnUnknownParentFailsOnTheEmptyStack)
{
    auto* text = TKvText::Create(M().MessageParts());
    text->Body().Add("x");
    TKvText::Create(M().MessageParts())->Body().Add("y");
    // Part 0 names parent 7, but the message has only two parts.
    text->SetParentPart(7);
    int ends = 0;
    kvtest::MemoryClient client;
    client->OnWorkEnd = [&](TObject*, TWorkMode) { ++ends; };
    EXPECT_THROW(client->WriteMessage(M()), EKvListError);
    // The write throws, yet OnWorkEnd still fires once, so the progress bracket is closed on the
    // error path.
    EXPECT_EQ(ends, 1) << "the work bracket is closed";
}

TEST_F(MessageClientTest, PlainTextLayout)
{
    M().Body().Add("body");
    M().Body().Add(".dot");
    M().SetEncoding(mePlainText);
    TKvText::Create(M().MessageParts())->Body().Add("part");
    Written w = Write();
    // The plain-text layout stuffs the body's dot line. It then puts each part between start and
    // end marker lines, with that part's header lines inside the markers.
    EXPECT_EQ(w.body, Lines({"", "body", "..dot", "", "", "------- Start of text attachment -------",
                             "Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable", "", "part",
                             "------- End of text attachment -------", ""}));
    // @1 is after the opening empty line. @6 is after that line, the two body lines, two empty
    // lines and the start marker. @12 is after all twelve lines.
    EXPECT_EQ(w.events,
              (std::vector<std::string>{"begin 1 0 @0", "Encoding text @1", "Encoding text @6", "end 1 @12"}));

    // Without parts the body's last line is the letter's last: no empty line follows it.
    M().ResetMessage();
    // ResetMessage leaves the encoding set above in place, as the last check of this test shows.
    M().Body().Add("only");
    M().Body().Add("");
    // The body's own trailing empty line is sent, and no further empty line is added after it.
    EXPECT_EQ(Write().body, Lines({"", "only", ""}));
    EXPECT_EQ(M().Encoding(), mePlainText);
}

TEST_F(MessageClientTest, PlainTextUuencodedLineThatBeginsWithADotIsStuffed)
{
    M().SetEncoding(mePlainText);
    M().Body().Add("see the file");
    TKvAttachmentFile::Create(M().MessageParts(), MakeFile("d.bin", "fourteen bytes"));
    Written w = Write();
    EXPECT_EQ(Part(0)->ContentTransfer(), "UUE");
    // In uuencode the first character of a data line is 32 plus the byte count. For fourteen bytes
    // that is 46, a dot, which the writer has to stuff.
    EXPECT_NE(w.body.find("\r\nbegin 660 d.bin\r\n.."), std::string::npos) << w.body;
    // Every line of the body that starts with a dot must show a second dot right after it.
    for (size_t p = w.body.find("\r\n."); p != std::string::npos; p = w.body.find("\r\n.", p + 1))
        EXPECT_EQ(w.body[p + 3], '.') << "every line that begins with a dot is stuffed";
}

TEST_F(MessageClientTest, EncodedBodyLayout)
{
    M().Body().Add("Hello");
    M().SetContentTransferEncoding("base64");
    Written w = Write();
    // The body's single line "Hello" goes out with its CRLF as one Base64 line, after the empty
    // line that ends the headers.
    EXPECT_EQ(w.body, "\r\nSGVsbG8NCg==\r\n");
    EXPECT_EQ(w.events, (std::vector<std::string>{"begin 1 0 @0", "Encoding text @1", "end 1 @2"}));

    // Called directly on a message with parts the layout refuses, inside a closed bracket.
    TKvText::Create(M().MessageParts())->Body().Add("x");
    kvtest::MemoryClient client;
    TStringStream& out = client.Out;
    int begins = 0, ends = 0;
    client->OnWorkBegin = [&](TObject*, TWorkMode, int64_t) { ++begins; };
    client->OnWorkEnd = [&](TObject*, TWorkMode) { ++ends; };
    try {
        // Calls WriteBody on the writer directly, with no header block written. The check for
        // parts comes inside the work bracket and before any byte reaches the stream.
        TKvMessageWriter(out, client.Client.get()).WriteBody(M());
        FAIL() << "no error";
    } catch (const EKvException& e) {
        EXPECT_STREQ(e.what(), "Message parts cannot be used in a message which has a ContentTransferEncoding value.");
    }
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(out.DataString(), "");
}

TEST_F(MessageClientTest, HeadersOnlyAndNoEncode)
{
    FillLikeTheMailingRun(true);
    Written w = Write(true);
    EXPECT_EQ(w.all, w.headers);
    // Writing only the header block fires no work or status events.
    EXPECT_TRUE(w.events.empty()) << "no work events for the header block alone";

    M().ResetMessage();
    M().SetNoEncode(true);
    M().Headers().Add("Subject: raw");
    M().Body().Add(".starts with a dot");
    M().Body().Add("");
    Written raw = Write();
    // With NoEncode the header lines go out as given. The body lines are still dot-stuffed and
    // keep their trailing empty line.
    EXPECT_EQ(raw.all, "Subject: raw\r\n\r\n..starts with a dot\r\n\r\n");
    // Only the begin and end events: a NoEncode body raises no "Encoding" status.
    EXPECT_EQ(raw.events.size(), 2u);
    EXPECT_EQ(Write(true).all, "Subject: raw\r\n\r\n");

    // A line that carries line breaks of its own cannot smuggle a lone "." line to the server.
    M().Body().Clear();
    // The value is split at LF, CR and CRLF into five lines: "a", ".", "b", ".c" and "d". Each
    // line is stuffed on its own, so the lone dot becomes "..".
    M().Body().Add("a\n.\nb\r.c\r\nd");
    EXPECT_EQ(Write().all, "Subject: raw\r\n\r\na\r\n..\r\nb\r\n..c\r\nd\r\n");
}

TEST_F(MessageClientTest, WriteToStream)
{
    FillLikeTheMailingRun(true);
    TStringStream headersOnly;
    M().WriteToStream(headersOnly, true);
    // A headers-only write gives exactly the block the message reports as generated.
    EXPECT_EQ(headersOnly.DataString(), M().LastGeneratedHeaders().Text());

    TStringStream full;
    M().WriteToStream(full);
    // The full stream form adds the ".\r\n" end line after the body.
    EXPECT_EQ(full.DataString(), M().LastGeneratedHeaders().Text() + Lines(kWorkedExample) + ".\r\n");

    // The caller's stream is left alone and keeps what was written before the failure.
    M().ResetMessage();
    TKvText::Create(M().MessageParts())->Body().Add("t");
    TKvAttachmentFile::Create(M().MessageParts(), (fs::path(dir_.Path()) / "missing.bin").string());
    TStringStream failed;
    // The attachment's file does not exist, so the write fails while that section is being sent.
    EXPECT_THROW(M().WriteToStream(failed), EKvFileError);
    // The output made before the failure stays in the stream, up to the attachment's header lines,
    // but no end line is written.
    EXPECT_NE(failed.DataString().find("Content-Transfer-Encoding: base64"), std::string::npos);
    EXPECT_EQ(failed.DataString().find("\r\n.\r\n"), std::string::npos);
}

TEST_F(MessageClientTest, NestedWriteToStreamInOnWorkBeginLeavesTheOuterWriteUnchanged)
{
    FillLikeTheMailingRun(true);
    const Written plain = Write();

    M().ResetMessage();
    FillLikeTheMailingRun(true);
    int64_t measured = -1;
    // As the progress handler does: render the message twice into memory and take the difference.
    const Written nested = Write(false, [&] {
        TStringStream all, headers;
        M().WriteToStream(all);
        M().WriteToStream(headers, true);
        // The difference between the full render and the headers-only render is the body plus the
        // end line.
        measured = all.Size() - headers.Size();
    });
    // Two letters, two ids; apart from that the same text.
    EXPECT_EQ(WithoutMessageId(nested.all), WithoutMessageId(plain.all));
    EXPECT_NE(nested.all, plain.all);
    EXPECT_EQ(nested.events, plain.events);
    // Three bytes: the ".\r\n" line that WriteToStream adds after the body.
    EXPECT_EQ(measured, int64_t(plain.body.size() + 3)) << "the body and the final dot line";
    EXPECT_EQ(M().MIMEBoundary().Depth(), 0);
    // The nested renders add no parts to the message.
    EXPECT_EQ(M().MessageParts().Count(), 2);
}

TEST_F(MessageClientTest, NestedWriteDuringAnAttachmentKeepsTheOuterSource)
{
    // A handler that renders the message again while the attachment's data is on its way closes
    // and reopens the part's stream; the outer write must still send the whole file.
    FillLikeTheMailingRun(false);
    // A repeating alphabet, so any chunk that is skipped, repeated or placed wrongly changes the
    // output.
    std::string data(1200000, 'x');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('A' + i % 26);
    TKvAttachmentFile::Create(M().MessageParts(), MakeFile("big.bin", data));
    const Written plain = Write();

    kvtest::MemoryClient client;
    TStringStream& out = client.Out;
    int calls = 0;
    // Every 5000th OnWork call renders the whole message again into a stream that is then thrown
    // away. The outer write must survive its part's stream being closed and opened again
    // underneath it.
    client->OnWork = [&](TObject*, TWorkMode, int64_t) {
        if (++calls % 5000 == 0) {
            TStringStream again;
            M().WriteToStream(again);
        }
    };
    client->WriteMessage(M());
    // With more than 15000 calls there are at least three nested renders while the file is being
    // sent.
    EXPECT_GT(calls, 15000);
    EXPECT_EQ(out.DataString(), plain.all);
}

TEST(MessageClientHelpers, SmallHelpers)
{
    EXPECT_EQ(TKvMessageWriter::BuildTextContentTypeLine("text/plain", ""), "Content-Type: text/plain");
    // The type's own charset parameter is dropped and the given one is added at the end, in
    // quotes. The spaces left around the removed parameter stay in the line.
    EXPECT_EQ(TKvMessageWriter::BuildTextContentTypeLine("text/plain; charset=x; format=flowed", "koi8-r"),
              "Content-Type: text/plain;  format=flowed ; charset=\"koi8-r\"");

    TStringList lines{"a", "", ""};
    // Removes only one trailing empty line: {"a", "", ""} keeps two entries.
    TKvMessageClient::DropTrailingEmptyLine(&lines);
    EXPECT_EQ(lines.Count(), 2);
    // A null list is accepted and does nothing.
    TKvMessageClient::DropTrailingEmptyLine(nullptr);

    auto client = NewComponent<TKvMessageClient>();
    auto message = NewComponent<TKvMessage>();
    message->SetNoEncode(true);
    message->Body().Add("a");
    // A client that has no IO handler refuses to write, even in the NoEncode layout.
    EXPECT_THROW(client->WriteMessage(*message), EKvAssertionFailed) << "no IO handler";
}

// A CR or LF in a part's values (type, charset, id, disposition, file name, extra header lines)
// never adds a header line: every line of the letter up to the data is one header line, a
// continuation, a boundary or the empty line that ends a block, and no line starts "Bcc:".
TEST_F(MessageClientTest, LineBreaksInPartValuesNeverAddAHeaderLine)
{
    // Four kinds of line break, each followed by a Bcc header line. They are added to one value at
    // a time.
    const std::string evil[] = {"\r\nBcc: spy@evil.example", "\nBcc: spy@evil.example", "\rBcc: spy@evil.example",
                                "\r\n\r\nBcc: spy@evil.example"};
    // Each field appends the broken value to one setting of the text part or of the attachment.
    // "message type" sets nothing on a part; the loop gives the value to the message's own
    // Content-Type instead.
    struct Field {
        const char* name;
        std::function<void(TKvText&, TKvAttachment&, const std::string&)> set;
    } fields[] = {
        {"text type", [](TKvText& t, TKvAttachment&, const std::string& v) { t.SetContentType("text/plain" + v); }},
        {"text charset", [](TKvText& t, TKvAttachment&, const std::string& v) { t.SetCharSet("koi8-r" + v); }},
        {"text id", [](TKvText& t, TKvAttachment&, const std::string& v) { t.SetContentID("<id@x>" + v); }},
        {"text extra", [](TKvText& t, TKvAttachment&, const std::string& v) { t.ExtraHeaders().Add("X-A: 1" + v); }},
        {"file type",
         [](TKvText&, TKvAttachment& a, const std::string& v) { a.SetContentType("application/pdf" + v); }},
        {"file charset", [](TKvText&, TKvAttachment& a, const std::string& v) { a.SetCharSet("utf-8" + v); }},
        {"file id", [](TKvText&, TKvAttachment& a, const std::string& v) { a.SetContentID("<f@x>" + v); }},
        {"file disposition", [](TKvText&, TKvAttachment& a, const std::string& v) { a.SetDisposition("inline" + v); }},
        {"file name", [](TKvText&, TKvAttachment& a, const std::string& v) { a.SetFileName("a.pdf" + v); }},
        {"file extra", [](TKvText&, TKvAttachment& a, const std::string& v) { a.ExtraHeaders().Add("X-B: 2" + v); }},
        {"message type", [](TKvText&, TKvAttachment&, const std::string&) {}},
    };
    for (const Field& field : fields) {
        for (const std::string& value : evil) {
            M().ResetMessage();
            M().SetContentType(std::string(field.name) == "message type" ? "multipart/mixed" + value
                                                                         : "multipart/mixed");
            TKvText* text = TKvText::Create(M().MessageParts());
            text->Body().Add("t");
            // Made after the text, so the file is part 1 and its section follows the text's.
            TKvAttachment* file = TKvAttachmentFile::Create(M().MessageParts(), MakeFile("a.bin", "data"));
            field.set(*text, *file, value);
            const Written w = Write();
            // Every header block: from the start, and after each boundary line, up to its empty line.
            std::istringstream in(w.all);
            std::string line;
            bool inBlock = true;
            while (std::getline(in, line)) {
                // Every line must end in CR before the LF, so no bare LF reaches the wire, not
                // even in data lines.
                ASSERT_FALSE(line.empty()) << "a bare LF on the wire";
                ASSERT_EQ(line.back(), '\r') << "a bare LF on the wire: " << line;
                line.pop_back();
                SCOPED_TRACE(std::string(field.name) + ": " + line);
                // After the closing CR is removed, no CR may remain inside a line.
                EXPECT_EQ(line.find('\r'), std::string::npos);
                if (line.rfind("--" + kBoundary, 0) == 0) {
                    // An opening delimiter starts a new header block. The closing delimiter ("--"
                    // plus the boundary plus "--") does not, and the lines after it are not
                    // checked as headers.
                    inBlock = line.size() == kBoundary.size() + 2;
                    continue;
                }
                if (!inBlock)
                    continue;
                // The empty line ends the block, and the data lines that follow are checked only
                // for their line ends.
                if (line.empty()) {
                    inBlock = false;
                    continue;
                }
                EXPECT_FALSE(kv::StartsText("Bcc", line));
                // A header line must either be a continuation (starting with a space or a tab) or
                // carry a colon. A value that broke onto a line of its own would usually fail this
                // check.
                EXPECT_TRUE(line[0] == ' ' || line[0] == '\t' || line.find(':') != std::string::npos);
            }
        }
    }
}
