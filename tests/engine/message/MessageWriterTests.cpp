// The MIME writer on its own stream: it writes the letter as it is, and every way of sending or
// rendering a letter (the message client on a connection, TKvMessage::WriteToStream) is that text
// made SMTP data, with the same status texts and work bracket.
#include "MemoryClient.h"
#include "PinnedWriterState.h"
#include "TestFiles.h"
#include "message/KvAttachmentFile.h"
#include "message/KvMessage.h"
#include "message/KvMessageWriter.h"
#include "message/KvText.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The events of one write, in order: status texts and the bracket.
struct Recorded {
    std::string text;
    std::vector<std::string> events;
};

void Record(TKvComponent& component, std::vector<std::string>& events)
{
    component.OnStatus = [&events](TObject*, TKvStatus, const std::string& text) { events.push_back(text); };
    component.OnWorkBegin = [&events](TObject*, TWorkMode mode, int64_t) {
        events.push_back("begin " + std::to_string(int(mode)));
    };
    component.OnWorkEnd = [&events](TObject*, TWorkMode mode) { events.push_back("end " + std::to_string(int(mode))); };
}

Recorded ThroughWriter(TKvMessage& message, bool withEvents)
{
    Recorded r;
    TStringStream out;
    auto events = NewComponent<TKvComponent>();
    Record(*events, r.events);
    TKvMessageWriter writer(out, withEvents ? events.get() : nullptr);
    writer.WriteMessage(message);
    r.text = out.DataString();
    return r;
}

Recorded ThroughClient(TKvMessage& message)
{
    Recorded r;
    kvtest::MemoryClient client;
    Record(*client, r.events);
    client->WriteMessage(message);
    r.text = client.Out.DataString();
    return r;
}

} // namespace

TEST(MessageWriter, EverySendingOfALetterIsTheWritersTextAsSMTPData)
{
    kvtest::PinnedWriterState pinned;
    kvtest::ScratchDir dir;
    struct Case {
        const char* name;
        std::function<void(TKvMessage&)> fill;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        {"MIME letter",
         [&](TKvMessage& m) {
             m.SetContentType("multipart/mixed");
             TKvText* text = TKvText::Create(m.MessageParts());
             text->SetContentTransfer("7bit");
             for (const char* line : {".hidden", ".", "plain"})
                 text->Body().Add(line);
             TKvAttachmentFile::Create(m.MessageParts(), dir.WriteFile("lines.txt", ".a\n.\r\nb"))
                 ->SetContentTransfer("7bit");
             TKvAttachmentFile::Create(m.MessageParts(), dir.WriteFile("data.bin", std::string(300, '\xff')));
         },
         {"Encoding text", "Encoding attachment", "Encoding attachment"}},
        {"plain-text letter",
         [&](TKvMessage& m) {
             m.SetEncoding(mePlainText);
             m.Body().Add(".first");
             // Fourteen bytes make a uuencoded line whose length character is ".".
             TKvAttachmentFile::Create(m.MessageParts(), dir.WriteFile("d.bin", "fourteen bytes"));
         },
         {"Encoding text", "Encoding attachment"}},
        {"letter as it stands",
         [](TKvMessage& m) {
             m.SetNoEncode(true);
             m.Headers().Add(".X-Dot: a header line is letter text too");
             m.Body().Add(".body");
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = NewComponent<TKvMessage>();
        message->From().SetAddress("sender@example.com");
        message->Recipients().Add()->SetAddress("rcpt@example.com");
        c.fill(*message);

        const Recorded plain = ThroughWriter(*message, false);
        EXPECT_TRUE(plain.events.empty());
        EXPECT_NE(("\n" + plain.text).find("\n."), std::string::npos) << "the writer stuffs no dot: " << plain.text;

        const Recorded writer = ThroughWriter(*message, true);
        EXPECT_EQ(writer.text, plain.text);
        std::vector<std::string> expected{"begin 1"};
        expected.insert(expected.end(), c.statuses.begin(), c.statuses.end());
        expected.push_back("end 1");
        EXPECT_EQ(writer.events, expected);

        const Recorded client = ThroughClient(*message);
        EXPECT_EQ(kvtest::StoredMessage(client.text + ".\r\n"), plain.text) << client.text;
        EXPECT_EQ(client.events, writer.events);

        TStringStream stream;
        message->WriteToStream(stream);
        EXPECT_EQ(stream.DataString(), client.text + ".\r\n");
    }
}
