// The part decoders: header lines as name=value, file names from headers made safe, the kind of a
// part, the uuencode begin line and data lines, and the MIME body loop (boundaries, the "." line,
// dot-stuffing, binary lines, Base64 remainders, nested multiparts) over a stream IO handler.
#include "KvIOHandler.h"
#include "KvMessage.h"
#include "KvMessageDecoder.h"
#include "KvMessageDecoderMIME.h"
#include "KvMessageDecoderUUE.h"
#include "KvSysUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Test literals are UTF-8 source text, while the engine holds and returns windows-1251 bytes, so
// each Cyrillic literal passes through kv::Utf8ToCp1251 before it is compared.
std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

// A connection over a memory text, and a decoder's Source over it.
struct Wire {
    // The memory text is wrapped in a string stream and handed to a stream IO handler, so the
    // decoders read it as if it came off a connection.
    explicit Wire(const std::string& text)
        : handler(NewComponent<TKvIOHandlerStream>(static_cast<TStream*>(new TStringStream(text))))
    {
    }
    // Each call returns a new TKvTCPStream over the same handler, which SetSource then takes as a
    // unique_ptr.
    std::unique_ptr<TStream> Source() { return std::make_unique<TKvTCPStream>(handler.get()); }
    // The streams from Source() hold only handler.get(), so this handler has to outlive every
    // decoder that was given one of them.
    std::unique_ptr<TKvIOHandlerStream> handler;
};

// The registry asks its entries in order, and the first one that recognizes the line wins.
TEST(MessageDecoderRegistry, UuencodeIsAskedBeforeMime)
{
    auto message = NewComponent<TKvMessage>();
    const TStringList& names = MessageDecoderList().Entries();
    ASSERT_EQ(names.Count(), 2);
    EXPECT_EQ(names[0], "UUE");
    EXPECT_EQ(names[1], "MIME");
    // Inside a multipart a begin line still starts a uuencode part.
    message->MIMEBoundary().PushBoundary("b", -1);
    message->SetContentTransferEncoding("base64");
    // The begin line goes to uuencode because UUE is asked first, even though the MIME state would
    // also take lines here.
    auto d = MessageDecoderList().FindDecoder(message.get(), "begin 644 a.txt");
    EXPECT_NE(dynamic_cast<TKvMessageDecoderUUE*>(d.get()), nullptr);
    // The upper-case "--B" still matches boundary "b". The boundary line is consumed rather than
    // kept, so PendingLine stays empty.
    d = MessageDecoderList().FindDecoder(message.get(), "--B");
    auto* mime = dynamic_cast<TKvMessageDecoderMIME*>(d.get());
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(mime->PendingLine(), "");
    EXPECT_EQ(mime->CurrentBoundary(), "b");
    // With an encoded message body any other line is that body's first line.
    d = MessageDecoderList().FindDecoder(message.get(), "QUJD");
    mime = dynamic_cast<TKvMessageDecoderMIME*>(d.get());
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(mime->PendingLine(), "QUJD");
    EXPECT_TRUE(mime->IsMessageBody());
    message->SetContentTransferEncoding("7bit");
    // Under 7bit no decoder claims an ordinary line, so nullptr comes back and the line stays with
    // the caller.
    EXPECT_EQ(MessageDecoderList().FindDecoder(message.get(), "QUJD"), nullptr);
}

// Blanks around the colon are dropped but a tab after it is kept. Only the first colon splits the
// line, and a line without a colon comes back unchanged.
TEST(MessageDecoderMIME, HeaderToNameValue)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Content-Type: text/plain", "Content-Type=text/plain"},
        {"X-A : b", "X-A=b"},
        {"X-A:\tb", "X-A=\tb"},
        {"X-A:b: c", "X-A=b: c"},
        {"no colon here", "no colon here"},
    };
    for (const auto& [line, want] : rows)
        EXPECT_EQ(TKvMessageDecoderMIME::HeaderToNameValue(line), want) << line;
}

