// The scripted server itself: a transcript test is only worth something if the server notices
// when the client strays from the script.
#include "KvIOHandler.h"
#include "ScriptedServer.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

std::unique_ptr<TKvIOHandler> Connect(const kvtest::ScriptedServer& server)
{
    auto h = TKvIOHandler::NewDefaultHandler();
    h->SetHost("127.0.0.1");
    h->SetPort(server.Port());
    h->SetReadTimeout(kvtest::PatientMs);
    h->OpenChannel();
    return h;
}

// Plays the client side, closes, and returns what the server found.
std::vector<std::string> Play(const std::string& script, const std::function<void(TKvIOHandler&)>& client)
{
    kvtest::ScriptedServer server(kvtest::Transcript::Parse(script, "t"));
    {
        auto h = Connect(server);
        try {
            client(*h);
        } catch (const EKvException&) {
            // the server's report is what the test looks at
        }
    }
    return server.Finish();
}

} // namespace

TEST(ScriptedServer, KeptScriptHasNoDifferences)
{
    auto diffs =
        Play("S: 220 hi\nC: NOOP\nS: 250 b64(Username:)\nC: b64(user)\nS= 250 ok\\r\\n\n", [](TKvIOHandler& h) {
            EXPECT_EQ(h.ReadLine(), "220 hi");
            h.WriteLine("NOOP");
            EXPECT_EQ(h.ReadLine(), "250 VXNlcm5hbWU6");
            h.WriteLine("dXNlcg==");
            EXPECT_EQ(h.ReadLine(), "250 ok");
        });
    EXPECT_TRUE(diffs.empty()) << diffs[0];
}

TEST(ScriptedServer, ReportsEveryKindOfStraying)
{
    struct Case {
        const char* what;
        std::string script;
        std::function<void(TKvIOHandler&)> client;
        std::string needle; // part of the report
    } cases[] = {
        {"other text", "C: QUIT\n", [](TKvIOHandler& h) { h.WriteLine("QUIX"); }, "the client sent \"QUIX\\r\\n\""},
        {"LF without CR", "C: QUIT\n", [](TKvIOHandler& h) { h.WriteText("QUIT\n"); }, "expected \"QUIT\\r\\n\""},
        {"trailing blank", "C: QUIT\n", [](TKvIOHandler& h) { h.WriteLine("QUIT "); }, "QUIT \\r\\n"},
        {"closes early", "C: QUIT\n", [](TKvIOHandler& h) { h.WriteText("QU"); }, "the client closed after \"QU\""},
        {"sends ahead of a reply", "C: A\nS: 250 ok\nC: B\nS: 250 ok\n",
         [](TKvIOHandler& h) {
             h.WriteText("A\r\nB\r\n");
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             h.ReadLine();
         },
         "before the server's reply"},
        {"extra command at the end", "C: A\n", [](TKvIOHandler& h) { h.WriteText("A\r\nQUIT\r\n"); },
         "where the script has none"},
        // Stays until the server gives up on it and closes.
        {"does not close", "wait close\n", [](TKvIOHandler& h) { h.ReadLine(); }, "did not close"},
    };
    for (auto& c : cases) {
        std::string script = c.script;
        if (std::string(c.what) == "does not close")
            script = "@timeout 300\n" + script;
        auto diffs = Play(script, c.client);
        ASSERT_FALSE(diffs.empty()) << c.what;
        EXPECT_NE(diffs[0].find(c.needle), std::string::npos) << c.what << ": " << diffs[0];
    }
}

TEST(ScriptedServer, BatchAllowsPipeliningAndSendsRepliesTogether)
{
    auto diffs = Play("batch\nC: A\nC: B\nS: 250 a\nS: 250 b\nend\n", [](TKvIOHandler& h) {
        h.WriteText("A\r\nB\r\n");
        // Both replies are there after one wait.
        ASSERT_TRUE(h.WaitForData(kvtest::PatientMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(h.ReadLine(), "250 a");
        EXPECT_EQ(h.ReadLine(), "250 b");
    });
    EXPECT_TRUE(diffs.empty()) << diffs[0];

    // In a batch the server waits for every command before it answers: it gives up waiting for
    // B and closes, without a reply.
    diffs = Play("@timeout 300\nbatch\nC: A\nS: 250 a\nC: B\nS: 250 b\nend\n", [](TKvIOHandler& h) {
        h.WriteLine("A");
        EXPECT_THROW(h.ReadLine(), EKvConnClosedGracefully);
    });
    ASSERT_FALSE(diffs.empty());
    EXPECT_NE(diffs[0].find("expected \"B\\r\\n\""), std::string::npos) << diffs[0];
}

TEST(ScriptedServer, TranscriptNotation)
{
    auto t =
        kvtest::Transcript::Parse("# c\n\nS:\nC:  two blanks \nS= a\\x41\\\\\\t\nX\nwait 10\naccept\n@exception none\n"
                                  "@code 250\n@message x\\r\\n\n@status A.\n@status B.\n@timeout 123\n",
                                  "n");
    ASSERT_EQ(t.steps.size(), 6u);
    EXPECT_EQ(t.steps[0].bytes, "\r\n");
    EXPECT_EQ(t.steps[1].bytes, " two blanks \r\n");
    EXPECT_EQ(t.steps[1].line, 4);
    EXPECT_EQ(t.steps[2].bytes, "aA\\\t");
    EXPECT_EQ(t.steps[3].kind, kvtest::TranscriptStep::Close);
    EXPECT_EQ(t.steps[4].ms, 10);
    EXPECT_EQ(t.outcome.exception, "");
    EXPECT_EQ(t.outcome.code, 250);
    EXPECT_EQ(t.outcome.message, "x\r\n");
    EXPECT_EQ(t.outcome.statuses, (std::vector<std::string>{"A.", "B."}));
    EXPECT_EQ(t.timeoutMs, 123);
    EXPECT_EQ(kvtest::Base64("ab"), "YWI=");
    EXPECT_EQ(kvtest::Base64("abc"), "YWJj");
    EXPECT_EQ(kvtest::Base64("a"), "YQ==");
    EXPECT_THROW(kvtest::Transcript::Parse("Q: what\n"), std::runtime_error);
    EXPECT_THROW(kvtest::Transcript::Parse("batch\nC: A\n"), std::runtime_error);
}

TEST(ScriptedServer, OutcomeComparison)
{
    kvtest::ExpectedOutcome want;
    want.exception = "EKvSMTPReplyError";
    want.code = 550;
    want.message = "no\r\n";
    want.statuses = std::vector<std::string>{"Connected."};
    kvtest::Outcome got{"EKvSMTPReplyError", "no\r\n", 550, {"Connected."}};
    EXPECT_TRUE(kvtest::CompareOutcome(want, got).empty());
    got.statuses.push_back("Disconnected.");
    got.code = 554;
    EXPECT_EQ(kvtest::CompareOutcome(want, got).size(), 2u);
    auto out = kvtest::RunClient([] { throw EKvConvertError("x"); });
    EXPECT_EQ(out.exception, "EKvConvertError");
    EXPECT_FALSE(out.code);
}
