// The two sizes the progress bar is given (the whole letter and its header block), counted by
// writing into a stream that only counts: the same as a real render's, while a Base64
// attachment is counted from its size instead of being read and encoded.
#include "KvCountingStream.h"
#include "message/KvAttachment.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvText.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An attachment held in memory that counts the bytes read from it.
class CountedReadsStream : public TMemoryStream {
public:
    explicit CountedReadsStream(int64_t& reads) : reads_(reads) {}
    int64_t Read(void* buffer, int64_t count) override
    {
        const int64_t n = TMemoryStream::Read(buffer, count);
        reads_ += n;
        return n;
    }

private:
    int64_t& reads_;
};

class MemoryAttachment : public TKvAttachment {
public:
    KV_CLASS_NAME(MemoryAttachment)
    MemoryAttachment(TCollection* collection, std::string data) : TKvAttachment(collection), data_(std::move(data))
    {
        SetFileName("memory.bin");
    }
    TStream* OpenSourceStream() override
    {
        stream_ = std::make_unique<CountedReadsStream>(reads);
        stream_->WriteBuffer(data_.data(), int64_t(data_.size()));
        stream_->SetPosition(0);
        reads = 0;
        return stream_.get();
    }
    void CloseSourceStream() override { stream_.reset(); }
    TStream* CreateTempStream() override { return nullptr; }
    void CommitTempStream() override {}

    int64_t reads = 0;

private:
    std::string data_;
    std::unique_ptr<CountedReadsStream> stream_;
};

std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = char(random());
    return bytes;
}

class CountedSizeTest : public ::testing::Test {
protected:
    std::string MakeFile(size_t size, unsigned seed)
    {
        return dir_.WriteFile("data-" + std::to_string(size) + ".bin", RandomBytes(size, seed));
    }
    // The letter as the mailing run makes it: a text part and one attachment.
    std::unique_ptr<TKvMessage> Letter(bool plainText)
    {
        auto m = NewComponent<TKvMessage>();
        m->SetContentType("multipart/mixed");
        m->From().SetAddress("sender@example.com");
        m->Recipients().Add()->SetAddress("rcpt@example.com");
        m->SetSubject("sizes");
        if (plainText)
            m->SetEncoding(mePlainText);
        TKvText* text = TKvText::Create(m->MessageParts());
        text->SetContentType("text/html");
        text->Body().Add("<p>.hello</p>");
        return m;
    }
    // Whole letter and header block: counted, then rendered into memory.
    static void ExpectSameSizes(TKvMessage& m, const std::string& what)
    {
        for (bool headersOnly : {false, true}) {
            TKvCountingStream counter;
            m.WriteToStream(counter, headersOnly);
            TMemoryStream memory;
            m.WriteToStream(memory, headersOnly);
            EXPECT_EQ(counter.Count(), memory.Size()) << what << (headersOnly ? ", header block" : ", whole");
        }
    }
    kvtest::ScratchDir dir_;
};

} // namespace

TEST_F(CountedSizeTest, CountedSizesEqualTheRenderedOnesForEverySize)
{
    const size_t piece = 57 * 8192;
    std::vector<size_t> sizes = {0, 1, 2, 3, 56, 57, 58, 114, piece - 1, piece, piece + 1, 2 * piece + 57};
    std::mt19937 random(13);
    for (int i = 0; i < 4; ++i)
        sizes.push_back(random() % (3 * piece));
    for (bool plainText : {false, true})
        for (size_t size : sizes) {
            auto m = Letter(plainText);
            TKvAttachmentFile::Create(m->MessageParts(), MakeFile(size, unsigned(size)));
            ExpectSameSizes(*m, std::string(plainText ? "plain text, " : "MIME, ") + std::to_string(size) + " bytes");
        }
}

TEST_F(CountedSizeTest, EveryTransferOfAnAttachmentCountsLikeItsRender)
{
    const std::string data = RandomBytes(5000, 7) + "\r\n.dot line\r\n" + std::string(1200, 'x');
    for (const char* transfer : {"base64", "quoted-printable", "7bit", "binhex40"}) {
        auto m = Letter(false);
        TKvAttachmentFile::Create(m->MessageParts(), MakeFile(data.size(), 7))->SetContentTransfer(transfer);
        // A second attachment of another size after the first.
        TKvAttachmentFile::Create(m->MessageParts(), MakeFile(61, 8));
        ExpectSameSizes(*m, transfer);
    }
}

TEST_F(CountedSizeTest, ABase64AttachmentIsCountedWithoutReadingIt)
{
    auto m = Letter(false);
    auto* part = m->MessageParts().AddPart<MemoryAttachment>(RandomBytes(100000, 3));
    TKvCountingStream counter;
    m->WriteToStream(counter);
    EXPECT_EQ(part->reads, 0);
    TMemoryStream memory;
    m->WriteToStream(memory);
    EXPECT_EQ(part->reads, 100000);
    EXPECT_EQ(counter.Count(), memory.Size());
}