// The kind and the file name come from the Content-Type and Content-Disposition strings alone.
TEST(MessageDecoderMIME, PartKindAndFileName)
{
    struct Row {
        std::string contentType, disposition;
        TKvDecodedPartKind kind;
        std::string name;
    };
    const std::vector<Row> rows = {
        {"text/plain", "", dpkText, ""},
        {"multipart/mixed; boundary=x", "", dpkText, ""},
        {"image/png", "", dpkAttachment, ""},
        {"text/plain; name=notes.txt", "", dpkAttachment, "notes.txt"},
        {"text/plain", "ATTACHMENT", dpkAttachment, ""},
        {"text/plain", "inline; filename=\"a b.txt\"", dpkAttachment, "a_b.txt"},
        {"text/plain", "attachment; filename=\"C:\\Users\\x\\report.pdf\"", dpkAttachment, "report.pdf"},
        {"text/plain", "attachment; filename=../../etc/passwd", dpkAttachment, "passwd"},
        {"text/plain", "attachment; filename=\"..\"", dpkAttachment, ".."},
        {"application/x; name=\"q.bin\"; x=1", "", dpkAttachment, "q.bin"},
        {"application/x; name=plain.bin; x=1", "", dpkAttachment, "plain.bin"},
        {"text/plain", "attachment; filename=\"=?windows-1251?B?z+jx/OzuLnR4dA==?=\"", dpkAttachment, "______.txt"},
        {"text/plain", std::string("attachment; filename=\"a\x01\xE9?*.t\"", 30), dpkAttachment, "a____.t"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.contentType + " | " + r.disposition);
        // Each row gets a fresh decoder with no message, so nothing carries over from the previous
        // row.
        auto d = MakeMessageDecoderMIME(nullptr);
        d->PartKindOfHeaders(r.contentType, r.disposition);
        EXPECT_EQ(d->DecodedKind(), r.kind);
        EXPECT_EQ(d->SuggestedFileName(), r.name);
    }
    // The six Cyrillic letters are one byte each in windows-1251, and each byte turns into one
    // underscore, giving six.
    EXPECT_EQ(TKvMessageDecoderMIME::SanitizeFileName(Cp("Привет")), "______");
}

TEST(MessageDecoderMIME, HeaderBlockWithContinuationsAndNesting)
{
    auto message = NewComponent<TKvMessage>();
    message->MIMEBoundary().PushBoundary("outer", -1);
    // Adding one text part first means the next part's index is 1, which TopParentPart checks
    // below.
    TKvText::Create(message->MessageParts());
    // The first line starts with a blank but has no header before it to continue. The tab-led and
    // blank-led lines fold into X-A, giving "one two  three".
    Wire wire(" lone: continuation\r\nX-A : one\r\n\ttwo\r\n  three\r\nContent-Type: multipart/related\r\n\r\n");
    auto d = MakeMessageDecoderMIME(message.get());
    d->SetSource(wire.Source());
    d->DecodeHeader();
    const TStringList& h = d->PartHeaders();
    // There are three headers: the lone continuation, X-A and Content-Type. The blank line ends
    // the block and is not stored.
    ASSERT_EQ(h.Count(), 3);
    EXPECT_EQ(h[0], "lone=continuation");
    EXPECT_EQ(h[1], "X-A=one two  three");
    EXPECT_EQ(d->DecodedKind(), dpkText);
    // No boundary parameter: the enclosing boundary again, with the next part's index.
    EXPECT_EQ(message->MIMEBoundary().Depth(), 2);
    EXPECT_EQ(message->MIMEBoundary().TopBoundary(), "outer");
    EXPECT_EQ(message->MIMEBoundary().TopParentPart(), 1);
}

TEST(MessageDecoderMIME, DotLineInHeadersEndsTheMessage)
{
    Wire wire("Content-Type: text/plain\r\n.\r\n");
    auto d = MakeMessageDecoderMIME(nullptr);
    d->SetSource(wire.Source());
    d->DecodeHeader();
    // The "." line ends the message before the header block is complete, so no kind is ever set.
    EXPECT_EQ(d->DecodedKind(), dpkUnknown);
}

struct BodyCase {
    const char* name;
    std::string headers; // header lines of the part, CR LF each
    std::string body;    // what follows the header block on the wire
    // These are the bytes that DecodeBody writes to the output stream.
    std::string decoded;
    // This is whether the "." line that ends the whole message was reached.
    bool messageEnd;
    // This is whether DecodeBody returned a decoder for a following part.
    bool next;
    int depthAfter; // boundary stack depth after the body (starts at 1, "abc")
};

class MessageDecoderBody : public ::testing::TestWithParam<BodyCase> {};

// The header block, a blank line and then the body go on the wire. DecodeBody runs until a
// boundary, a closing line or ".".
TEST_P(MessageDecoderBody, DecodesUpToTheNextLine)
{
    const BodyCase& c = GetParam();
    auto message = NewComponent<TKvMessage>();
    message->MIMEBoundary().PushBoundary("abc", -1);
    Wire wire(c.headers + "\r\n" + c.body);
    auto d = MakeMessageDecoderMIME(message.get());
    d->SetSource(wire.Source());
    d->DecodeHeader();
    TStringStream out;
    bool end = false;
    auto next = d->DecodeBody(out, end);
    EXPECT_EQ(out.DataString(), c.decoded);
    EXPECT_EQ(end, c.messageEnd);
    EXPECT_EQ(next != nullptr, c.next);
    EXPECT_EQ(message->MIMEBoundary().Depth(), c.depthAfter);
}

