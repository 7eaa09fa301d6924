// Header generation: the header block of a message, its content headers, encodings and dates.
#include "KvSystem.h"
#include "headers/KvGlobalProtocols.h"
#include "headers/KvMIMEBoundaryStrings.h"
#include "message/KvMessage.h"
#include "message/KvText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

std::string Cp(const char* utf8)
{
    return kv::Utf8ToCp1251(utf8);
}

std::vector<std::string> Lines(const TStringList& list)
{
    return list.Lines();
}

// Locale, clock and zone as on the machine of the worked example: Russian user locale,
// 14 December 2026 10:15:30 local time, three hours east of UTC.
class MessageHeaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::sys::PinLocale("ru_RU");
        kv::sys::PinClock(kv::EncodeDate(2026, 12, 14) + kv::EncodeTime(10, 15, 30, 0));
        kv::sys::PinUtcOffset(180);
        // What the application's handler does: the charset is always windows-1251.
        msg->OnInitializeISO = [this](TTransfer&, char&, std::string& charSet) {
            ++isoCalls;
            charSet = "windows-1251";
        };
    }
    void TearDown() override
    {
        kv::sys::PinLocale(std::nullopt);
        kv::sys::PinClock(std::nullopt);
        kv::sys::PinUtcOffset(std::nullopt);
    }

    // The application's usual letter: sender with a name, subject, one recipient without a name,
    // one text part in windows-1251.
    void FillLikeTheMailingRun()
    {
        msg->SetContentType("multipart/mixed");
        msg->SetCharSet("windows-1251");
        msg->SetSubject(Cp("Новости"));
        TKvText* text = TKvText::Create(msg->MessageParts());
        text->SetContentType("text/plain");
        text->SetCharSet("windows-1251");
        text->Body().Add(Cp("Привет"));
        msg->Recipients().Add()->SetAddress("petr@example.org");
        msg->From().SetAddress("ivan@example.ru");
        msg->From().SetName(Cp("Иван Петров"));
    }

    std::unique_ptr<TKvMessage> msg = NewComponent<TKvMessage>();
    int isoCalls = 0;
};

} // namespace

TEST_F(MessageHeaders, WorkedExampleWithAttachment)
{
    FillLikeTheMailingRun();
    TKvAttachmentFile::Create(msg->MessageParts(), "/home/u/report.pdf");
    msg->BuildHeaders();
    const std::string b = BoundaryGenerator().SharedBoundary();
    ASSERT_EQ(b.size(), 34u);
    const std::vector<std::string> expected = {
        "From: =?windows-1251?B?yOLg7SDP5fLw7uI=?= <ivan@example.ru>",
        "Subject: =?windows-1251?B?ze7i7vHy6A==?=",
        "To: petr@example.org",
        "Content-Type: multipart/mixed; charset=\"windows-1251\"; boundary=\"" + b + "\"",
        "MIME-Version: 1.0",
        "Date: Mon, 14 Dec 2026 10:15:30 +0300",
        "Message-ID: " + msg->MessageId(),
    };
    EXPECT_EQ(Lines(msg->LastGeneratedHeaders()), expected);
    EXPECT_EQ(msg->Encoding(), meMIME);
    EXPECT_EQ(msg->AttachmentEncoding(), "MIME");
    EXPECT_FALSE(msg->SinglePart());
    EXPECT_EQ(isoCalls, 1);
}

TEST_F(MessageHeaders, SingleTextPartLeavesContentHeadersToThePart)
{
    FillLikeTheMailingRun();
    msg->BuildHeaders();
    const std::vector<std::string> expected = {
        "From: =?windows-1251?B?yOLg7SDP5fLw7uI=?= <ivan@example.ru>",
        "Subject: =?windows-1251?B?ze7i7vHy6A==?=",
        "To: petr@example.org",
        "MIME-Version: 1.0",
        "Date: Mon, 14 Dec 2026 10:15:30 +0300",
        "Message-ID: " + msg->MessageId(),
    };
    EXPECT_EQ(Lines(msg->LastGeneratedHeaders()), expected);
    EXPECT_TRUE(msg->SinglePart());

    // A body of its own that is not blank makes it a multipart message again.
    msg->Body().Add(" x");
    msg->BuildHeaders();
    EXPECT_FALSE(msg->SinglePart());
    EXPECT_EQ(msg->LastGeneratedHeaders().IndexOfHeader("Content-Type"), 3);
}

