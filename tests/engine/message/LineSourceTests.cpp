// The reader's line source over every kind of source it meets (a memory stream in large and tiny
// blocks, a file stream, a stream that hands out a few bytes per read, an IO handler over such a
// stream and over a socket): the same unstuffed lines and the same end for dot lines, doubled
// dots, line ends and end lines that straddle a block border, long lines, a missing last line
// end; and a whole message read through the reader from each of them.
#include "KvIOHandler.h"
#include "KvStreams.h"
#include "NetLayerTestServer.h"
#include "TestTime.h"
#include "client/KvMessageClient.h"
#include "message/KvAttachmentFile.h"
#include "message/KvLineSource.h"
#include "message/KvMessage.h"
#include "message/KvMessageDecoderMIME.h"
#include "message/KvMessageDecoderUUE.h"
#include "message/KvText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A memory stream that hands out 1, 2, ... 7 bytes per Read, in turn.
class TrickleStream : public TStream {
public:
    explicit TrickleStream(std::string data) : data_(std::move(data)) {}
    int64_t Read(void* buffer, int64_t count) override
    {
        step_ = step_ % 7 + 1;
        const size_t n = std::min({size_t(count), size_t(step_), data_.size() - pos_});
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        return int64_t(n);
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        if (origin == soCurrent)
            pos_ = size_t(int64_t(pos_) + offset);
        else if (origin == soBeginning)
            pos_ = size_t(offset);
        else
            pos_ = size_t(int64_t(data_.size()) + offset);
        return int64_t(pos_);
    }

private:
    std::string data_;
    size_t pos_ = 0;
    int step_ = 0;
};