// Boundaries match in any case. A closing line pops the stack, and trailing blanks make a boundary
// plain text. One leading dot is removed: ".." gives ".", "...y" gives "..y". In quoted-printable,
// dot-stuffing is undone before a soft break joins lines. Base64 skips empty lines and still
// decodes an unpadded remainder. In binary, bare LFs are kept but the CR LF before the boundary is
// not written. A nested multipart pushes its own boundary, so "--abc" becomes text and depth
// reaches 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageDecoderBody,
    ::testing::Values(
        BodyCase{"NextPartAnyCase", "Content-Type: text/plain\r\n", "one\r\n--ABC\r\n", "one\r\n", false, true, 1},
        BodyCase{"CloseAnyCase", "", "one\r\n--Abc--\r\n", "one\r\n", false, false, 0},
        BodyCase{"BoundaryWithBlanksIsText", "", "--abc \r\n--abc-- \r\n.\r\n", "--abc \r\n--abc-- \r\n", true, false,
                 1},
        BodyCase{"DotStuffing", "", "..\r\n.x\r\n...y\r\n.\r\n", ".\r\nx\r\n..y\r\n", true, false, 1},
        BodyCase{"QuotedPrintable", "Content-Transfer-Encoding: quoted-printable\r\n",
                 "Caf=E9 =\r\n..dot\r\n--abc--\r\n", "Caf\xE9 .dot\r\n", false, false, 0},
        BodyCase{"Base64SkipsEmptyAndDecodesRemainder", "Content-Transfer-Encoding: BASE64\r\n",
                 "QUJD\r\n\r\nREVGRw\r\n--abc\r\n", "ABCDEFG", false, true, 1},
        BodyCase{"BinaryKeepsBareLineFeeds", "Content-Transfer-Encoding: binary\r\n", "a\nb\r\n..c\r\n--abc--\r\n",
                 "a\nb\r\n.c", false, false, 0},
        BodyCase{"UnknownEncodingCopied", "Content-Transfer-Encoding: x-gzip\r\n", "QUJD\r\n--abc--\r\n", "QUJD\r\n",
                 false, false, 0},
        BodyCase{"NestedMultipartTakesItsOwnBoundary", "Content-Type: multipart/alternative; boundary=\"in\"\r\n",
                 "pre\r\n--abc\r\n--in\r\n", "pre\r\n--abc\r\n", false, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageDecoderMIME, SingleBodyWithoutBoundary)
{
    auto message = NewComponent<TKvMessage>();
    message->SetContentType("text/plain");
    message->SetContentTransferEncoding("base64");
    Wire wire("REVG\r\n\r\nSEk=\r\n.\r\n");
    // The second argument is a body line that was already read off the wire, as FindDecoder keeps
    // it.
    auto d = MakeMessageDecoderMIME(message.get(), "QUJD");
    d->SetSource(wire.Source());
    // DecodeHeader reads no line here, since "REVG" still reaches the body. The kind comes from
    // the message's text/plain.
    d->DecodeHeader();
    EXPECT_EQ(d->DecodedKind(), dpkText);
    TStringStream out;
    bool end = false;
    EXPECT_EQ(d->DecodeBody(out, end), nullptr);
    EXPECT_TRUE(end);
    // The pending line is decoded first; the empty line is skipped.
    EXPECT_EQ(out.DataString(), "ABCDEFHI");
}

TEST(MessageDecoderMIME, OverLongLineFailsInsteadOfGrowing)
{
    // The line is ten bytes over KvMaxLineLengthDefault, so the read throws instead of buffering
    // it.
    Wire wire(std::string(KvMaxLineLengthDefault + 10, 'a') + "\r\n");
    auto d = MakeMessageDecoderMIME(nullptr);
    d->SetSource(wire.Source());
    TStringStream out;
    bool end = false;
    EXPECT_THROW(d->DecodeBody(out, end), EKvReadLnMaxLineLengthExceeded);
}

TEST(MessageDecoderMIME, BodyWithoutEndLineEndsWithTheSource)
{
    Wire wire("text\r\n");
    auto d = MakeMessageDecoderMIME(nullptr);
    d->SetSource(wire.Source());
    TStringStream out;
    bool end = false;
    // With no "." line and no boundary, the end of the source throws. The text decoded before that
    // point stays in the output.
    EXPECT_THROW(d->DecodeBody(out, end), EKvConnClosedGracefully);
    EXPECT_EQ(out.DataString(), "text\r\n");
}

TEST(MessageDecoderUUE, RecognizeStart)
{
    struct Row {
        std::string line;
        bool starts;
        std::string name;
    };
    // "begin" may be in any case. The mode is three digits, and a blank may stand for the first
    // one. Four digits, "000", a non-digit, a missing name or a hyphen instead of the blank are
    // all refused.
    const std::vector<Row> rows = {
        {"begin 644 notes.txt", true, "notes.txt"},
        {"BEGIN 644 x.txt", true, "x.txt"},
        {"begin  44 x", true, "x"},
        {"begin 0644 notes.txt", false, ""},
        {"begin 000 notes.txt", false, ""},
        {"begin 644", false, ""},
        {"begin 6a4 x", false, ""},
        {"begin-644 x", false, ""},
    };
    // A single info object serves every row, because RecognizeStart returns a new decoder each
    // time.
    TKvMessageDecoderInfoUUE info;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        auto d = info.RecognizeStart(nullptr, r.line);
        ASSERT_EQ(d != nullptr, r.starts);
        if (d) {
            EXPECT_EQ(d->SuggestedFileName(), r.name);
            EXPECT_EQ(d->DecodedKind(), dpkAttachment);
        }
    }
}