TEST_F(MessageHeaders, SenderWithoutNameIsQuotedAndKeepsTheAddressAsName)
{
    msg->From().SetAddress("s@x.ru");
    msg->BuildHeaders();
    EXPECT_EQ(msg->LastGeneratedHeaders()[0], "From: \"s@x.ru\" <s@x.ru>");
    EXPECT_EQ(msg->From().Name(), "s@x.ru");
}

TEST_F(MessageHeaders, PlainMessageWithoutPartsHasNoContentHeaders)
{
    msg->From().SetAddress("s@x.ru");
    msg->Body().Add("hello");
    msg->BuildHeaders();
    EXPECT_EQ(msg->Encoding(), mePlainText);
    EXPECT_EQ(msg->AttachmentEncoding(), "UUE");
    const TKvHeaderList& h = msg->LastGeneratedHeaders();
    EXPECT_EQ(h.IndexOfHeader("MIME-Version"), -1);
    EXPECT_EQ(h.IndexOfHeader("Content-Type"), -1);
    EXPECT_EQ(h.IndexOfHeader("Content-Transfer-Encoding"), -1);
    EXPECT_EQ(h.Count(), 3); // From, Date and Message-ID

    // A plain-text message with set fields gets them, encoding first.
    msg->SetContentType("text/plain");
    msg->SetContentTransferEncoding("8bit");
    msg->BuildHeaders();
    EXPECT_EQ(h[1], "Content-Transfer-Encoding: 8bit");
    EXPECT_EQ(h[2], "Content-Type: text/plain");
}

TEST_F(MessageHeaders, EmptyFieldsGiveNoLinesAndBccIsNeverWritten)
{
    FillLikeTheMailingRun();
    msg->BccList().Add()->SetAddress("hidden@x.ru");
    msg->Headers().Add("Bcc: old@x.ru");
    msg->BuildHeaders();
    const TKvHeaderList& h = msg->LastGeneratedHeaders();
    for (const char* name : {"Bcc", "Cc", "Reply-To", "Sender", "Organization", "References", "Newsgroups",
                             "Disposition-Notification-To", "X-Priority", "In-Reply-To"})
        EXPECT_EQ(h.IndexOfHeader(name), -1) << name;
    for (const std::string& line : h)
        EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
}