fs::path TempFile(const std::string& data)
{
    static int serial = 0;
    const fs::path path = fs::temp_directory_path() /
                          ("kv-lines-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".txt");
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return path;
}

// One kind of source with everything it needs alive while it is read.
struct Source {
    std::unique_ptr<TStream> stream;
    std::unique_ptr<TKvIOHandler> handler;
    std::unique_ptr<kvtest::TestServer> server;
    fs::path file;
    std::unique_ptr<TKvLineSource> lines;
    ~Source()
    {
        lines.reset();
        handler.reset();
        stream.reset();
        if (!file.empty())
            fs::remove(file);
    }
};

std::unique_ptr<TKvIOHandler> SocketHandler(Source& s, const std::string& wire)
{
    s.server = std::make_unique<kvtest::TestServer>([wire](int fd) { kvtest::SendAll(fd, wire); });
    auto handler = TKvIOHandler::NewDefaultHandler();
    handler->SetHost("127.0.0.1");
    handler->SetPort(s.server->Port());
    handler->SetReadTimeout(kvtest::PatientMs);
    handler->OpenChannel();
    return handler;
}

struct SourceKind {
    const char* name;
    bool overHandler; // a connection: lines end at LF only, a last line without it is lost
    std::function<void(Source&, const std::string&)> make;
};

const std::vector<SourceKind>& SourceKinds()
{
    static const std::vector<SourceKind> kinds = {
        {"MemoryStream", false,
         [](Source& s, const std::string& w) {
             s.stream = std::make_unique<TStringStream>(w);
             s.lines = std::make_unique<TKvLineSource>(*s.stream);
         }},
        {"MemoryStreamInBlocksOf5", false,
         [](Source& s, const std::string& w) {
             s.stream = std::make_unique<TStringStream>(w);
             s.lines = std::make_unique<TKvLineSource>(*s.stream, 5);
         }},
        {"FileStream", false,
         [](Source& s, const std::string& w) {
             s.file = TempFile(w);
             s.stream = std::make_unique<TFileStream>(s.file.string(), fmOpenRead);
             s.lines = std::make_unique<TKvLineSource>(*s.stream);
         }},
        {"TrickleStream", false,
         [](Source& s, const std::string& w) {
             s.stream = std::make_unique<TrickleStream>(w);
             s.lines = std::make_unique<TKvLineSource>(*s.stream);
         }},
        {"HandlerOverTrickleStream", true,
         [](Source& s, const std::string& w) {
             auto handler = std::make_unique<TKvIOHandlerStream>(nullptr, new TrickleStream(w));
             s.lines = std::make_unique<TKvLineSource>(*handler);
             s.handler = std::move(handler);
         }},
        {"HandlerOverSocket", true,
         [](Source& s, const std::string& w) {
             s.handler = SocketHandler(s, w);
             s.lines = std::make_unique<TKvLineSource>(*s.handler);
         }},
    };
    return kinds;
}

// Lines that fill the text up to the given offset, so that what follows starts right there.
std::string FillTo(size_t offset)
{
    std::string text;
    while (offset - text.size() > 16000)
        text += std::string(15998, 'f') + "\r\n";
    text += std::string(offset - text.size() - 2, 'g') + "\r\n";
    return text;
}

struct LinesCase {
    const char* name;
    std::string wire;
    std::vector<std::string> lines; // unstuffed, up to the end line or the source's end
    // How the reading ends: "end" (the "." line), "closed" (the source's end), "long" (a line
    // over the limit).
    std::string ending;
    // Over a connection a last line without its line end does not count.
    bool lastLineNeedsLineEnd = false;
};

std::vector<LinesCase> LinesCases()
{
    const size_t border = TKvLineSource::DefaultBlockSize;
    const std::string longLine(200, 'L');
    return {
        {"DotLines", "a\r\n..\r\n.b\r\n...c\r\n\r\n.\r\nafter\r\n", {"a", ".", "b", "..c", ""}, "end"},
        {"BareLineFeeds", "a\nb\r\n.\n", {"a", "b"}, "end"},
        {"EndLineAcrossTheBlockBorder",
         FillTo(border - 1) + ".\r\nafter\r\n",
         {std::string(15998, 'f'), std::string(15998, 'f'), std::string(15998, 'f'), std::string(15998, 'f'),
          std::string(border - 1 - 4 * 16000 - 2, 'g')},
         "end"},
        {"LineBreakAcrossTheBlockBorder",
         FillTo(border - 2) + "x\r\ny\r\n.\r\n",
         {std::string(15998, 'f'), std::string(15998, 'f'), std::string(15998, 'f'), std::string(15998, 'f'),
          std::string(border - 2 - 4 * 16000 - 2, 'g'), "x", "y"},
         "end"},
        {"StuffedLineAcrossTheBlockBorder",
         FillTo(border - 1) + "..x\r\n.\r\n",
         {std::string(15998, 'f'), std::string(15998, 'f'), std::string(15998, 'f'), std::string(15998, 'f'),
          std::string(border - 1 - 4 * 16000 - 2, 'g'), ".x"},
         "end"},
        {"LineLongerThanABlock", longLine + "\r\n." + longLine + "\r\n.\r\n", {longLine, longLine}, "end"},
        {"LongestLineAllowed",
         std::string(KvMaxLineLengthDefault, 'm') + "\r\n.\r\n",
         {std::string(KvMaxLineLengthDefault, 'm')},
         "end"},
        {"LineOverTheLimit", "a\r\n" + std::string(KvMaxLineLengthDefault + 1, 'm') + "\r\n.\r\n", {"a"}, "long"},
        {"NoEndLine", "a\r\n..b\r\n", {"a", ".b"}, "closed"},
        {"NoFinalLineEnd", "a\r\n..b", {"a", ".b"}, "closed", true},
        {"Empty", "", {}, "closed"},
    };
}

TEST(LineSource, SameLinesFromEverySource)
{
    for (const LinesCase& c : LinesCases()) {
        for (const SourceKind& kind : SourceKinds()) {
            SCOPED_TRACE(std::string(c.name) + " from " + kind.name);
            Source source;
            kind.make(source, c.wire);
            std::vector<std::string> lines;
            std::string ending;
            try {
                std::string_view line;
                while (source.lines->MessageLine(line))
                    lines.emplace_back(line);
                ending = "end";
            } catch (const EKvConnClosedGracefully&) {
                ending = "closed";
            } catch (const EKvReadLnMaxLineLengthExceeded&) {
                ending = "long";
            }
            std::vector<std::string> want = c.lines;
            if (c.lastLineNeedsLineEnd && kind.overHandler)
                want.pop_back();
            EXPECT_EQ(ending, c.ending);
            EXPECT_EQ(lines.size(), want.size());
            EXPECT_TRUE(lines == want);
        }
    }
}

TEST(LineSource, BinaryLinesEndOnlyAtCrLfOverAConnection)
{
    for (const SourceKind& kind : SourceKinds()) {
        if (!kind.overHandler)
            continue;
        SCOPED_TRACE(kind.name);
        Source source;
        kind.make(source, "a\nb\r\n..c\r\n.\r\n");
        std::string_view line;
        ASSERT_TRUE(source.lines->MessageLine(line, TKvLineEnd::CrLf));
        EXPECT_EQ(line, "a\nb");
        ASSERT_TRUE(source.lines->MessageLine(line, TKvLineEnd::CrLf));
        EXPECT_EQ(line, ".c");
        EXPECT_FALSE(source.lines->MessageLine(line, TKvLineEnd::CrLf));
    }
}

TEST(LineSource, StreamStandsAfterTheLastLineHandedOut)
{
    // What the source read ahead goes back to the stream, so the next reader starts right there.
    for (const size_t block : {size_t(3), TKvLineSource::DefaultBlockSize}) {
        SCOPED_TRACE(block);
        TStringStream stream("one\r\ntwo\r\nthree\r\n");
        {
            TKvLineSource lines(stream, block);
            EXPECT_EQ(lines.RawLine(), "one");
            EXPECT_EQ(lines.RawLine(), "two");
        }
        EXPECT_EQ(stream.Position(), 10);
    }
}

// A multipart message with a text part of stuffed lines and a Base64 attachment whose lines
// cross block borders of every size used above.
std::string ReaderMessage()
{
    std::string base64;
    const std::string group = "QUJD"; // "ABC"
    for (int i = 0; i < 2000; ++i) {
        for (int j = 0; j < 19; ++j)
            base64 += group;
        base64 += "\r\n";
    }
    return "From: a@example.com\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
           "\r\n"
           "..preamble\r\n"
           "\r\n"
           "--b\r\n"
           "Content-Type: text/plain\r\n"
           "\r\n"
           "..\r\n"
           "..one\r\n"
           "two\r\n"
           "--b\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"x.bin\"\r\n"
           "\r\n" +
           base64 + "--b--\r\n.\r\n";
}

TEST(LineSource, WholeMessageReadsTheSameFromEverySource)
{
    const std::string wire = ReaderMessage();
    const fs::path dir = fs::temp_directory_path() / ("kv-lines-msg-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string expected;
    for (int i = 0; i < 2000 * 19; ++i)
        expected += "ABC";
    struct Kind {
        const char* name;
        std::function<std::unique_ptr<TKvIOHandler>(Source&)> handler;
    };
    const std::vector<Kind> kinds = {
        {"Memory", [&](Source&) { return std::make_unique<TKvIOHandlerStream>(nullptr, new TStringStream(wire)); }},
        {"File",
         [&](Source& s) {
             s.file = TempFile(wire);
             return std::make_unique<TKvIOHandlerStream>(nullptr, new TFileStream(s.file.string(), fmOpenRead));
         }},
        {"Trickle", [&](Source&) { return std::make_unique<TKvIOHandlerStream>(nullptr, new TrickleStream(wire)); }},
        {"Socket", [&](Source& s) { return SocketHandler(s, wire); }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Source source;
        auto message = NewComponent<TKvMessage>();
        message->SetAttachmentTempDirectory(dir.string());
        auto client = NewComponent<TKvMessageClient>();
        source.handler = kind.handler(source);
        client->SetIOHandler(source.handler.get());
        client->ReadHeaders(*message, "");
        client->ReadBody(*message, ".");
        EXPECT_EQ(message->Body().Text(), ".preamble\r\n");
        ASSERT_EQ(message->MessageParts().Count(), 2);
        auto* text = dynamic_cast<TKvText*>(message->MessageParts()[0]);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->Body().Text(), ".\r\n.one\r\ntwo\r\n");
        auto* attachment = dynamic_cast<TKvAttachmentFile*>(message->MessageParts()[1]);
        ASSERT_NE(attachment, nullptr);
        TStringStream stored;
        stored.LoadFromFile(attachment->StoredPath());
        EXPECT_TRUE(stored.DataString() == expected);
    }
    fs::remove_all(dir);
}

} // namespace

namespace {

// A decoder's body over a connection; what the handler gives next shows how far the part read.
struct DecodedPart {
    std::string data;
    bool messageEnd = false;
    std::string nextLine;
};

DecodedPart DecodeOverConnection(std::unique_ptr<TKvMessageDecoder> decoder, const std::string& wire)
{
    TKvIOHandlerStream handler(nullptr, new TStringStream(wire + "NEXT\r\n"));
    TKvLineSource lines(handler);
    decoder->SetLineSource(&lines);
    TStringStream out;
    DecodedPart part;
    decoder->DecodeBody(out, part.messageEnd);
    part.data = out.DataString();
    part.nextLine = lines.RawLine();
    return part;
}

TEST(LineSource, EveryDecoderSeesTheLineUnstuffed)
{
    // A dot the sender put before a line is gone before any decoder looks at the line: ".--abc"
    // is the boundary line in a copied part as in a decoded one.
    for (const char* transfer : {"7bit", "base64", "quoted-printable"}) {
        SCOPED_TRACE(transfer);
        auto message = NewComponent<TKvMessage>();
        message->MIMEBoundary().PushBoundary("abc", -1);
        auto decoder = MakeMessageDecoderMIME(message.get());
        decoder->PartHeaders().Add(std::string("Content-Transfer-Encoding=") + transfer);
        const DecodedPart part = DecodeOverConnection(std::move(decoder), "QUJD\r\n.--abc--\r\n");
        EXPECT_EQ(part.data, std::string(transfer) == "base64" ? "ABC" : "QUJD");
        EXPECT_FALSE(part.messageEnd);
        EXPECT_EQ(part.nextLine, "NEXT");
    }
}

TEST(LineSource, UuencodedPartStopsAtTheMessageEnd)
{
    // A part that lacks its "end" line keeps what it decoded and reads nothing past the message.
    TKvMessageDecoderInfoUUE info;
    const DecodedPart part = DecodeOverConnection(info.RecognizeStart(nullptr, "begin 644 f"), "#86)C\r\n.\r\n");
    EXPECT_EQ(part.data, "abc");
    EXPECT_TRUE(part.messageEnd);
    EXPECT_EQ(part.nextLine, "NEXT");
}

} // namespace
