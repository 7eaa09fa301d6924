// The SASL list: reading the AUTH capability, the process-wide instance list, and the exchange
// that tries the listed mechanisms against a scripted server.
#include "KvReplySMTP.h"
#include "KvSSLIOHandler.h"
#include "KvTCPClient.h"
#include "ScriptedServer.h"
#include "TestCertificates.h"
#include "smtp/KvSASLCollection.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A mechanism that answers every challenge with a fixed response and records what it saw.
class RecordingMech : public TKvSASL {
public:
    KV_CLASS_NAME(RecordingMech)
    explicit RecordingMech(TComponent* owner = nullptr, std::string name = "X-TEST")
        : TKvSASL(owner), name_(std::move(name))
    {
    }

    std::string MechanismName() const override { return name_; }
    std::string StartExchange(const std::string& challenge) override
    {
        calls.push_back("start:" + challenge);
        return "first-" + challenge;
    }
    std::string ContinueExchange(const std::string& challenge) override
    {
        calls.push_back("continue:" + challenge);
        return "next-" + challenge;
    }
    void FinishExchange() override { calls.push_back("finish"); }

    std::vector<std::string> calls;

private:
    std::string name_;
};

class BareMech : public TKvSASL {
public:
    KV_CLASS_NAME(BareMech)
    using TKvSASL::TKvSASL;
    std::string StartExchange(const std::string&) override { return {}; }
};

std::vector<std::string> Names(const TStringList* list)
{
    return list ? list->Lines() : std::vector<std::string>{"(absent)"};
}

class SMTPReplies : public TKvTCPClient {
public:
    KV_CLASS_NAME(SMTPReplies)
    using TKvTCPClient::TKvTCPClient;

protected:
    TKvReplyClass ReplyClass() const override { return &TKvReplySMTP::CreateWithTexts; }
};

// A client connected over TLS (from the first byte: an AUTH exchange never goes out in the
// clear) to a scripted server playing a transcript of tests/data/smtp that starts with the handshake.
struct Session {
    kvtest::ScriptedServer server;
    std::unique_ptr<SMTPReplies> client = NewComponent<SMTPReplies>();
    explicit Session(const std::string& transcript)
        : server(kvtest::Transcript::Load(kvtest::DataPath("smtp/" + transcript)),
                 kvtest::ScriptCertificates::Get().ServerContext())
    {
        kvtest::UseTrustingTLSHandler(*client)->SetPassThrough(false);
        client->SetHost("127.0.0.1");
        client->SetPort(server.Port());
        client->SetReadTimeout(kvtest::PatientMs);
        client->OpenConnection();
    }
    void Finish()
    {
        client->IOHandler()->CloseChannel();
        for (const auto& d : server.Finish())
            ADD_FAILURE() << d;
    }
};

const TKvSASLCodes Success{"235"};
const TKvSASLCodes Continue{"334"};

} // namespace

TEST(SASLMechanisms, ParseServerMechanismsReadsBothSpellings)
{
    struct Case {
        const char* what;
        TStringList lines;
        std::vector<std::string> names;
    } cases[] = {
        {"blank, mixed case", {"auth Login plain"}, {"LOGIN", "PLAIN"}},
        {"equals sign", {"AUTH=LOGIN"}, {"LOGIN"}},
        {"both lines, repeat dropped", {"AUTH LOGIN PLAIN", "AUTH=LOGIN CRAM-MD5"}, {"LOGIN", "PLAIN", "CRAM-MD5"}},
        {"several blanks", {"AUTH   LOGIN    PLAIN  "}, {"LOGIN", "PLAIN"}},
        {"equals inside the names", {"AUTH=LOGIN=PLAIN"}, {"LOGIN", "PLAIN"}},
        {"only the word", {"AUTH"}, {}},
        {"longer word", {"AUTHX LOGIN", "XAUTH LOGIN"}, {}},
        {"other capabilities around", {"PIPELINING", "SIZE 1000", "AUTH PLAIN", "8BITMIME"}, {"PLAIN"}},
        {"empty list", {}, {}},
        // The list compares in the program's code page: Cyrillic names repeat in either case.
        {"repeat beyond ASCII", {"AUTH \xE8\xEC\xFF \xC8\xCC\xDF X-\xFF"}, {"\xE8\xEC\xFF", "X-\xFF"}},
    };
    for (auto& c : cases) {
        auto names = TKvSASLEntries::ParseServerMechanisms(&c.lines, "AUTH");
        EXPECT_EQ(Names(names.get()), c.names) << c.what;
    }
    EXPECT_EQ(TKvSASLEntries::ParseServerMechanisms(nullptr, "AUTH"), nullptr);
}

