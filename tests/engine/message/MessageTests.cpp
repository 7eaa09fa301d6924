// The message: its properties, its reset, the boundary stack and the reader helpers.
#include "KvSystem.h"
#include "message/KvMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct ClockPin {
    explicit ClockPin(kv::TDateTime now) { kv::sys::PinClock(now); }
    ~ClockPin() { kv::sys::PinClock(std::nullopt); }
};

} // namespace

TEST(Message, FromReadTwiceIsOneItem)
{
    auto msg = NewComponent<TKvMessage>();
    EXPECT_EQ(msg->FromList().Count(), 0);
    TKvEMailAddressItem& first = msg->From();
    TKvEMailAddressItem& second = msg->From();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(msg->FromList().Count(), 1);
    EXPECT_EQ(first.Address(), "");

    TKvEMailAddressItem item;
    item.SetAddress("s@x.ru");
    item.SetName("S");
    msg->SetFrom(item);
    EXPECT_EQ(msg->FromList().Count(), 1);
    EXPECT_EQ(msg->From().Text(), "S <s@x.ru>");
}

TEST(Message, InitialValues)
{
    auto msg = NewComponent<TKvMessage>();
    EXPECT_EQ(msg->AttachmentEncoding(), "MIME");
    EXPECT_EQ(msg->Encoding(), meDefault);
    EXPECT_EQ(msg->Priority(), mpNormal);
    EXPECT_TRUE(msg->UseNowForDate());
    EXPECT_TRUE(msg->ConvertPreamble());
    EXPECT_FALSE(msg->NoEncode());
    EXPECT_FALSE(msg->NoDecode());
    EXPECT_FALSE(msg->SinglePart());
    EXPECT_EQ(msg->MessageParts().Count(), 0);
    EXPECT_EQ(msg->MIMEBoundary().Depth(), 0);
}

TEST(Message, ResetEmptiesEverythingButWhatItKeeps)
{
    auto msg = NewComponent<TKvMessage>();
    int isoCalls = 0;
    msg->OnInitializeISO = [&](TTransfer&, char&, std::string&) { ++isoCalls; };
    msg->OnCreateAttachment = [](TKvMessage*, const TStringList&, TKvAttachment*&) {};

    msg->From().SetAddress("a@b.c");
    msg->Recipients().Add()->SetAddress("r@b.c");
    msg->CCList().Add()->SetAddress("c@b.c");
    msg->BccList().Add()->SetAddress("bcc@b.c");
    msg->ReplyTo().Add()->SetAddress("rt@b.c");
    msg->NewsGroups().Add("comp.lang");
    msg->Body().Add("body");
    TKvText::Create(msg->MessageParts());
    TKvAttachmentFile::Create(msg->MessageParts(), "/tmp/x");
    msg->Headers().Add("X-Received: 1");
    msg->ExtraHeaders().Add("X-Extra: 1");
    msg->LastGeneratedHeaders().Add("From: a");
    msg->MIMEBoundary().PushBoundary("b", 0);
    msg->Sender().SetText("Sender <s@b.c>");
    msg->ReceiptRecipient().SetText("Receipt <rr@b.c>");
    msg->SetSubject("s");
    msg->SetOrganization("o");
    msg->SetReferences("<r>");
    msg->SetContentType("multipart/mixed");
    msg->SetCharSet("windows-1251");
    msg->SetContentTransferEncoding("8bit");
    msg->SetContentDisposition("inline");
    msg->SetDate(kv::EncodeDate(2026, 1, 2));
    msg->SetPriority(mpHigh);
    msg->SetMessageId("id@x");
    msg->SetConvertPreamble(false);
    msg->SetEncoding(mePlainText); // selects "UUE"
    msg->SetInReplyTo("irt@x");
    msg->SetAttachmentTempDirectory("/tmp/att");
    msg->SetNoEncode(true);
    msg->SetNoDecode(true);
    msg->SetExceptionOnBlockedAttachments(true);

    msg->ResetMessage();

    EXPECT_EQ(msg->FromList().Count(), 0);
    EXPECT_EQ(msg->Recipients().Count(), 0);
    EXPECT_EQ(msg->CCList().Count(), 0);
    EXPECT_EQ(msg->BccList().Count(), 0);
    EXPECT_EQ(msg->ReplyTo().Count(), 0);
    EXPECT_EQ(msg->NewsGroups().Count(), 0);
    EXPECT_EQ(msg->Body().Count(), 0);
    EXPECT_EQ(msg->MessageParts().Count(), 0);
    EXPECT_EQ(msg->Headers().Count(), 0);
    EXPECT_EQ(msg->ExtraHeaders().Count(), 0);
    EXPECT_EQ(msg->LastGeneratedHeaders().Count(), 0);
    EXPECT_EQ(msg->MIMEBoundary().Depth(), 0);
    EXPECT_EQ(msg->Sender().Address() + msg->Sender().Name(), "");
    EXPECT_EQ(msg->ReceiptRecipient().Address() + msg->ReceiptRecipient().Name(), "");
    EXPECT_EQ(msg->Subject(), "");
    EXPECT_EQ(msg->Organization(), "");
    EXPECT_EQ(msg->References(), "");
    EXPECT_EQ(msg->ContentType(), "");
    EXPECT_EQ(msg->CharSet(), "");
    EXPECT_EQ(msg->ContentTransferEncoding(), "");
    EXPECT_EQ(msg->ContentDisposition(), "");
    EXPECT_EQ(msg->Date(), 0);
    EXPECT_EQ(msg->Priority(), mpNormal);
    EXPECT_EQ(msg->MessageId(), "");
    EXPECT_TRUE(msg->ConvertPreamble());
    EXPECT_FALSE(msg->SinglePart());
    EXPECT_EQ(msg->Encoding(), meDefault);

    // Kept.
    EXPECT_EQ(msg->AttachmentEncoding(), "UUE");
    EXPECT_EQ(msg->InReplyTo(), "<irt@x>");
    EXPECT_EQ(msg->AttachmentTempDirectory(), "/tmp/att");
    EXPECT_TRUE(msg->NoEncode());
    EXPECT_TRUE(msg->NoDecode());
    EXPECT_TRUE(msg->ExceptionOnBlockedAttachments());
    EXPECT_TRUE(bool(msg->OnInitializeISO));
    EXPECT_TRUE(bool(msg->OnCreateAttachment));

    // The next reading of From starts a new item.
    msg->From();
    EXPECT_EQ(msg->FromList().Count(), 1);
}

