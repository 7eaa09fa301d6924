// Message parts: construction, header-backed values, counters, attachment files and assignment.
#include "KvSysUtils.h"
#include "TestFiles.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvMessageParts.h"
#include "message/KvText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

void WriteWholeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool Exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// A private directory for one test, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = kvtest::TempRoot() + "/kvpartsXXXXXX";
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

class MessageParts : public ::testing::Test {
protected:
    std::unique_ptr<TKvMessage> msg = NewComponent<TKvMessage>();
    TKvMessageParts& parts = msg->MessageParts();
};

} // namespace

TEST_F(MessageParts, OnlyDescendantClassesCanBeCreated)
{
    try {
        parts.Add();
        FAIL() << "the abstract part was created";
    } catch (const EKvCanNotCreateMessagePart& e) {
        EXPECT_EQ(e.Message(), "TKvMessagePart can not be created.  Use descendant classes. ");
    }
    EXPECT_EQ(parts.Count(), 0);

    TKvText* text = TKvText::Create(parts);
    TKvAttachmentFile* file = TKvAttachmentFile::Create(parts, "/srv/d/report.pdf");
    ASSERT_EQ(parts.Count(), 2);
    EXPECT_EQ(parts[0], text);
    EXPECT_EQ(parts[1], file);
    EXPECT_EQ(text->OwnerMessage(), msg.get());
    EXPECT_EQ(parts.OwnerMessage(), msg.get());
}

TEST_F(MessageParts, NewPartHasEmptyValuesAndTopLevelParent)
{
    TKvText* p = TKvText::Create(parts);
    EXPECT_EQ(p->ParentPart(), -1);
    EXPECT_EQ(p->ContentType(), "");
    EXPECT_EQ(p->CharSet(), "");
    EXPECT_EQ(p->ContentTransfer(), "");
    EXPECT_EQ(p->ContentID(), "");
    EXPECT_EQ(p->ContentLocation(), "");
    EXPECT_EQ(p->ContentDescription(), "");
    EXPECT_EQ(p->Headers().Count(), 0);
    EXPECT_EQ(p->Body().Count(), 0);

    TStringList lines{"one", "two"};
    TKvText* q = TKvText::Create(parts, &lines);
    EXPECT_EQ(q->Body(), lines);
}

TEST_F(MessageParts, HeaderBackedValuesAddAndRemoveTheirLines)
{
    TKvAttachmentFile* p = TKvAttachmentFile::Create(parts, "a.bin");
    p->SetContentID("abc");
    EXPECT_EQ(p->Headers().HeaderValue("Content-ID"), "abc");
    EXPECT_EQ(p->ContentID(), "abc");
    p->SetContentLocation("http://x/y");
    p->SetContentDescription("Report");
    p->SetDisposition("attachment; filename=\"a.bin\"");
    EXPECT_EQ(p->Headers().Count(), 4);
    EXPECT_EQ(p->Disposition(), "attachment");
    p->SetContentID("");
    EXPECT_EQ(p->Headers().IndexOfHeader("Content-ID"), -1);
    EXPECT_EQ(p->Headers().Count(), 3);

    p->SetHeaderContentType("application/pdf; name=\"r.pdf\"");
    EXPECT_EQ(p->HeaderContentType(), "application/pdf");
    EXPECT_EQ(p->HeaderFileName(), "r.pdf");
}

TEST_F(MessageParts, TextPartHeaderTypeKeepsCharsetInQuotes)
{
    TKvText* t = TKvText::Create(parts);
    t->SetHeaderContentType("text/plain");
    EXPECT_EQ(t->Headers().HeaderValue("Content-Type"), "text/plain; CHARSET=\"\"");
    t->SetHeaderCharSet("KOI8-R");
    EXPECT_EQ(t->Headers().HeaderValue("Content-Type"), "text/plain; CHARSET=\"KOI8-R\"");
    EXPECT_EQ(t->HeaderContentType(), "text/plain");
    t->SetHeaderContentType("text/html");
    EXPECT_EQ(t->Headers().HeaderValue("Content-Type"), "text/html; CHARSET=\"KOI8-R\"");
}

