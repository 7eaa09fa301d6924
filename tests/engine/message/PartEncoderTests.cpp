// The "MIME" and "QP" part encoders and their registry entries.
#include "message/KvEngineStartup.h"
#include "message/KvMessage.h"
#include "message/KvMessageCoder.h"
#include "message/KvMessageCoderMIME.h"
#include "message/KvMessageCoderQuotedPrintable.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Base64 of RFC 4648, written out here so the expectation does not come from the engine's coder.
std::string ReferenceBase64(const std::string& in)
{
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = uint8_t(in[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

std::string Bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 37 + 11) & 0xFF);
    return s;
}

// Records every write, so the tests see how the encoder hands its text over.
class RecordingStream : public TMemoryStream {
public:
    int64_t Write(const void* buffer, int64_t count) override
    {
        writes.emplace_back(static_cast<const char*>(buffer), size_t(count));
        return TMemoryStream::Write(buffer, count);
    }
    std::vector<std::string> writes;
};

// Claims more bytes than a 32-bit count can hold and has none to give.
class HugeStream : public TStream {
public:
    int64_t Read(void*, int64_t) override
    {
        ++reads;
        return 0;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    int64_t Size() override { return int64_t(std::numeric_limits<int32_t>::max()) + 1; }
    int reads = 0;
};

std::string EncodeWith(TKvMessageEncoder& encoder, const std::string& data, RecordingStream* out = nullptr)
{
    TStringStream source(data);
    RecordingStream local;
    RecordingStream& dest = out ? *out : local;
    encoder.EncodePart(source, dest);
    return dest.Data();
}

} // namespace

TEST(PartEncoderRegistry, StartupRegistersTheFourNamesInOrder)
{
    KvEngineStartup();
    ASSERT_NE(MessageEncoderList(), nullptr);
    EXPECT_EQ(MessageEncoderList()->NameList(), (std::vector<std::string>{"UUE", "XXE", "MIME", "QP"}));
    auto mime = TKvMessageEncoderList::FindByName("mime")->CreateEncoder();
    auto qp = TKvMessageEncoderList::FindByName("Qp")->CreateEncoder();
    EXPECT_NE(dynamic_cast<TKvMessageEncoderMIME*>(mime.get()), nullptr);
    EXPECT_NE(dynamic_cast<TKvMessageEncoderQuotedPrintable*>(qp.get()), nullptr);
    EXPECT_EQ(mime->PermissionCode(), 660);
    EXPECT_EQ(qp->Filename(), "");
}

TEST(PartEncoderMIME, LinesOf76CharactersFrom57Bytes)
{
    auto encoder = NewComponent<TKvMessageEncoderMIME>();
    struct Case {
        size_t bytes;
        std::vector<size_t> lineLengths;
    } cases[] = {
        {0, {}}, {1, {4}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}, {115, {76, 76, 4}}, {1000, {}},
    };
    for (auto& c : cases) {
        if (c.bytes == 1000) {
            c.lineLengths.assign(17, 76);
            c.lineLengths.push_back(4 * ((1000 - 17 * 57 + 2) / 3));
        }
        const std::string data = Bytes(c.bytes);
        RecordingStream out;
        const std::string text = EncodeWith(*encoder, data, &out);
        // One write per line, CR LF included: the encoder never holds more than a line.
        ASSERT_EQ(out.writes.size(), c.lineLengths.size()) << c.bytes;
        std::string joined;
        for (size_t i = 0; i < out.writes.size(); ++i) {
            const std::string& w = out.writes[i];
            ASSERT_GE(w.size(), 2u);
            EXPECT_EQ(w.substr(w.size() - 2), "\r\n");
            EXPECT_EQ(w.size() - 2, c.lineLengths[i]) << c.bytes << " line " << i;
            joined += w.substr(0, w.size() - 2);
        }
        EXPECT_EQ(joined, ReferenceBase64(data)) << c.bytes;
    }
    const std::string last = EncodeWith(*encoder, Bytes(58)).substr(78);
    EXPECT_EQ(last.size(), 6u);
    EXPECT_EQ(last.substr(2), "==\r\n");
}

TEST(PartEncoderMIME, RewindsASourceAtItsEnd)
{
    auto mime = NewComponent<TKvMessageEncoderMIME>();
    auto qp = NewComponent<TKvMessageEncoderQuotedPrintable>();
    TStringStream source("hello");
    source.Seek(0, soEnd);
    TStringStream out;
    mime->EncodePart(source, out);
    EXPECT_EQ(out.DataString(), "aGVsbG8=\r\n");

    source.Seek(0, soEnd);
    TStringStream qpOut;
    qp->EncodePart(source, qpOut);
    EXPECT_EQ(qpOut.DataString(), "");
}

TEST(PartEncoderQuotedPrintable, EncodesInOneWrite)
{
    auto qp = NewComponent<TKvMessageEncoderQuotedPrintable>();
    EXPECT_EQ(EncodeWith(*qp, "a=b"), "a=3Db\r\n");

    RecordingStream out;
    const std::string text = EncodeWith(*qp, std::string(300, 'x') + "\r\n.line\r\n", &out);
    EXPECT_EQ(out.writes.size(), 1u);
    EXPECT_NE(text.find("\r\n=2Eline\r\n"), std::string::npos) << text;
    for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2)
        EXPECT_NE(text[p + 2 < text.size() ? p + 2 : 0], '.');
}

TEST(PartEncoderQuotedPrintable, RefusesASourceBeyondA32BitCount)
{
    auto qp = NewComponent<TKvMessageEncoderQuotedPrintable>();
    HugeStream source;
    TStringStream out;
    EXPECT_THROW(qp->EncodePart(source, out), EKvRangeError);
    EXPECT_EQ(source.reads, 0);
    EXPECT_EQ(out.DataString(), "");
}

TEST(PartEncoderMIME, PrepareHeadersChoosesTheMultipartType)
{
    struct Case {
        int texts;
        int attachments;
        int related; // parts among the above that get a content id
        const char* type;
    } cases[] = {
        {1, 1, 1, "multipart/related; type=\"multipart/alternative\""},
        {0, 2, 0, "multipart/mixed"},
        {2, 0, 0, "multipart/alternative"},
        {1, 0, 0, "multipart/alternative"},
        {0, 0, 0, ""},
    };
    TKvMessageEncoderInfoMIME info;
    for (const auto& c : cases) {
        auto msg = NewComponent<TKvMessage>();
        for (int i = 0; i < c.texts; ++i)
            TKvText::Create(msg->MessageParts());
        for (int i = 0; i < c.attachments; ++i)
            TKvAttachmentFile::Create(msg->MessageParts(), "/f");
        for (int i = 0; i < c.related; ++i)
            msg->MessageParts()[i]->SetContentID("<c>");
        msg->MessageParts().TallyParts();
        info.PrepareHeaders(*msg);
        EXPECT_EQ(msg->ContentType(), c.type) << c.texts << c.attachments << c.related;

        msg->SetContentType("text/x-kept");
        info.PrepareHeaders(*msg);
        EXPECT_EQ(msg->ContentType(), "text/x-kept");
    }
}