TEST(Message, AngleBracketsOnInReplyToAndMessageId)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"abc", "<abc>"}, {"<abc>", "<abc>"}, {"", ""}, {"<abc", "<abc>"}, {"abc>", "<abc>"}, {"<", "<>"}};
    auto msg = NewComponent<TKvMessage>();
    for (const auto& c : cases) {
        EXPECT_EQ(AddAngleBrackets(c.in), c.out) << c.in;
        msg->SetInReplyTo(c.in);
        EXPECT_EQ(msg->InReplyTo(), c.out) << c.in;
        msg->SetMessageId(c.in);
        EXPECT_EQ(msg->MessageId(), c.out) << c.in;
    }
}

TEST(Message, EncodingSelectsThePartEncoder)
{
    auto msg = NewComponent<TKvMessage>();
    msg->SetEncoding(mePlainText);
    EXPECT_EQ(msg->AttachmentEncoding(), "UUE");
    msg->SetEncoding(meMIME);
    EXPECT_EQ(msg->AttachmentEncoding(), "MIME");
    msg->SetEncoding(meDefault);
    EXPECT_EQ(msg->AttachmentEncoding(), "UUE");
    EXPECT_EQ(msg->Encoding(), meDefault);

    EXPECT_THROW(msg->SetAttachmentEncoding("nope"), EKvException);
    EXPECT_EQ(msg->AttachmentEncoding(), "UUE");
    msg->SetAttachmentEncoding("xxe");
    EXPECT_EQ(msg->AttachmentEncoding(), "xxe");
}

TEST(Message, UseNowForDateStoresTheTimeOnce)
{
    auto msg = NewComponent<TKvMessage>();
    const kv::TDateTime t1 = kv::EncodeDate(2026, 12, 14) + kv::EncodeTime(10, 15, 30, 0);
    {
        ClockPin pin(t1);
        msg->SetUseNowForDate(false);
    }
    EXPECT_EQ(msg->Date(), t1);
    EXPECT_FALSE(msg->UseNowForDate());
    {
        ClockPin pin(t1 + 1);
        msg->SetUseNowForDate(false);
    }
    EXPECT_EQ(msg->Date(), t1);
    msg->SetUseNowForDate(true);
    EXPECT_EQ(msg->Date(), 0);
    EXPECT_TRUE(msg->UseNowForDate());
}