TEST(HeaderParameterValue, QuotedUnquotedAndAbsent)
{
    struct Case {
        const char* value;
        const char* name;
        const char* expected;
    } cases[] = {
        {"text/plain; charset=\"UTF-8\"; x=1", "CHARSET=", "UTF-8"},
        {"text/plain; charset=UTF-8; x=1", "CHARSET=", "UTF-8"},
        {"text/plain; CharSet=koi8-r", "CHARSET=", "koi8-r"},
        {"text/plain", "CHARSET=", ""},
        {"text/plain; charset=\"open", "CHARSET=", "open"},
        // Plain-text search: "NAME=" is found inside "FILENAME=".
        {"application/x; filename=\"f.txt\"", "NAME=", "f.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeaderParameterValue(c.value, c.name), c.expected) << c.value;
}

TEST_F(MessageParts, AttachmentNamesNeverCarryADirectoryOrALineBreak)
{
    struct Case {
        const char* path;
        const char* fileName;
    } cases[] = {
        {"/srv/d/report.pdf", "report.pdf"},
        {"C:\\dir\\report.pdf", "report.pdf"},
        {"C:report.pdf", "report.pdf"},
        {"report.pdf", "report.pdf"},
        {"/srv/d/evil\r\nname.txt", "evil  name.txt"},
        // A foreign stream or drive name: the ":" ends the directory part as well.
        {"/srv/d/evil\r\nBcc: x@y.z", " x@y.z"},
        {"", ""},
    };
    for (const auto& c : cases) {
        TKvAttachmentFile* a = TKvAttachmentFile::Create(parts, c.path);
        EXPECT_EQ(a->FileName(), c.fileName) << c.path;
        EXPECT_EQ(a->StoredPath(), c.path);
        EXPECT_FALSE(a->IsTempFile());
        EXPECT_EQ(a->FileStream(), nullptr);
    }
    TKvAttachmentFile* a = TKvAttachmentFile::Create(parts, "x");
    a->SetFileName("line\none\rtwo");
    EXPECT_EQ(a->FileName(), "line one two");
}

TEST_F(MessageParts, TallyCountsTextAttachmentsAndRelatedParts)
{
    TKvText* text = TKvText::Create(parts);
    TKvAttachmentFile::Create(parts, "a");
    TKvAttachmentFile::Create(parts, "b");
    parts.TallyParts();
    EXPECT_EQ(parts.TextPartCount(), 1);
    EXPECT_EQ(parts.AttachmentCount(), 2);
    EXPECT_EQ(parts.RelatedPartCount(), 0);

    text->SetContentID("<c1>");
    parts.TallyParts();
    EXPECT_EQ(parts.RelatedPartCount(), 1);
    EXPECT_EQ(parts.TextPartCount(), 1);
    EXPECT_EQ(parts.AttachmentCount(), 2);

    parts.Clear();
    parts.TallyParts();
    EXPECT_EQ(parts.TextPartCount() + parts.AttachmentCount() + parts.RelatedPartCount(), 0);
}

TEST_F(MessageParts, EightBitCharsAnywhereInTheBody)
{
    TKvText* t = TKvText::Create(parts);
    EXPECT_FALSE(t->HasEightBitChars());
    t->Body().Add("plain ascii ~\x7f");
    EXPECT_FALSE(t->HasEightBitChars());
    t->Body().Add("");
    t->Body().Add(kv::Utf8ToCp1251("ж"));
    EXPECT_TRUE(t->HasEightBitChars());
}

TEST_F(MessageParts, SelectEncoderKeepsTheOldChoiceOnAnUnknownName)
{
    EXPECT_EQ(parts.AttachmentEncoding(), "MIME");
    TKvMessageEncoderInfo* mime = parts.EncoderInfo();
    ASSERT_NE(mime, nullptr);
    try {
        parts.SelectEncoder("base64");
        FAIL();
    } catch (const EKvException& e) {
        EXPECT_EQ(e.Message(), "Message encoder not found: base64");
    }
    EXPECT_EQ(parts.AttachmentEncoding(), "MIME");
    EXPECT_EQ(parts.EncoderInfo(), mime);
    parts.SelectEncoder("qp");
    EXPECT_EQ(parts.AttachmentEncoding(), "qp");
    EXPECT_NE(parts.EncoderInfo(), mime);
}

TEST_F(MessageParts, AssignCopiesWithinAClassAndRefusesAcross)
{
    TKvText* a = TKvText::Create(parts);
    a->Body().Add("hello");
    a->SetContentID("id1");
    a->ExtraHeaders().Add("X-A: 1");
    a->SetContentType("text/html");
    TKvText* b = TKvText::Create(parts);
    b->Assign(a);
    EXPECT_EQ(b->Body(), a->Body());
    EXPECT_EQ(b->ContentID(), "id1");
    EXPECT_EQ(b->ExtraHeaders().Count(), 1);
    EXPECT_EQ(b->ContentType(), ""); // plain fields are not copied

    TKvAttachmentFile* f = TKvAttachmentFile::Create(parts, "/x/one.txt");
    TKvAttachmentFile* g = TKvAttachmentFile::Create(parts, "/y/two.txt");
    f->SetDisposition("inline");
    g->Assign(f);
    EXPECT_EQ(g->FileName(), "one.txt");
    EXPECT_EQ(g->Disposition(), "inline");
    EXPECT_EQ(g->StoredPath(), "/y/two.txt");

    EXPECT_THROW(a->Assign(f), EKvException);
    EXPECT_THROW(f->Assign(a), EKvException);
    EXPECT_EQ(f->FileName(), "one.txt");
    EXPECT_EQ(a->Body().Count(), 1);
}

TEST_F(MessageParts, SourceStreamReadsTheFileAndClosesAgain)
{
    TempDir dir;
    WriteWholeFile(dir.File("data.bin"), std::string("abc\0def", 7));
    TKvAttachmentFile* a = TKvAttachmentFile::Create(parts, dir.File("data.bin"));
    TStream* s = a->OpenSourceStream();
    ASSERT_EQ(a->FileStream(), s);
    EXPECT_EQ(s->ReadString(100), std::string("abc\0def", 7));
    a->CloseSourceStream();
    EXPECT_EQ(a->FileStream(), nullptr);
    a->CloseSourceStream(); // harmless when nothing is open

    TStringStream copy("head:");
    copy.Seek(0, soEnd);
    a->CopyToStream(copy);
    EXPECT_EQ(copy.DataString(), std::string("head:abc\0def", 12));
    EXPECT_EQ(a->FileStream(), nullptr);

    TKvAttachmentFile* missing = TKvAttachmentFile::Create(parts, dir.File("none"));
    EXPECT_THROW(missing->OpenSourceStream(), EKvFileError);
    EXPECT_EQ(missing->FileStream(), nullptr);
    EXPECT_THROW(missing->CopyToStream(copy), EKvFileError);
}

TEST_F(MessageParts, CopyToFileNeverReplacesAnExistingFile)
{
    TempDir dir;
    WriteWholeFile(dir.File("src"), "payload");
    WriteWholeFile(dir.File("dst"), "keep me");
    TKvAttachmentFile* a = TKvAttachmentFile::Create(parts, dir.File("src"));
    try {
        a->CopyToFile(dir.File("dst"));
        FAIL();
    } catch (const EKvException& e) {
        EXPECT_EQ(e.Message(), "Error saving attachment.");
    }
    EXPECT_EQ(kvtest::ReadFileBytes(dir.File("dst")), "keep me");
    a->CopyToFile(dir.File("new"));
    EXPECT_EQ(kvtest::ReadFileBytes(dir.File("new")), "payload");
}

TEST_F(MessageParts, OnlyTemporaryFilesGoWithTheirPart)
{
    TempDir dir;
    WriteWholeFile(dir.File("user.txt"), "x");
    TKvAttachmentFile::Create(parts, dir.File("user.txt"));

    msg->SetAttachmentTempDirectory(dir.Path());
    TKvAttachmentFile* temp = TKvAttachmentFile::Create(parts, "");
    TStream* w = temp->CreateTempStream();
    w->WriteString("received");
    EXPECT_TRUE(temp->IsTempFile());
    EXPECT_EQ(temp->StoredPath().rfind(dir.Path() + "/", 0), 0u) << temp->StoredPath();
    temp->CommitTempStream();
    EXPECT_FALSE(temp->IsBlocked());
    EXPECT_EQ(temp->FileStream(), nullptr);
    const std::string tempPath = temp->StoredPath();
    EXPECT_EQ(kvtest::ReadFileBytes(tempPath), "received");

    msg->ResetMessage();
    EXPECT_FALSE(Exists(tempPath));
    EXPECT_TRUE(Exists(dir.File("user.txt")));
}

TEST_F(MessageParts, VanishedTemporaryFileIsBlocked)
{
    TempDir dir;
    msg->SetAttachmentTempDirectory(dir.Path());
    TKvAttachmentFile* temp = TKvAttachmentFile::Create(parts, "");
    temp->CreateTempStream();
    ::unlink(temp->StoredPath().c_str());
    temp->CommitTempStream();
    EXPECT_TRUE(temp->IsBlocked());

    msg->SetExceptionOnBlockedAttachments(true);
    TKvAttachmentFile* second = TKvAttachmentFile::Create(parts, "");
    second->CreateTempStream();
    ::unlink(second->StoredPath().c_str());
    try {
        second->CommitTempStream();
        FAIL();
    } catch (const EKvMessageCannotLoad& e) {
        EXPECT_EQ(e.Message(), "Attachment " + second->StoredPath() + " is blocked.");
    }
}

TEST_F(MessageParts, ResolveContentTypeForReceivedParts)
{
    TKvText* digest = TKvText::Create(parts);
    digest->Headers().SetHeader("Content-Type", "Multipart/Digest; boundary=x");
    TKvText* child = TKvText::Create(parts);
    EXPECT_EQ(child->ResolveContentType(" text/html ; charset=x"), "text/html");
    EXPECT_EQ(child->ResolveContentType(""), ""); // not a MIME message
    msg->SetEncoding(meMIME);
    EXPECT_EQ(child->ResolveContentType(""), "text/plain");
    child->SetParentPart(0);
    EXPECT_EQ(child->ResolveContentType(""), "message/rfc822");
}