TEST(MessageDecoderUUE, DecodesEitherFormUpToEnd)
{
    struct Row {
        const char* name;
        std::string lines;
        std::string scheme;
        std::string decoded;
    };
    // The first data line chooses the scheme. In uuencode the length character "." stands for 14
    // bytes (0x2E - 0x20), once the stuffed dot is removed, so 14 bytes come out. A line starting
    // "`" carries no data. The end line may have blanks or be upper case, and no line after it is
    // read. With an empty first line no scheme is chosen and nothing is written.
    const std::vector<Row> rows = {
        {"Uuencode", "#86)C\r\n`\r\n end \r\nrest\r\n", "UUE", "abc"},
        {"StuffedLengthDot", "..86)C86)C86)C86)C86)C\r\nend\r\n", "UUE", "abcabcabcabcab"},
        {"Xxencode", "hS5VZPaBjN4JY64FVR42u65FcNG-aOL7nR0-gOKtZ64Zn642UNbJgP0-jPaIU\r\n+\r\nEND\r\n", "XXE",
         "xxencoded data: the first line is a full one "},
        {"EmptyFirstLine", "\r\n#86)C\r\nend\r\n", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Wire wire(r.lines);
        TKvMessageDecoderInfoUUE info;
        auto d = info.RecognizeStart(nullptr, "begin 644 f");
        d->SetSource(wire.Source());
        TStringStream out;
        // The flag starts true so that the test can see DecodeBody reset it when no "." line was
        // met.
        bool end = true;
        EXPECT_EQ(d->DecodeBody(out, end), nullptr);
        EXPECT_FALSE(end);
        EXPECT_EQ(static_cast<TKvMessageDecoderUUE&>(*d).SchemeName(), r.scheme);
        EXPECT_EQ(out.DataString(), r.decoded);
    }
}

TEST(MessageDecoderUUE, UnknownFormFails)
{
    // "abcd" fits neither form, so no scheme is chosen and the decoder throws before writing
    // anything.
    Wire wire("abcd\r\nend\r\n");
    TKvMessageDecoderInfoUUE info;
    auto d = info.RecognizeStart(nullptr, "begin 644 f");
    d->SetSource(wire.Source());
    TStringStream out;
    bool end = false;
    try {
        d->DecodeBody(out, end);
        FAIL() << "no error";
    } catch (const EKvException& e) {
        EXPECT_STREQ(e.what(), "Unrecognized UUE encoding scheme.");
    }
    EXPECT_EQ(out.DataString(), "");
}

TEST(MessageDecoderUUE, SourceEndingBeforeEndFails)
{
    // The source ends before any end line, so the read throws.
    Wire wire("#86)C\r\n");
    TKvMessageDecoderInfoUUE info;
    auto d = info.RecognizeStart(nullptr, "begin 644 f");
    d->SetSource(wire.Source());
    TStringStream out;
    bool end = false;
    EXPECT_THROW(d->DecodeBody(out, end), EKvConnClosedGracefully);
}

TEST(MessageDecoderSource, MemoryStreamLines)
{
    // Any stream other than a connection: CR, LF and CR LF end lines, its end is the source's end.
    auto d = MakeMessageDecoderMIME(nullptr);
    // A plain string stream is not a TKvTCPStream, so the line rules for a memory stream apply.
    d->SetSource(std::make_unique<TStringStream>("a\rb\nc\r\nd"));
    EXPECT_EQ(d->ReadSourceLine("\n"), "a");
    EXPECT_EQ(d->ReadSourceLine("\n"), "b");
    EXPECT_EQ(d->ReadSourceLine("\n"), "c");
    EXPECT_EQ(d->ReadSourceLine("\n"), "d");
    // After "d", which has no terminator, the source is exhausted and the next read throws.
    EXPECT_THROW(d->ReadSourceLine("\n"), EKvConnClosedGracefully);
    // SetSource took a unique_ptr, so the decoder now owns the stream.
    EXPECT_TRUE(d->OwnsSource());
}

} // namespace