TEST_F(MessageHeaders, EveryOptionalHeaderInItsPlace)
{
    FillLikeTheMailingRun();
    TKvAttachmentFile::Create(msg->MessageParts(), "/a");
    msg->CCList().Add()->SetText("Copy <c@x.ru>");
    msg->NewsGroups().Add("comp.a");
    msg->NewsGroups().Add("comp.b");
    msg->Sender().SetText("Sender <snd@x.ru>");
    msg->ReplyTo().Add()->SetAddress("rt@x.ru");
    msg->SetOrganization("Org");
    msg->ReceiptRecipient().SetAddress("dn@x.ru");
    msg->SetReferences("<r1> <r2>");
    msg->SetPriority(mpHigh);
    msg->ExtraHeaders().Add("X-Extra: yes");
    msg->SetInReplyTo("abc");
    msg->BuildHeaders();
    const TKvHeaderList& h = msg->LastGeneratedHeaders();
    std::vector<std::string> names;
    for (int i = 0; i < h.Count(); ++i)
        names.push_back(h.NameAtLine(i));
    const std::vector<std::string> expected = {"FROM",
                                               "SUBJECT",
                                               "TO",
                                               "CC",
                                               "NEWSGROUPS",
                                               "CONTENT-TYPE",
                                               "MIME-VERSION",
                                               "SENDER",
                                               "REPLY-TO",
                                               "ORGANIZATION",
                                               "DISPOSITION-NOTIFICATION-TO",
                                               "REFERENCES",
                                               "DATE",
                                               "X-PRIORITY",
                                               "X-EXTRA",
                                               "IN-REPLY-TO",
                                               "MESSAGE-ID"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(h.HeaderValue("Cc"), "\"Copy\" <c@x.ru>");
    EXPECT_EQ(h.HeaderValue("Newsgroups"), "comp.a,comp.b");
    EXPECT_EQ(h.HeaderValue("Sender"), "Sender <snd@x.ru>");
    EXPECT_EQ(h.HeaderValue("Disposition-Notification-To"), "dn@x.ru");
    EXPECT_EQ(h.HeaderValue("X-Priority"), "2");
    EXPECT_EQ(h.HeaderValue("In-Reply-To"), "<abc>");
}

TEST_F(MessageHeaders, ContentTypeDefaultsByParts)
{
    struct Case {
        int texts;
        int attachments;
        bool related;
        const char* type;
    } cases[] = {
        {2, 0, false, "multipart/alternative"}, {1, 1, false, "multipart/mixed"},
        {0, 2, false, "multipart/mixed"},       {1, 0, false, "text/plain"},
        {1, 1, true, "multipart/mixed"}, // the message's own default comes first
    };
    for (const auto& c : cases) {
        msg->ResetMessage();
        for (int i = 0; i < c.texts; ++i)
            TKvText::Create(msg->MessageParts())->Body().Add("x");
        for (int i = 0; i < c.attachments; ++i)
            TKvAttachmentFile::Create(msg->MessageParts(), "/f");
        if (c.related)
            msg->MessageParts()[0]->SetContentID("<id>");
        msg->Body().Add("own body"); // no single part
        msg->BuildHeaders();
        EXPECT_EQ(msg->ContentType(), c.type) << c.texts << " " << c.attachments;
    }
}

TEST_F(MessageHeaders, TransferEncodingsAreNormalised)
{
    TKvText* t = TKvText::Create(msg->MessageParts());
    TKvAttachmentFile* a = TKvAttachmentFile::Create(msg->MessageParts(), "/a");
    TKvAttachmentFile* b = TKvAttachmentFile::Create(msg->MessageParts(), "/b");
    TKvAttachmentFile* e = TKvAttachmentFile::Create(msg->MessageParts(), "/e");
    t->SetContentTransfer("BASE64");
    a->SetContentTransfer("x-custom");
    b->SetContentTransfer("Quoted-Printable");
    msg->SetContentTransferEncoding("base64");
    msg->BuildHeaders();
    EXPECT_EQ(t->ContentTransfer(), "BASE64");
    EXPECT_EQ(a->ContentTransfer(), "base64");
    EXPECT_EQ(b->ContentTransfer(), "Quoted-Printable");
    EXPECT_EQ(e->ContentTransfer(), "");
    EXPECT_EQ(msg->ContentTransferEncoding(), "");

    msg->SetEncoding(mePlainText);
    a->SetContentTransfer("xxe");
    msg->SetContentTransferEncoding("8bit");
    msg->BuildHeaders();
    EXPECT_EQ(t->ContentTransfer(), "BASE64"); // text parts are written as they stand
    EXPECT_EQ(a->ContentTransfer(), "xxe");
    EXPECT_EQ(b->ContentTransfer(), "UUE");
    EXPECT_EQ(msg->ContentTransferEncoding(), "8bit");
}

TEST_F(MessageHeaders, CharsetGoesOnAContinuationLineWithoutParts)
{
    msg->SetEncoding(meMIME);
    msg->SetCharSet("windows-1251");
    msg->BuildHeaders();
    const TKvHeaderList& h = msg->LastGeneratedHeaders();
    const int i = h.IndexOfHeader("Content-Type");
    ASSERT_GE(i, 0);
    EXPECT_EQ(h[i], "Content-Type: text/plain;");
    EXPECT_EQ(h[i + 1], "\tcharset=\"windows-1251\"");
    EXPECT_EQ(h[i + 2], "MIME-Version: 1.0");
}

TEST_F(MessageHeaders, PriorityNormalRemovesAReceivedLine)
{
    msg->Headers().Add("X-Priority: 1");
    msg->Headers().Add(" (Highest)");
    msg->Headers().Add("X-Other: kept");
    msg->BuildHeaders();
    const TKvHeaderList& h = msg->LastGeneratedHeaders();
    EXPECT_EQ(h.IndexOfHeader("X-Priority"), -1);
    EXPECT_EQ(h[0], "X-Other: kept");
    msg->SetPriority(mpLowest);
    msg->BuildHeaders();
    EXPECT_EQ(h.HeaderValue("X-Priority"), "5");
}

TEST_F(MessageHeaders, ReceivedHeadersKeepTheirPlace)
{
    msg->Headers().Add("Subject: old");
    msg->Headers().Add("X-Other: 1");
    msg->Headers().Add("Message-ID: <m@x>");
    msg->SetSubject("new");
    msg->BuildHeaders();
    const TKvHeaderList& h = msg->LastGeneratedHeaders();
    EXPECT_EQ(h[0], "Subject: new");
    EXPECT_EQ(h[1], "X-Other: 1");
    EXPECT_EQ(h[2], "Message-ID: <m@x>");
    EXPECT_EQ(h.HeaderValue("In-Reply-To"), "<m@x>");
    // A received letter keeps its own id: no second one is added.
    int ids = 0;
    for (int i = 0; i < h.Count(); ++i)
        ids += h.NameAtLine(i) == "MESSAGE-ID";
    EXPECT_EQ(ids, 1);
}

// Every letter carries "Message-ID: <unique@host>": the host from the sender's domain, else the
// computer name; an id the caller set, or one in the extra headers, is kept; a letter written
// again keeps its id (the progress measurement renders it twice more), a new letter gets a new one.
TEST_F(MessageHeaders, MessageIdOnEveryLetter)
{
    FillLikeTheMailingRun();
    msg->BuildHeaders();
    const std::string id = msg->LastGeneratedHeaders().HeaderValue("Message-ID");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id, msg->MessageId());
    EXPECT_EQ(id.front(), '<');
    EXPECT_TRUE(id.ends_with("@example.ru>")) << id;
    EXPECT_EQ(msg->LastGeneratedHeaders().IndexOfHeader("In-Reply-To"), -1) << "a new letter replies to nothing";
    msg->BuildHeaders();
    EXPECT_EQ(msg->LastGeneratedHeaders().HeaderValue("Message-ID"), id);

    auto other = NewComponent<TKvMessage>();
    other->BuildHeaders();
    const std::string local = other->LastGeneratedHeaders().HeaderValue("Message-ID");
    std::string host = GetLocalComputerName();
    std::erase_if(host, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.'; });
    EXPECT_TRUE(local.ends_with("@" + (host.empty() ? std::string("localhost") : host) + ">")) << local;

    // An odd sender domain cannot bring anything but a host name into the id.
    auto odd = NewComponent<TKvMessage>();
    odd->From().SetAddress("a@exa mple.ru>\r\nBcc: x");
    odd->BuildHeaders();
    EXPECT_TRUE(odd->MessageId().ends_with("@example.ruBccx>")) << odd->MessageId();

    auto set = NewComponent<TKvMessage>();
    set->SetMessageId("given@here");
    set->BuildHeaders();
    EXPECT_EQ(set->LastGeneratedHeaders().HeaderValue("Message-ID"), "<given@here>");
    auto extra = NewComponent<TKvMessage>();
    extra->ExtraHeaders().Add("Message-ID: <own@there>");
    extra->BuildHeaders();
    EXPECT_EQ(extra->LastGeneratedHeaders().HeaderValue("Message-ID"), "<own@there>");
    EXPECT_EQ(extra->LastGeneratedHeaders().Count(), 3);
}

TEST_F(MessageHeaders, MessageIdsAreUniqueAcross10000Letters)
{
    std::set<std::string> ids;
    for (int i = 0; i < 10000; ++i) {
        msg->ResetMessage();
        msg->From().SetAddress("s@example.ru");
        msg->BuildHeaders();
        ids.insert(msg->LastGeneratedHeaders().HeaderValue("Message-ID"));
    }
    EXPECT_EQ(ids.size(), 10000u);
}

// A CR or LF in any value of the API never adds a header line: a bare one becomes a blank. Each
// row smuggles "Bcc: spy@evil.example" into one field; the block must hold no such line and no
// empty line, and every line must be a header line or a continuation of one.
TEST_F(MessageHeaders, LineBreaksInValuesNeverAddAHeaderLine)
{
    const std::string evil[] = {"\r\nBcc: spy@evil.example", "\nBcc: spy@evil.example", "\rBcc: spy@evil.example",
                                "\r\n\r\nBcc: spy@evil.example"};
    struct Field {
        const char* name;
        std::function<void(TKvMessage&, const std::string&)> set;
    } fields[] = {
        {"From address", [](TKvMessage& m, const std::string& v) { m.From().SetAddress("a@b.c" + v); }},
        {"From name", [](TKvMessage& m, const std::string& v) { m.From().SetName("Name" + v); }},
        {"To", [](TKvMessage& m, const std::string& v) { m.Recipients().Add()->SetAddress("t@b.c" + v); }},
        {"To name", [](TKvMessage& m, const std::string& v) { m.Recipients().Add()->SetName("N" + v); }},
        {"Cc", [](TKvMessage& m, const std::string& v) { m.CCList().Add()->SetAddress("c@b.c" + v); }},
        {"Reply-To", [](TKvMessage& m, const std::string& v) { m.ReplyTo().Add()->SetAddress("r@b.c" + v); }},
        {"Sender", [](TKvMessage& m, const std::string& v) { m.Sender().SetAddress("s@b.c" + v); }},
        {"Receipt", [](TKvMessage& m, const std::string& v) { m.ReceiptRecipient().SetAddress("d@b.c" + v); }},
        {"Subject", [](TKvMessage& m, const std::string& v) { m.SetSubject("Hi" + v); }},
        {"Organization", [](TKvMessage& m, const std::string& v) { m.SetOrganization("Org" + v); }},
        {"References", [](TKvMessage& m, const std::string& v) { m.SetReferences("<r@b.c>" + v); }},
        {"In-Reply-To", [](TKvMessage& m, const std::string& v) { m.SetInReplyTo("i@b.c" + v); }},
        {"Message-ID", [](TKvMessage& m, const std::string& v) { m.SetMessageId("m@b.c" + v); }},
        {"Content-Type",
         [](TKvMessage& m, const std::string& v) {
             m.SetContentType("multipart/mixed" + v);
             TKvText::Create(m.MessageParts())->Body().Add("t");
             TKvText::Create(m.MessageParts())->Body().Add("u");
         }},
        {"CharSet",
         [](TKvMessage& m, const std::string& v) {
             m.SetCharSet("windows-1251" + v);
             TKvText::Create(m.MessageParts())->Body().Add("t");
             TKvText::Create(m.MessageParts())->Body().Add("u");
         }},
        {"Plain Content-Type", [](TKvMessage& m, const std::string& v) { m.SetContentType("text/plain" + v); }},
        {"Newsgroups", [](TKvMessage& m, const std::string& v) { m.NewsGroups().Add("comp.a" + v); }},
        {"Extra header", [](TKvMessage& m, const std::string& v) { m.ExtraHeaders().Add("X-Extra: 1" + v); }},
        {"Received header", [](TKvMessage& m, const std::string& v) { m.Headers().Add("X-Old: 1" + v); }},
    };
    for (const Field& field : fields) {
        for (const std::string& value : evil) {
            msg->ResetMessage();
            field.set(*msg, value);
            msg->BuildHeaders();
            const TKvHeaderList& h = msg->LastGeneratedHeaders();
            for (int i = 0; i < h.Count(); ++i) {
                const std::string& line = h[i];
                SCOPED_TRACE(std::string(field.name) + ": " + line);
                EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
                ASSERT_FALSE(line.empty());
                EXPECT_FALSE(kv::StartsText("Bcc", line));
                EXPECT_TRUE(line[0] == ' ' || line[0] == '\t' || line.find(':') != std::string::npos);
            }
            EXPECT_EQ(h.IndexOfHeader("Bcc"), -1) << field.name;
        }
    }
}

TEST_F(MessageHeaders, FixedDateAndZoneTexts)
{
    msg->SetDate(kv::EncodeDate(2026, 3, 1) + kv::EncodeTime(9, 5, 7, 0));
    msg->BuildHeaders();
    EXPECT_EQ(msg->LastGeneratedHeaders().HeaderValue("Date"), "Sun, 1 Mar 2026 09:05:07 +0300");

    kv::sys::PinUtcOffset(-300);
    EXPECT_EQ(InternetDateString(kv::EncodeDate(2026, 7, 31) + kv::EncodeTime(23, 59, 59, 0)),
              "Fri, 31 Jul 2026 23:59:59 -0500");

    struct Case {
        int minutes;
        const char* text;
    } cases[] = {{180, "+0300"}, {-300, "-0500"}, {0, "+0000"}, {330, "+0530"}, {-570, "-0930"}, {840, "+1400"}};
    for (const auto& c : cases)
        EXPECT_EQ(ZoneOffsetString(c.minutes / 1440.0), c.text) << c.minutes;
}

TEST_F(MessageHeaders, DefaultEncodingByLanguageBeforeTheHandler)
{
    // The language chooses the letter; the charset is the text's own in every locale.
    struct Case {
        const char* locale;
        TTransfer transfer;
        char letter;
        const char* charSet;
    } cases[] = {
        {"ru_RU", bit8, 'B', "windows-1251"}, {"uk_UA", bit8, 'B', "windows-1251"},
        {"ja_JP", bit8, 'B', "windows-1251"}, {"zh_CN", bit8, 'B', "windows-1251"},
        {"zh_TW", bit8, 'B', "windows-1251"}, {"ko_KR", bit8, 'B', "windows-1251"},
        {"de_DE", bit8, 'Q', "windows-1251"},
    };
    msg->OnInitializeISO = nullptr;
    for (const auto& c : cases) {
        kv::sys::PinLocale(c.locale);
        TTransfer t = bit7;
        char l = '?';
        std::string cs;
        msg->ComputeHeaderEncoding(t, l, cs);
        EXPECT_EQ(t, c.transfer) << c.locale;
        EXPECT_EQ(l, c.letter) << c.locale;
        EXPECT_EQ(cs, c.charSet) << c.locale;
    }
}

TEST_F(MessageHeaders, HandlerChoiceReachesEveryEncodedHeader)
{
    kv::sys::PinLocale("en_US");
    FillLikeTheMailingRun();
    msg->SetOrganization(Cp("Рога и копыта"));
    msg->BuildHeaders();
    const TKvHeaderList& h = msg->LastGeneratedHeaders();
    EXPECT_EQ(h.HeaderValue("Subject"), "=?windows-1251?Q?=CD=EE=E2=EE=F1=F2=E8?=");
    EXPECT_EQ(h.HeaderValue("Organization").rfind("=?windows-1251?Q?", 0), 0u);
    EXPECT_EQ(h[0].rfind("From: =?windows-1251?Q?", 0), 0u);
    EXPECT_EQ(isoCalls, 1);
}

TEST_F(MessageHeaders, BodyBlankness)
{
    EXPECT_TRUE(msg->BodyIsBlank());
    msg->Body().Add(" \t");
    msg->Body().Add("");
    EXPECT_TRUE(msg->BodyIsBlank());
    msg->Body().Add(".");
    EXPECT_FALSE(msg->BodyIsBlank());
}

namespace {

// A reader of our own for Q words: unfolds the header, decodes every "=?cs?Q?...?=" word and drops
// the whitespace between adjacent words, as RFC 2047 says a reader must.
std::string DecodeQHeader(const std::string& folded)
{
    std::string unfolded;
    for (size_t i = 0; i < folded.size(); ++i) {
        if (folded.compare(i, 2, "\r\n") == 0) {
            ++i;
            continue;
        }
        unfolded += folded[i];
    }
    std::string out;
    std::string pendingSpace;
    bool lastWasWord = false;
    size_t i = 0;
    while (i < unfolded.size()) {
        if (unfolded.compare(i, 2, "=?") == 0) {
            const size_t q1 = unfolded.find('?', i + 2);
            const size_t q2 = unfolded.find('?', q1 + 1);
            const size_t end = unfolded.find("?=", q2 + 1);
            if (q1 == std::string::npos || q2 == std::string::npos || end == std::string::npos)
                return "<broken word>";
            const std::string text = unfolded.substr(q2 + 1, end - q2 - 1);
            if (!lastWasWord)
                out += pendingSpace;
            pendingSpace.clear();
            for (size_t k = 0; k < text.size(); ++k) {
                if (text[k] == '_')
                    out += ' ';
                else if (text[k] == '=' && k + 2 < text.size() && std::isxdigit(uint8_t(text[k + 1])) &&
                         std::isxdigit(uint8_t(text[k + 2]))) {
                    out += char(std::stoi(text.substr(k + 1, 2), nullptr, 16));
                    k += 2;
                } else
                    out += text[k];
            }
            lastWasWord = true;
            i = end + 2;
        } else if (unfolded[i] == ' ' || unfolded[i] == '\t') {
            pendingSpace += unfolded[i++];
        } else {
            out += pendingSpace;
            pendingSpace.clear();
            out += unfolded[i++];
            lastWasWord = false;
        }
    }
    return out + pendingSpace;
}

} // namespace

TEST_F(MessageHeaders, LongQSubjectWithCommasFoldsBetweenWholeWords)
{
    kv::sys::PinLocale("en_US");
    const std::string subject = Cp("Здравствуйте, дорогие друзья и коллеги, приглашаем вас на встречу, в пятницу");
    msg->SetSubject(subject);
    msg->BuildHeaders();
    const TKvHeaderList& h = msg->LastGeneratedHeaders();
    const int first = h.IndexOfHeader("Subject");
    ASSERT_GE(first, 0);
    // The header list may break right after the colon when the first word does not fit there.
    std::string folded = h[first].substr(std::string("Subject:").size());
    int lines = 1;
    for (int i = first + 1; i < h.Count() && !h[i].empty() && (h[i][0] == ' ' || h[i][0] == '\t'); ++i, ++lines)
        folded += "\r\n" + h[i];
    EXPECT_GT(lines, 1) << "the subject is long enough to fold";
    for (int i = first; i < first + lines; ++i) {
        const std::string line = kv::Trim(i == first ? h[i].substr(8) : h[i]);
        if (line.empty())
            continue;
        EXPECT_EQ(line.rfind("=?windows-1251?Q?", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 2), "?=") << line;
        EXPECT_LE(h[i].size(), 78u) << h[i];
    }
    EXPECT_EQ(kv::Trim(DecodeQHeader(folded)), subject) << folded;
}

TEST_F(MessageHeaders, RebuildingGivesTheSameBlock)
{
    // The progress bar renders the message twice more during one send: the block must not grow.
    FillLikeTheMailingRun();
    TKvAttachmentFile::Create(msg->MessageParts(), "/home/u/report.pdf");
    msg->From().SetName("");
    msg->SetPriority(mpLow);
    msg->ExtraHeaders().Add("X-Mailer: test");
    msg->BuildHeaders();
    const std::vector<std::string> first = Lines(msg->LastGeneratedHeaders());
    msg->BuildHeaders();
    EXPECT_EQ(Lines(msg->LastGeneratedHeaders()), first);
    EXPECT_EQ(msg->ContentType(), "multipart/mixed");
    EXPECT_EQ(isoCalls, 2);
}
