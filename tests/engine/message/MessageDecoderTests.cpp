// The part decoders: header lines as name=value, file names from headers made safe, the kind of a
// part, the uuencode begin line and data lines, and the MIME body loop (boundaries, the "." line,
// dot-stuffing, binary lines, Base64 remainders, nested multiparts) over a stream IO handler.
#include "KvIOHandler.h"
#include "KvSysUtils.h"
#include "coders/KvCoderBinHex4.h"
#include "headers/KvMIMEParameters.h"
#include "message/KvMessage.h"
#include "message/KvMessageDecoder.h"
#include "message/KvMessageDecoderMIME.h"
#include "message/KvMessageDecoderUUE.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

// A connection over a memory text, and a decoder's Source over it.
struct Wire {
    explicit Wire(const std::string& text)
        : handler(NewComponent<TKvIOHandlerStream>(static_cast<TStream*>(new TStringStream(text))))
    {
    }
    std::unique_ptr<TStream> Source() { return std::make_unique<TKvTCPStream>(handler.get()); }
    std::unique_ptr<TKvIOHandlerStream> handler;
};

// A uuencode part decoder over the lines that follow its begin line.
struct UUEPart {
    explicit UUEPart(const std::string& lines) : wire(lines)
    {
        decoder = TKvMessageDecoderInfoUUE().RecognizeStart(nullptr, "begin 644 f");
        decoder->SetSource(wire.Source());
    }
    std::unique_ptr<TKvMessageDecoder> DecodeBody() { return decoder->DecodeBody(out, end); }
    Wire wire;
    std::unique_ptr<TKvMessageDecoder> decoder;
    TStringStream out;
    bool end = true;
};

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
    auto d = MessageDecoderList().FindDecoder(message.get(), "begin 644 a.txt");
    EXPECT_NE(dynamic_cast<TKvMessageDecoderUUE*>(d.get()), nullptr);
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
    EXPECT_EQ(MessageDecoderList().FindDecoder(message.get(), "QUJD"), nullptr);
}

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
        {"text/plain", "inline; filename=\"a b.txt\"", dpkAttachment, "a b.txt"},
        {"text/plain", "attachment; filename=\"C:\\Users\\x\\report.pdf\"", dpkAttachment, "report.pdf"},
        {"text/plain", "attachment; filename=../../etc/passwd", dpkAttachment, "passwd"},
        {"text/plain", "attachment; filename=\"..\"", dpkAttachment, ""},
        {"text/plain", "attachment; filename=\"dir/.\"", dpkAttachment, ""},
        {"application/x; name=\"q.bin\"; x=1", "", dpkAttachment, "q.bin"},
        {"application/x; name=plain.bin; x=1", "", dpkAttachment, "plain.bin"},
        {"application/x; name=\"a;b=c.bin\"", "", dpkAttachment, "a;b=c.bin"},
        // A list that no parameter reading makes sense of is still searched for the name.
        {"application/x name=loose.bin", "", dpkAttachment, "loose.bin"},
        {"text/plain", "attachment; filename=\"=?windows-1251?B?z+jx/OzuLnR4dA==?=\"", dpkAttachment, Cp("Письмо.txt")},
        {"text/plain", std::string("attachment; filename=\"a\x01\xE9?*.t\"", 30), dpkAttachment, "a\xE9.t"},
        {"text/plain", "attachment; filename=\"a<b>c|d:e\tf.txt\"", dpkAttachment, "abcdef.txt"},
        // \" and \\ inside quotes; the double quote itself is taken out of a file name.
        {"text/plain", "attachment; filename=\"say \\\"hi\\\".txt\"", dpkAttachment, "say hi.txt"},
        // Extended values: charset, language, percent-encoding.
        {"application/pdf",
         "attachment; filename*=windows-1251''%CF%F0%E0%E9%F1-%EB%E8%F1%F2%20%E4%E5%EA%E0%E1%F0%FC.pdf", dpkAttachment,
         Cp("Прайс-лист декабрь.pdf")},
        {"text/plain", "attachment; filename*=UTF-8''%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82.txt", dpkAttachment,
         Cp("Привет.txt")},
        // In a file name a letter the program's code page lacks stands as "_" ("?" is no file name
        // character).
        {"text/plain", "attachment; filename*=utf-8''%E6%97%A5%D0%AF.txt", dpkAttachment, Cp("_Я.txt")},
        {"text/plain", "attachment; filename*=us-ascii'en'a%20b%2.txt", dpkAttachment, "a b%2.txt"},
        {"text/plain", "attachment; filename*=\"utf-8''%D0%90.txt\"", dpkAttachment, Cp("А.txt")},
        // Continuations: quoted, percent-encoded, mixed, out of order, with a gap.
        {"text/plain", "attachment; filename*0=\"long \"; filename*1=\"name.txt\"", dpkAttachment, "long name.txt"},
        {"text/plain", "attachment; filename*0*=utf-8''%D0%90; filename*1*=%D0%91; filename*2=.txt", dpkAttachment,
         Cp("АБ.txt")},
        {"text/plain", "attachment; filename*1=b.txt; filename*0=a", dpkAttachment, "ab.txt"},
        {"text/plain", "attachment; filename*0=a; filename*2=c", dpkAttachment, "a"},
        {"application/x; name*=windows-1251''%C0.bin", "", dpkAttachment, Cp("А.bin")},
        {"application/x; name*0*=windows-1251''%C0; name*1*=%C1.bin", "", dpkAttachment, Cp("АБ.bin")},
        // The extended form wins over the plain one; the disposition's file name over the type's name.
        {"text/plain", "attachment; filename=\"plain.txt\"; filename*=utf-8''%D0%90.txt", dpkAttachment, Cp("А.txt")},
        {"application/x; name=\"type.bin\"", "attachment; filename*=us-ascii''disp.bin", dpkAttachment, "disp.bin"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.contentType + " | " + r.disposition);
        auto d = MakeMessageDecoderMIME(nullptr);
        d->PartKindOfHeaders(r.contentType, r.disposition);
        EXPECT_EQ(d->DecodedKind(), r.kind);
        EXPECT_EQ(d->SuggestedFileName(), r.name);
    }
}