TEST(Message, AttachmentTempDirectoryLosesOneTrailingDelimiter)
{
    auto msg = NewComponent<TKvMessage>();
    msg->SetAttachmentTempDirectory("/var/tmp/att/");
    EXPECT_EQ(msg->AttachmentTempDirectory(), "/var/tmp/att");
    msg->SetAttachmentTempDirectory("/var/tmp/att");
    EXPECT_EQ(msg->AttachmentTempDirectory(), "/var/tmp/att");
    msg->SetAttachmentTempDirectory("/");
    EXPECT_EQ(msg->AttachmentTempDirectory(), "/");
}

TEST(Message, AssigningAWholeMessageIsRefused)
{
    auto a = NewComponent<TKvMessage>();
    auto b = NewComponent<TKvMessage>();
    try {
        a->Assign(b.get());
        FAIL();
    } catch (const EKvException& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TKvMessage to a TKvMessage");
    }
}

TEST(Message, CreateAttachmentWithAndWithoutHandler)
{
    auto msg = NewComponent<TKvMessage>();
    TStringList headers{"Content-Type: application/pdf"};
    TKvAttachment* made = msg->FireCreateAttachment(headers);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(msg->MessageParts().Count(), 1);
    EXPECT_NE(dynamic_cast<TKvAttachmentFile*>(made), nullptr);
    EXPECT_EQ(made->FileName(), "");

    TKvAttachment* own = TKvAttachmentFile::Create(msg->MessageParts(), "/x/mine");
    msg->OnCreateAttachment = [&](TKvMessage* sender, const TStringList& h, TKvAttachment*& v) {
        EXPECT_EQ(sender, msg.get());
        EXPECT_EQ(h.Count(), 1);
        v = own;
    };
    EXPECT_EQ(msg->FireCreateAttachment(headers), own);
    EXPECT_EQ(msg->MessageParts().Count(), 2);
}

TEST(MIMEBoundary, StackPushPopAndClear)
{
    TKvMIMEBoundary s;
    EXPECT_EQ(s.TopBoundary(), "");
    EXPECT_EQ(s.TopParentPart(), -1);
    s.PushBoundary("a", 1);
    s.PushBoundary("b", 2);
    EXPECT_EQ(s.TopBoundary(), "b");
    EXPECT_EQ(s.TopParentPart(), 2);
    EXPECT_EQ(s.Depth(), 2);
    s.PopBoundary();
    EXPECT_EQ(s.TopBoundary(), "a");
    EXPECT_EQ(s.TopParentPart(), 1);
    s.PushBoundary("c", -1);
    s.ClearStack();
    EXPECT_EQ(s.TopBoundary(), "");
    EXPECT_EQ(s.TopParentPart(), -1);
    EXPECT_EQ(s.Depth(), 0);
    try {
        s.PopBoundary();
        FAIL();
    } catch (const EKvListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (0)");
    }
}

TEST(MessageReaderHelpers, BoundaryOfContentType)
{
    struct Case {
        const char* value;
        const char* boundary;
    } cases[] = {
        {"multipart/mixed; boundary=\"abc def\"", "abc def"},
        {"multipart/mixed; BOUNDARY = \"abc\"; charset=x", "abc"},
        {"multipart/mixed; boundary=abc; charset=x", "abc"},
        {"multipart/mixed; boundary=abc charset=x", "abc"},
        {"multipart/mixed; boundary=abc", "abc"},
        {"multipart/mixed; boundary=\"open", "open"},
        {"multipart/mixed; boundary=", ""},
        {"multipart/mixed", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BoundaryOfContentType(c.value), c.boundary) << c.value;
}

TEST(MessageReaderHelpers, CharsetOfContentTypeInUpperCase)
{
    EXPECT_EQ(TKvMessage::CharsetOfContentType("text/plain; charset=\"koi8-r\"; x=1"), "KOI8-R");
    EXPECT_EQ(TKvMessage::CharsetOfContentType("text/plain; Charset=utf-8; format=flowed"), "UTF-8");
    EXPECT_EQ(TKvMessage::CharsetOfContentType("text/plain"), "");
}