// A hostile server may offer a list of any length; each name is still kept once, in order, over
// lines of both spellings, whatever its case.
TEST(SASLMechanisms, ParseServerMechanismsReadsAHundredThousandNames)
{
    constexpr int kCount = 100'000;
    std::string blank = "AUTH", equals = "auth=", tail = "AUTH";
    std::vector<std::string> want;
    const auto name = [](int i, const char* letter) {
        std::string n(letter);
        n.append(std::to_string(i)).append(*letter == 'M' ? "-X" : "-x");
        return n;
    };
    for (int i = 0; i < kCount; ++i) {
        // Half the names come first on the second line; every name comes again on the third.
        std::string& line = i % 2 == 0 ? blank : equals;
        line.append(i % 2 == 0 ? " " : "=").append(name(i, "M"));
        tail.append(" ").append(name(kCount - 1 - i, "m"));
    }
    for (int i = 0; i < kCount; i += 2)
        want.push_back(name(i, "M"));
    for (int i = 1; i < kCount; i += 2)
        want.push_back(name(i, "M"));
    tail.append(" NEW");
    const TStringList lines{"PIPELINING", blank, equals, tail, "8BITMIME"};
    want.push_back("NEW");
    auto names = TKvSASLEntries::ParseServerMechanisms(&lines, "AUTH");
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->Count(), kCount + 1);
    EXPECT_TRUE(Names(names.get()) == want) << "the names differ from the offered ones in their order";
}

TEST(SASLMechanisms, InstanceListHoldsEveryLiveMechanismAcrossThreads)
{
    const int before = SASLInstanceList().Count();
    auto mech = NewComponent<BareMech>();
    EXPECT_TRUE(SASLInstanceList().Contains(mech.get()));
    SASLInstanceList().Add(mech.get()); // listed already: no second entry
    EXPECT_EQ(SASLInstanceList().Count(), before + 1);
    {
        TComponent owner;
        BareMech* owned = NewOwnedComponent<BareMech>(owner);
        EXPECT_TRUE(SASLInstanceList().Contains(owned));
    }
    EXPECT_EQ(SASLInstanceList().Count(), before + 1);
    mech.reset();
    EXPECT_EQ(SASLInstanceList().Count(), before);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i)
                NewComponent<BareMech>();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(SASLInstanceList().Count(), before);
}

TEST(SASLMechanisms, BaseMechanismIsNeverOffered)
{
    auto bare = NewComponent<BareMech>();
    auto named = NewComponent<RecordingMech>(std::string("LOGIN"));
    TStringList offered{"PLAIN", "login", ""};
    EXPECT_EQ(TKvSASL::ClassMechanismName(), "");
    EXPECT_FALSE(bare->IsOfferedIn(&offered));
    EXPECT_TRUE(named->IsOfferedIn(&offered));
    EXPECT_FALSE(named->IsOfferedIn(nullptr));
    TStringList partial{"LOGINX"};
    EXPECT_FALSE(named->IsOfferedIn(&partial));
}

TEST(SASLMechanisms, EntriesCopyRemoveAndName)
{
    auto a = NewComponent<RecordingMech>(std::string("ALPHA"));
    auto b = NewComponent<RecordingMech>(std::string("BETA"));
    TKvSASLEntries entries;
    entries.Add()->SetSASL(a.get());
    entries.Add()->SetSASL(b.get());
    entries.Add()->SetSASL(a.get());
    entries.Add();
    EXPECT_EQ(entries[0]->GetDisplayName(), "ALPHA");
    EXPECT_EQ(entries[3]->GetDisplayName(), "TKvSASLListEntry");

    TKvSASLEntries copy;
    copy.Assign(&entries);
    ASSERT_EQ(copy.Count(), 4);
    EXPECT_EQ(copy[1]->SASL(), b.get());

    entries.RemoveByComponent(a.get());
    ASSERT_EQ(entries.Count(), 2);
    EXPECT_EQ(entries[0]->SASL(), b.get());
    EXPECT_EQ(entries[1]->SASL(), nullptr);

    TStringList notAnEntry;
    EXPECT_THROW(entries[0]->Assign(&notAnEntry), EKvConvertError);
}