TEST(MessageDecoderMIME, SanitizeFileNameKeepsLettersAndBlanks)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {Cp("Привет мир.txt"), Cp("Привет мир.txt")},
        {" both ends ", " both ends "},
        {"it's (1) & [2] {3} #4 $5 %6 +7 =8 @9 ~10 ^11 !12 ,13 ;14 `15.txt",
         "it's (1) & [2] {3} #4 $5 %6 +7 =8 @9 ~10 ^11 !12 ,13 ;14 `15.txt"},
        {"a/b\\c", "c"},
        {"a:b*c?d\"e<f>g|h", "abcdefgh"},
        {std::string("a\0b\x7F"
                     "c\x1F"
                     "d",
                     7),
         "abcd"},
        {".", ""},
        {"..", ""},
        {"...", "..."},
        {"x/..", ""},
        {":.", ""},
        {"", ""},
    };
    for (const auto& [in, want] : rows)
        EXPECT_EQ(TKvMessageDecoderMIME::SanitizeFileName(in), want) << in;
}

TEST(MIMEParameters, BoundaryInAnyForm)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"multipart/mixed; boundary=\"A b\"", "A b"},
        {"multipart/mixed; boundary=abc; x=1", "abc"},
        {"multipart/mixed; BOUNDARY=abc def", "abc"},
        {"multipart/mixed;\tboundary*=us-ascii''a%3Db", "a=b"},
        {"multipart/mixed; boundary*0=\"ab\"; boundary*1=cd", "abcd"},
        {"multipart/mixed; charset=x; boundary=\"q\\\"q\"", "q\"q"},
        {"multipart/mixed boundary=zz", "zz"},
        {"multipart/mixed", ""},
    };
    for (const auto& [ct, want] : rows)
        EXPECT_EQ(ReceivedBoundaryOfContentType(ct), want) << ct;
}

