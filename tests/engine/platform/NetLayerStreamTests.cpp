// Line handling of the IO handler, checked over the stream handler (same buffering code as the
// socket handler, no timing), and the stream adapter.
#include "KvIOHandler.h"

#include <gtest/gtest.h>

namespace {

// A handler reading from 'input' and writing into 'output'; the streams stay the test's.
std::unique_ptr<TKvIOHandlerStream> Over(TStringStream& input, TStringStream& output)
{
    auto h = NewComponent<TKvIOHandlerStream>(&input, &output);
    h->FreeStreams = false;
    return h;
}

// Hands out one byte per read, as a slow peer does, so terminators arrive split.
class TrickleStream : public TStringStream {
public:
    using TStringStream::TStringStream;
    int64_t Read(void* buffer, int64_t count) override { return TStringStream::Read(buffer, count > 0 ? 1 : 0); }
};

} // namespace

TEST(NetLayerStream, ReadLineDropsOnlyTheCrBeforeLf)
{
    struct Case {
        const char* wire;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\n", {"a", "b"}}, {"\r\n\n", {"", ""}},     {"a\rb\r\n", {"a\rb"}},
        {"a\r\r\n", {"a\r"}},     {"  x  \r\n", {"  x  "}},
    };
    for (const auto& c : cases) {
        TStringStream in(c.wire), out;
        auto h = Over(in, out);
        for (const auto& expected : c.lines)
            EXPECT_EQ(h->ReadLine(), expected) << c.wire;
        EXPECT_THROW(h->ReadLine(), EKvConnClosedGracefully) << c.wire;
    }
}

TEST(NetLayerStream, ReadLineLimitCountsTheLineWithoutItsBreak)
{
    const std::string exact(16384, 'a');
    for (const char* ending : {"\r\n", "\n"}) {
        TStringStream in(exact + ending + std::string(16385, 'b') + ending), out;
        auto h = Over(in, out);
        EXPECT_EQ(h->ReadLine(), exact);
        EXPECT_THROW(h->ReadLine(), EKvReadLnMaxLineLengthExceeded);
    }
}

TEST(NetLayerStream, ReadLineSplitHandsAnOverlongLineBackInPieces)
{
    TStringStream in(std::string(10, 'x') + "\r\nend\r\n"), out;
    auto h = Over(in, out);
    std::string whole;
    bool split = true;
    int pieces = 0;
    while (split) {
        whole += h->ReadLineSplit(split, "\n", KvTimeoutDefault, 4);
        ++pieces;
    }
    EXPECT_EQ(whole, std::string(10, 'x'));
    EXPECT_EQ(pieces, 3);
    EXPECT_EQ(h->ReadLine("\r\n"), "end");
}

TEST(NetLayerStream, NonEmptyLineIsTrimmedAndCaptureStopsAtTheEndLine)
{
    TStringStream in("\r\n   \r\n  250 ok  \r\nline\r\n..dotted\r\n.single\r\n.\r\nafter\r\n"), out;
    auto h = Over(in, out);
    EXPECT_EQ(h->ReadNonEmptyLine(), "250 ok");
    TStringList lines;
    h->CaptureLines(lines, ".", true);
    EXPECT_EQ(lines, (TStringList{"line", ".dotted", ".single"}));
    EXPECT_EQ(h->ReadLine(), "after");

    TStringStream in2("\r\n\r\n\r\nx\r\n"), out2;
    auto h2 = Over(in2, out2);
    EXPECT_EQ(h2->ReadNonEmptyLine(2), "");
    EXPECT_EQ(h2->ReadNonEmptyLine(2), "x");
}

TEST(NetLayerStream, StreamHandlerIsOpenWritesIntoTheStreamAndLeavesItWhenAsked)
{
    TStringStream out;
    {
        auto h = NewComponent<TKvIOHandlerStream>(nullptr, &out);
        h->FreeStreams = false;
        EXPECT_TRUE(h->Opened());
        EXPECT_TRUE(h->IsConnected());
        h->WriteLine("Subject: x");
        h->WriteLines(TStringList{"a", ""});
        h->WriteBufferOpen();
        h->WriteText("b");
        EXPECT_EQ(out.DataString(), "Subject: x\r\na\r\n\r\n");
        h->WriteBufferClose();
    }
    EXPECT_EQ(out.DataString(), "Subject: x\r\na\r\n\r\nb");
    // With FreeStreams (the default) the handler frees its streams; the sanitizers watch this.
    auto owned = NewComponent<TKvIOHandlerStream>(new TStringStream("x\n"), new TStringStream);
    EXPECT_EQ(owned->ReadLine(), "x");
}

TEST(NetLayerStream, TheLineWriterRefusesALineHoldingALineBreakBeforeAnyOfItIsSent)
{
    // What an address or a header value with a line break would make of a command or a header.
    const char* broken[] = {
        "a@b.c\r\nRCPT TO:<spy@example.org>", "Subject: x\nBcc: victim@example.org", "bare\rCR", "trailing\r\n", "\n",
    };
    for (const char* line : broken) {
        for (bool buffered : {false, true}) {
            TStringStream in, out;
            auto h = Over(in, out);
            if (buffered)
                h->WriteBufferOpen();
            h->WriteLine("MAIL FROM:<a@b.c>");
            EXPECT_THROW(h->WriteLine(line), EKvLineBreakInLine) << line;
            EXPECT_THROW(h->WriteLines(TStringList{"first", line, "last"}), EKvLineBreakInLine) << line;
            if (buffered)
                h->WriteBufferClose();
            EXPECT_EQ(out.DataString(), "MAIL FROM:<a@b.c>\r\n") << line << (buffered ? " (buffered)" : "");
        }
    }
    EXPECT_STREQ(EKvLineBreakInLine().what(), "A line to be sent holds a line break.");
    // Raw writes are not lines: the writer of a message body sends its own line breaks.
    TStringStream in, out;
    auto h = Over(in, out);
    h->WriteText("a\r\nb\r\n");
    EXPECT_EQ(out.DataString(), "a\r\nb\r\n");
}

TEST(NetLayerStream, TcpStreamReadsAndWritesThroughTheHandler)
{
    TStringStream in("head\r\nbody-bytes"), out;
    auto h = Over(in, out);
    EXPECT_EQ(h->ReadLine(), "head");
    TKvTCPStream stream(h.get());
    stream.WriteString("encoded\r\n");
    EXPECT_EQ(out.DataString(), "encoded\r\n");
    EXPECT_EQ(stream.ReadString(4), "body");
    char rest[64];
    EXPECT_EQ(stream.Read(rest, sizeof rest), 6);
    EXPECT_EQ(stream.Read(rest, sizeof rest), 0);
    EXPECT_EQ(stream.Position(), 9 + 10);
}

TEST(NetLayerStream, TerminatorsSplitAcrossReadsAreFoundWithoutLookingBack)
{
    TrickleStream in("a\r\nxx\r\nyy\r\n"), out;
    auto h = NewComponent<TKvIOHandlerStream>(&in, &out);
    h->FreeStreams = false;
    EXPECT_EQ(h->ReadLine("\r\n"), "a");
    // Bytes already taken end in CR; the LF that follows starts the next line.
    EXPECT_EQ(h->ReadString(3), "xx\r");
    EXPECT_EQ(h->ReadLine("\r\n"), "\nyy");
}