TEST(SASLMechanisms, LastEntryIsTriedFirstAndRefusalsMoveOn)
{
    // C is refused outright, B runs a two-challenge exchange that succeeds; A is never asked.
    Session s("sasl-last-entry-first.txt");
    auto a = NewComponent<RecordingMech>(std::string("ALPHA"));
    auto b = NewComponent<RecordingMech>(std::string("BETA"));
    auto c = NewComponent<RecordingMech>(std::string("GAMMA"));
    TKvSASLEntries entries;
    for (TKvSASL* m : {static_cast<TKvSASL*>(a.get()), static_cast<TKvSASL*>(b.get()), static_cast<TKvSASL*>(c.get()),
                       static_cast<TKvSASL*>(c.get())})
        entries.Add()->SetSASL(m);
    TStringList caps{"PIPELINING", "AUTH ALPHA", "AUTH=BETA GAMMA"};
    EXPECT_TRUE(entries.LoginWithMechanisms("AUTH", Success, Continue, *s.client, &caps, "AUTH"));
    EXPECT_TRUE(c->calls.empty());
    EXPECT_EQ(b->calls, (std::vector<std::string>{"start:one", "continue:two", "finish"}));
    EXPECT_TRUE(a->calls.empty());
    s.Finish();
}

TEST(SASLMechanisms, ExchangeEndingsAndOfferedFilter)
{
    // A first reply of success: no challenge, neither start nor finish. Then a refusal in the
    // middle: finish, false. An unoffered mechanism is skipped without a command.
    {
        Session s("sasl-first-reply-success.txt");
        auto b = NewComponent<RecordingMech>(std::string("BETA"));
        auto x = NewComponent<RecordingMech>(std::string("OTHER"));
        TKvSASLEntries entries;
        entries.Add()->SetSASL(b.get());
        entries.Add()->SetSASL(x.get());
        TStringList caps{"AUTH BETA"};
        EXPECT_TRUE(entries.LoginWithMechanisms("AUTH", Success, Continue, *s.client, &caps, "AUTH"));
        EXPECT_TRUE(b->calls.empty());
        s.Finish();
    }
    {
        // Absent capability lines make every listed mechanism a candidate.
        Session s("sasl-refused-midway.txt");
        auto a = NewComponent<RecordingMech>(std::string("ALPHA"));
        auto b = NewComponent<RecordingMech>(std::string("BETA"));
        TKvSASLEntries entries;
        entries.Add()->SetSASL(a.get());
        entries.Add()->SetSASL(b.get());
        EXPECT_FALSE(entries.LoginWithMechanisms("AUTH", Success, Continue, *s.client, nullptr, "AUTH"));
        EXPECT_EQ(b->calls, (std::vector<std::string>{"start:c", "finish"}));
        EXPECT_TRUE(a->calls.empty());
        s.Finish();
    }
    {
        // An empty capability list offers nothing: no command at all (the client is not even
        // connected, so a command would raise).
        auto client = NewComponent<SMTPReplies>();
        auto a = NewComponent<RecordingMech>(std::string("ALPHA"));
        TKvSASLEntries entries;
        entries.Add()->SetSASL(a.get());
        TStringList caps;
        EXPECT_FALSE(entries.LoginWithMechanisms("AUTH", Success, Continue, *client, &caps, "AUTH"));
    }
    EXPECT_TRUE(TKvSASLEntries::IsNeitherCode("500", Success, Continue));
    EXPECT_FALSE(TKvSASLEntries::IsNeitherCode("334", Success, Continue));
    EXPECT_TRUE(TKvSASLEntries::IsNeitherCode("235 ", Success, Continue));
}