TEST(MIMEParameters, FindsTheFirstOfEachFormAndSaysWhichForm)
{
    TKvMIMEParameter p = FindMIMEParameter(" a=1; b=\"two\"; a=3", "A");
    EXPECT_TRUE(p.found);
    EXPECT_FALSE(p.extended);
    EXPECT_FALSE(p.quoted);
    EXPECT_EQ(p.value, "1");
    p = FindMIMEParameter(" a=1; b=\"two\"", "b");
    EXPECT_TRUE(p.quoted);
    EXPECT_EQ(p.value, "two");
    p = FindMIMEParameter("ab=1; a*=x", "a");
    EXPECT_TRUE(p.extended);
    EXPECT_EQ(p.value, "x");
    p = FindMIMEParameter("x*=utf-8''%E6%97%A5%D0%AF", "x");
    EXPECT_EQ(p.value, Cp("?Я"));
    p = FindMIMEParameter("novalue; other=1", "novalue");
    EXPECT_FALSE(p.found);
    EXPECT_EQ(MIMEParameterList("text/plain; a=1"), " a=1");
    EXPECT_EQ(MIMEParameterList("text/plain"), "");
}

TEST(MessageDecoderMIME, HeaderBlockWithContinuationsAndNesting)
{
    auto message = NewComponent<TKvMessage>();
    message->MIMEBoundary().PushBoundary("outer", -1);
    TKvText::Create(message->MessageParts());
    Wire wire(" lone: continuation\r\nX-A : one\r\n\ttwo\r\n  three\r\nContent-Type: multipart/related\r\n\r\n");
    auto d = MakeMessageDecoderMIME(message.get());
    d->SetSource(wire.Source());
    d->DecodeHeader();
    const TStringList& h = d->PartHeaders();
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
    EXPECT_EQ(d->DecodedKind(), dpkUnknown);
}

struct BodyCase {
    const char* name;
    std::string headers; // header lines of the part, CR LF each
    std::string body;    // what follows the header block on the wire
    std::string decoded;
    bool messageEnd;
    bool next;
    int depthAfter; // boundary stack depth after the body (starts at 1, "abc")
};

class MessageDecoderBody : public ::testing::TestWithParam<BodyCase> {};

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

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageDecoderBody,
    ::testing::Values(
        BodyCase{"NextPartAnyCase", "Content-Type: text/plain\r\n", "one\r\n--ABC\r\n", "one", false, true, 1},
        BodyCase{"CloseAnyCase", "", "one\r\n--Abc--\r\n", "one", false, false, 0},
        // Transport padding after either form.
        BodyCase{"PaddedDelimiter", "", "one\r\n--abc \t \r\n", "one", false, true, 1},
        BodyCase{"PaddedClose", "", "one\r\n--abc--\t \r\n", "one", false, false, 0},
        BodyCase{"LongerOrTrailingTextIsNoBoundary", "", "--abcd\r\n--abc x\r\n--abc--x\r\n.\r\n",
                 "--abcd\r\n--abc x\r\n--abc--x", true, false, 1},
        BodyCase{"DotStuffing", "", "..\r\n.x\r\n...y\r\n.\r\n", ".\r\nx\r\n..y", true, false, 1},
        // The line break before a boundary line is the boundary's: copied data comes back exactly.
        BodyCase{"SevenBitExact", "Content-Transfer-Encoding: 7bit\r\n", "line1\r\nline2\r\n--abc--\r\n",
                 "line1\r\nline2", false, false, 0},
        BodyCase{"EightBitExact", "Content-Transfer-Encoding: 8bit\r\n", "\xC0\xC1\r\n\r\n--abc\r\n", "\xC0\xC1\r\n",
                 false, true, 1},
        BodyCase{"NoEncodingExact", "Content-Type: application/x\r\n", "line1\r\nline2\r\n--abc\r\n", "line1\r\nline2",
                 false, true, 1},
        BodyCase{"EmptyPart", "", "--abc\r\n", "", false, true, 1},
        BodyCase{"EmbeddedMessageExact", "Content-Type: message/rfc822\r\n", "Subject: x\r\n\r\nbody\r\n--abc--\r\n",
                 "Subject: x\r\n\r\nbody", false, false, 0},
        BodyCase{"BinaryKeepsBareLineFeeds", "Content-Transfer-Encoding: binary\r\n", "a\nb\r\n..c\r\n--abc--\r\n",
                 "a\nb\r\n.c", false, false, 0},
        BodyCase{"QuotedPrintable", "Content-Transfer-Encoding: quoted-printable\r\n",
                 "Caf=E9 =\r\n..dot\r\n--abc--\r\n", "Caf\xE9 .dot", false, false, 0},
        BodyCase{"QuotedPrintableSoftBreakAtTheEnd", "Content-Transfer-Encoding: quoted-printable\r\n",
                 "abc=\r\n--abc--\r\n", "abc", false, false, 0},
        BodyCase{"QuotedPrintableLineBreakAtTheEnd", "Content-Transfer-Encoding: quoted-printable\r\n",
                 "abc\r\n\r\n--abc--\r\n", "abc\r\n", false, false, 0},
        BodyCase{"Base64SkipsEmptyAndDecodesRemainder", "Content-Transfer-Encoding: BASE64\r\n",
                 "QUJD\r\n\r\nREVGRw\r\n--abc\r\n", "ABCDEFG", false, true, 1},
        BodyCase{"UnknownEncodingCopied", "Content-Transfer-Encoding: x-gzip\r\n", "QUJD\r\n--abc--\r\n", "QUJD", false,
                 false, 0},
        BodyCase{"NestedMultipartTakesItsOwnBoundary", "Content-Type: multipart/alternative; boundary=\"in\"\r\n",
                 "pre\r\n--in\r\n", "pre", false, true, 2},
        BodyCase{"NestedBoundaryInAnExtendedParameter",
                 "Content-Type: multipart/alternative; boundary*=us-ascii''in%2D1\r\n", "pre\r\n--in-1\r\n", "pre",
                 false, true, 2},
        // A boundary line of an enclosing multipart ends the nested ones, closed or not.
        BodyCase{"EnclosingDelimiterEndsTheNestedMultipart", "Content-Type: multipart/alternative; boundary=\"in\"\r\n",
                 "pre\r\n--abc\r\n", "pre", false, true, 1},
        BodyCase{"EnclosingCloseEndsBoth", "Content-Type: multipart/alternative; boundary=\"in\"\r\n",
                 "pre\r\n--ABC--  \r\n", "pre", false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageDecoderMIME, PartsWithoutContentTypeTakeTheDefaults)
{
    struct Row {
        const char* name;
        std::string enclosing; // the message's type, whose boundary "b" encloses the part
        std::string headers;
        TKvDecodedPartKind kind;
        std::string defaultType;
        std::string partType;
    };
    const std::vector<Row> rows = {
        {"NoHeaderLines", "multipart/mixed", "", dpkText, "text/plain; charset=us-ascii",
         "text/plain; charset=us-ascii"},
        {"OnlyOtherHeaders", "multipart/mixed", "X-A: 1\r\n", dpkText, "text/plain; charset=us-ascii",
         "text/plain; charset=us-ascii"},
        {"InADigest", "multipart/digest", "", dpkAttachment, "message/rfc822", "message/rfc822"},
        {"InADigestNamed", "multipart/digest", "Content-Type: text/plain\r\n", dpkText, "", "text/plain"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto message = NewComponent<TKvMessage>();
        message->SetContentType(r.enclosing);
        message->MIMEBoundary().PushBoundary("b", -1);
        Wire wire(r.headers + "\r\n");
        auto d = MakeMessageDecoderMIME(message.get());
        d->SetSource(wire.Source());
        d->DecodeHeader();
        EXPECT_EQ(d->DecodedKind(), r.kind);
        EXPECT_EQ(d->DefaultContentType(), r.defaultType);
        EXPECT_EQ(d->PartContentType(), r.partType);
        EXPECT_EQ(d->SuggestedFileName(), "");
    }
}

TEST(MessageDecoderMIME, OneTransferRuleWithOrWithoutBoundary)
{
    // Without a boundary (a message's own body) every line keeps its line break; binary lines end
    // only at CR LF either way, so a bare LF stays data.
    struct Row {
        std::string transfer;
        std::string wire;
        std::string decoded;
    };
    const std::vector<Row> rows = {
        {"binary", "a\nb\r\n..c\r\n.\r\n", "a\nb\r\n.c\r\n"},
        {"7bit", "a\r\n..c\r\n.\r\n", "a\r\n.c\r\n"},
        {"quoted-printable", "a=\r\nb\r\n.\r\n", "ab\r\n"},
        {"base64", "QUJD\r\n\r\nRA==\r\n.\r\n", "ABCD"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.transfer);
        Wire wire(r.wire);
        auto d = MakeMessageDecoderMIME(nullptr);
        d->PartHeaders().Add("Content-Transfer-Encoding=" + r.transfer);
        d->SetSource(wire.Source());
        TStringStream out;
        bool end = false;
        EXPECT_EQ(d->DecodeBody(out, end), nullptr);
        EXPECT_TRUE(end);
        EXPECT_EQ(out.DataString(), r.decoded);
    }
}

TEST(MessageDecoderMIME, SingleBodyWithoutBoundary)
{
    auto message = NewComponent<TKvMessage>();
    message->SetContentType("text/plain");
    message->SetContentTransferEncoding("base64");
    Wire wire("REVG\r\n\r\nSEk=\r\n.\r\n");
    auto d = MakeMessageDecoderMIME(message.get(), "QUJD");
    d->SetSource(wire.Source());
    d->DecodeHeader();
    EXPECT_EQ(d->DecodedKind(), dpkText);
    TStringStream out;
    bool end = false;
    EXPECT_EQ(d->DecodeBody(out, end), nullptr);
    EXPECT_TRUE(end);
    // The pending line is decoded first; the empty line is skipped.
    EXPECT_EQ(out.DataString(), "ABCDEFHI");
}

TEST(MessageDecoderMIME, ABinHexPartThatFailsNamesThePlaceInThePart)
{
    // The part's BinHex lines go to the decoder as they came, each with its CR LF: "(c)", then
    // ":!!!!", then "!!!!:" whose colon, at 16, ends data too short for its header.
    struct Row {
        std::string body;
        bool missingColon;
        int64_t offset;
    };
    const Row rows[] = {
        {"(c)\r\n:!!!!\r\n!!!!:\r\n--abc--\r\n", false, 16},
        {"(c)\r\n:!!!!\r\n!\x80!!:\r\n--abc--\r\n", false, 13},
        {"(c)\r\n:abc\r\n--abc--\r\n", true, 11},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.offset);
        auto message = NewComponent<TKvMessage>();
        message->MIMEBoundary().PushBoundary("abc", -1);
        Wire wire("Content-Type: application/mac-binhex40\r\n\r\n" + r.body);
        auto d = MakeMessageDecoderMIME(message.get());
        d->SetSource(wire.Source());
        d->DecodeHeader();
        TStringStream out;
        bool end = false;
        try {
            d->DecodeBody(out, end);
            ADD_FAILURE() << "no error";
        } catch (const EKvMissingColon& e) {
            EXPECT_TRUE(r.missingColon);
            EXPECT_EQ(e.Coder(), "TKvDecoderBinHex4");
            EXPECT_EQ(e.Offset(), r.offset);
        } catch (const EKvCoderRangeError& e) {
            EXPECT_FALSE(r.missingColon);
            EXPECT_EQ(e.Coder(), "TKvDecoderBinHex4");
            EXPECT_EQ(e.Offset(), r.offset);
        }
        EXPECT_EQ(out.DataString(), "");
    }
}

TEST(MessageDecoderMIME, OverLongLineFailsInsteadOfGrowing)
{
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
    const std::vector<Row> rows = {
        {"begin 644 notes.txt", true, "notes.txt"},
        {"BEGIN 644 x.txt", true, "x.txt"},
        {"begin  44 x", true, "x"},
        {"begin 0644 notes.txt", false, ""},
        {"begin 000 notes.txt", false, ""},
        {"begin 644", false, ""},
        {"begin 6a4 x", false, ""},
        {"begin-644 x", false, ""},
        // A received name is made fit like any other; "." and ".." are no name.
        {"begin 644 ../x:y", true, "xy"},
        {"begin 644 ..", true, ""},
    };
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
    const std::vector<Row> rows = {
        {"Uuencode", "#86)C\r\n`\r\n end \r\nrest\r\n", "UUE", "abc"},
        {"StuffedLengthDot", "..86)C86)C86)C86)C86)C\r\nend\r\n", "UUE", "abcabcabcabcab"},
        {"Xxencode", "hS5VZPaBjN4JY64FVR42u65FcNG-aOL7nR0-gOKtZ64Zn642UNbJgP0-jPaIU\r\n+\r\nEND\r\n", "XXE",
         "xxencoded data: the first line is a full one "},
        {"EmptyFirstLine", "\r\n#86)C\r\nend\r\n", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        UUEPart part(r.lines);
        EXPECT_EQ(part.DecodeBody(), nullptr);
        EXPECT_FALSE(part.end);
        EXPECT_EQ(static_cast<TKvMessageDecoderUUE&>(*part.decoder).SchemeName(), r.scheme);
        EXPECT_EQ(part.out.DataString(), r.decoded);
    }
}

TEST(MessageDecoderUUE, UnknownFormFails)
{
    UUEPart part("abcd\r\nend\r\n");
    try {
        part.DecodeBody();
        FAIL() << "no error";
    } catch (const EKvCoderError& e) {
        EXPECT_STREQ(e.what(), "Unrecognized UUE encoding scheme.");
        EXPECT_EQ(e.Coder(), "TKvMessageDecoderUUE");
        EXPECT_EQ(e.Offset(), 0);
    }
    EXPECT_EQ(part.out.DataString(), "");
}

TEST(MessageDecoderUUE, AFailingLineNamesItsPlaceInThePart)
{
    // The place counts the part's lines after "begin", each with its CR LF, skipped ones too.
    const std::string bad = "\x80";
    const std::pair<std::string, int64_t> rows[] = {
        {"#86)C\r\n#8" + bad + "6)\r\nend\r\n", 9},
        {"#86)C\r\n`\r\n\r\n" + bad + "86)C\r\nend\r\n", 12},
        {"#86)C\r\n#86)C86)C\r\nend\r\n", 12},
    };
    for (const auto& [lines, offset] : rows) {
        SCOPED_TRACE(offset);
        UUEPart part(lines);
        try {
            part.DecodeBody();
            ADD_FAILURE() << "no error";
        } catch (const EKvCoderRangeError& e) {
            EXPECT_EQ(e.Coder(), "TKvDecoderUUE");
            EXPECT_EQ(e.Offset(), offset);
        }
    }
}

TEST(MessageDecoderUUE, SourceEndingBeforeEndFails)
{
    UUEPart part("#86)C\r\n");
    EXPECT_THROW(part.DecodeBody(), EKvConnClosedGracefully);
}

TEST(MessageDecoderSource, MemoryStreamLines)
{
    // Any stream other than a connection: CR, LF and CR LF end lines, its end is the source's end.
    auto d = MakeMessageDecoderMIME(nullptr);
    d->SetSource(std::make_unique<TStringStream>("a\rb\nc\r\nd"));
    EXPECT_EQ(d->ReadSourceLine("\n"), "a");
    EXPECT_EQ(d->ReadSourceLine("\n"), "b");
    EXPECT_EQ(d->ReadSourceLine("\n"), "c");
    EXPECT_EQ(d->ReadSourceLine("\n"), "d");
    EXPECT_THROW(d->ReadSourceLine("\n"), EKvConnClosedGracefully);
    EXPECT_TRUE(d->OwnsSource());
}

} // namespace
