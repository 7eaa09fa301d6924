// The explicit-TLS switch: the TLS mode with its checks and port swap, the failure handlers,
// and STARTTLS end to end: the SMTP client's step over the switch, against the scripted server
// with the TLS handler.
#include "ScriptedServer.h"
#include "TestCertificates.h"
#include "client/KvExplicitTLSClientServerBase.h"
#include "smtp/KvSMTP.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// The SMTP client, whose STARTTLS step drives the switch, against the scripted server with TLS.
struct TLSSession {
    kvtest::StatusRecorder statuses;
    kvtest::ScriptedServer server;
    std::unique_ptr<TKvSMTP> client = NewComponent<TKvSMTP>();
    TKvSSLIOHandlerSocketOpenSSL* ssl = nullptr;

    explicit TLSSession(const std::string& file, TKvUseTLS mode, bool trustCA = true)
        : server(kvtest::Transcript::Load(kvtest::DataPath("smtp/" + file)),
                 kvtest::ScriptCertificates::Get().ServerContext())
    {
        if (trustCA) {
            ssl = kvtest::UseTrustingTLSHandler(*client);
        } else {
            ssl = NewOwnedComponent<TKvSSLIOHandlerSocketOpenSSL>(*client);
            client->SetIOHandler(ssl);
        }
        ssl->OnStatus = statuses.Handler();
        client->OnStatus = statuses.Handler();
        client->HeloName = "client.example.org";
        client->SetHost("127.0.0.1");
        client->SetPort(server.Port());
        client->SetReadTimeout(kvtest::PatientMs);
        client->SetUseTLS(mode);
    }

    kvtest::Outcome Play(const std::function<void(TKvSMTP&)>& action)
    {
        auto outcome = kvtest::RunClient([&] { action(*client); }, client.get(), &statuses.texts);
        for (const auto& d : kvtest::CompareOutcome(server.Script().outcome, outcome))
            ADD_FAILURE() << server.Script().name << ": " << d;
        ssl->CloseChannel();
        for (const auto& d : server.Finish())
            ADD_FAILURE() << d;
        return outcome;
    }
};

} // namespace

TEST(ExplicitTLS, TLSModesNeedAnSSLHandler)
{
    auto c = NewComponent<TKvExplicitTLSClient>();
    EXPECT_EQ(c->UseTLS(), utNoTLSSupport);
    for (TKvUseTLS mode : {utUseImplicitTLS, utUseRequireTLS, utUseExplicitTLS}) {
        try {
            c->SetUseTLS(mode);
            FAIL();
        } catch (const EKvTLSClientSSLIOHandlerRequred& e) {
            EXPECT_EQ(e.Message(), "SSL IOHandler is required for this setting");
        }
        EXPECT_EQ(c->UseTLS(), utNoTLSSupport);
    }
    EXPECT_NO_THROW(c->SetUseTLS(utNoTLSSupport));
    auto plain = TKvIOHandler::NewDefaultHandler();
    c->SetIOHandler(plain.get());
    EXPECT_THROW(c->SetUseTLS(utUseExplicitTLS), EKvTLSClientSSLIOHandlerRequred);
}

TEST(ExplicitTLS, ImplicitModeSwapsThePorts)
{
    auto c = NewComponent<TKvExplicitTLSClient>();
    TKvSSLIOHandlerSocketOpenSSL ssl;
    c->SetIOHandler(&ssl);
    c->RegularPort = 25;
    c->ImplicitTLSPort = 465;
    struct Step {
        TKvUseTLS mode;
        int portBefore;
        int portAfter;
    } steps[] = {
        {utUseImplicitTLS, 25, 465}, {utNoTLSSupport, 465, 25},   {utUseImplicitTLS, 2525, 2525},
        {utUseRequireTLS, 465, 25},  {utUseExplicitTLS, 465, 25}, {utUseExplicitTLS, 465, 465}, // same value
    };
    for (const auto& s : steps) {
        c->SetPort(s.portBefore);
        c->SetUseTLS(s.mode);
        EXPECT_EQ(c->Port(), s.portAfter) << s.mode << " from " << s.portBefore;
        EXPECT_EQ(ssl.Port(), s.portAfter);
    }
}

TEST(ExplicitTLS, PlainHandlerAndLoadingFallBackToNoTLS)
{
    auto c = NewComponent<TKvExplicitTLSClient>();
    TKvSSLIOHandlerSocketOpenSSL ssl;
    c->SetIOHandler(&ssl);
    c->SetUseTLS(utUseRequireTLS);
    auto plain = TKvIOHandler::NewDefaultHandler();
    c->SetIOHandler(plain.get());
    EXPECT_EQ(c->UseTLS(), utNoTLSSupport);

    // A stored form sets the value without checks; Loaded finds no SSL handler and resets it.
    c->BeginLoading();
    c->SetUseTLS(utUseExplicitTLS);
    EXPECT_EQ(c->UseTLS(), utUseExplicitTLS);
    c->Loaded();
    EXPECT_EQ(c->UseTLS(), utNoTLSSupport);

    // With an SSL handler the loaded value stays.
    c->SetIOHandler(&ssl);
    c->BeginLoading();
    c->SetUseTLS(utUseExplicitTLS);
    c->Loaded();
    EXPECT_EQ(c->UseTLS(), utUseExplicitTLS);
    c->SetIOHandler(nullptr);
}

TEST(ExplicitTLS, ATLSModeWhoseHandlerWentDoesNotConnectInPlainText)
{
    auto c = NewComponent<TKvExplicitTLSClient>();
    c->SetHost("127.0.0.1");
    c->SetPort(25);
    {
        TKvSSLIOHandlerSocketOpenSSL ssl;
        c->SetIOHandler(&ssl);
        c->SetUseTLS(utUseRequireTLS);
    }
    EXPECT_EQ(c->IOHandler(), nullptr);
    EXPECT_THROW(c->OpenConnection(), EKvTLSClientSSLIOHandlerRequred);
    EXPECT_EQ(c->IOHandler(), nullptr);
}

TEST(ExplicitTLS, ModeCannotChangeWhileConnected)
{
    TLSSession s("starttls-not-offered-explicit.txt", utUseExplicitTLS);
    s.Play([](TKvSMTP& c) {
        c.OpenConnection();
        for (TKvUseTLS mode : {utUseExplicitTLS, utNoTLSSupport}) {
            try {
                c.SetUseTLS(mode);
                ADD_FAILURE() << "no error for " << mode;
            } catch (const EKvTLSClientCanNotSetWhileConnected& e) {
                EXPECT_EQ(e.Message(), "This value can not be set while the client is connected.");
            }
        }
        EXPECT_EQ(c.UseTLS(), utUseExplicitTLS);
        c.NegotiateTLS();
        c.SendCommand("NOOP", 250);
    });
}

TEST(ExplicitTLS, NotOfferedOrRefused)
{
    struct Case {
        const char* file;
        TKvUseTLS mode;
        int event; // -1 unassigned, else the VContinue the event gives
    } cases[] = {
        {"starttls-not-offered-required.txt", utUseRequireTLS, -1},
        {"starttls-not-offered-required.txt", utUseRequireTLS, 1}, // require ignores the event
        {"starttls-not-offered-required.txt", utUseExplicitTLS, 0},
        {"starttls-not-offered-explicit.txt", utUseExplicitTLS, -1},
        {"starttls-not-offered-explicit.txt", utUseExplicitTLS, 1},
        {"starttls-refused.txt", utUseExplicitTLS, -1},
        {"starttls-refused.txt", utUseRequireTLS, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " mode " + std::to_string(c.mode) + " event " + std::to_string(c.event));
        TLSSession s(c.file, c.mode);
        int fired = 0;
        if (c.event >= 0) {
            auto handler = [&](TObject* sender, bool& goOn) {
                EXPECT_EQ(sender, s.client.get());
                ++fired;
                goOn = c.event == 1;
            };
            s.client->OnTLSNotAvailable = handler;
            s.client->OnStartTLSRefused = handler;
        }
        // The error says which of the two it was, for the caller's own words.
        const bool refused = std::string_view(c.file) == "starttls-refused.txt";
        s.Play([&](TKvSMTP& client) {
            try {
                client.OpenConnection();
                client.NegotiateTLS();
                client.SendCommand("NOOP", 250);
            } catch (const EKvTLSClientTLSNotAvailable& e) {
                EXPECT_EQ(e.StartTLSRefused, refused);
                throw;
            }
        });
        EXPECT_EQ(fired, c.event >= 0 && c.mode == utUseExplicitTLS ? 1 : 0);
        EXPECT_TRUE(s.ssl->PassThrough());
    }
}

TEST(ExplicitTLS, EventPresetsFollowTheFailure)
{
    auto c = NewComponent<TKvExplicitTLSClient>();
    std::vector<bool> presets;
    auto record = [&](TObject*, bool& goOn) {
        presets.push_back(goOn);
        goOn = true;
    };
    c->OnTLSNotAvailable = record;
    c->OnStartTLSRefused = record;
    c->OnTLSActivationFailed = record;
    c->HandleTLSNotAvailable();
    c->HandleStartTLSRefused();
    c->HandleTLSActivationFailed();
    EXPECT_EQ(presets, (std::vector<bool>{true, false, false}));
    // Unassigned: the presets decide.
    c->OnTLSNotAvailable = nullptr;
    c->OnStartTLSRefused = nullptr;
    c->OnTLSActivationFailed = nullptr;
    EXPECT_NO_THROW(c->HandleTLSNotAvailable());
    EXPECT_THROW(c->HandleStartTLSRefused(), EKvTLSClientTLSNotAvailable);
    EXPECT_THROW(c->HandleTLSActivationFailed(), EKvTLSClientTLSHandShakeFailed);
}

TEST(ExplicitTLS, StartTLSSwitchesAndGreetsAgain)
{
    TLSSession s("starttls-switch.txt", utUseRequireTLS);
    s.Play([&](TKvSMTP& c) {
        c.OpenConnection();
        EXPECT_EQ(c.ServerCapabilities().Lines(), (std::vector<std::string>{"PIPELINING", "STARTTLS"}));
        c.NegotiateTLS();
        EXPECT_FALSE(s.ssl->PassThrough());
        EXPECT_FALSE(s.ssl->TLSVersion().empty());
        EXPECT_EQ(c.ServerCapabilities().Lines(), (std::vector<std::string>{"AUTH LOGIN"}));
        c.SendCommand("NOOP", 250);
        EXPECT_EQ(c.LastReply()->Text()[0], "ok over TLS");
        c.NegotiateTLS(); // already TLS: nothing is sent
        c.Disconnect();
        c.OpenConnection();
        EXPECT_TRUE(s.ssl->PassThrough());
        c.Disconnect();
    });
}

TEST(ExplicitTLS, FailedSwitchIsAnErrorAndEndsTheSession)
{
    // The error tells why: never the bare "SSL is not available on this server.".
    struct Case {
        const char* file;
        bool trustCA;
    } cases[] = {
        {"starttls-untrusted.txt", false},    // certificate verification
        {"starttls-injected-data.txt", true}, // plain data right after the go-ahead
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TLSSession s(c.file, utUseExplicitTLS, c.trustCA);
        auto outcome = s.Play([](TKvSMTP& cl) {
            cl.OpenConnection();
            cl.NegotiateTLS();
        });
        EXPECT_TRUE(outcome.exception == "EKvTLSVerifyError" || outcome.exception == "EKvTLSClientTLSHandShakeFailed")
            << outcome.exception;
        EXPECT_FALSE(outcome.message.empty());
        EXPECT_NE(outcome.message, "SSL is not available on this server.");
        EXPECT_FALSE(s.ssl->Opened());
    }
}

namespace {

// A TLS handler whose handshake fails with a given error, to see what the switch makes of it.
class FailingTLSHandler : public TKvSSLIOHandlerSocketBase {
public:
    KV_CLASS_NAME(FailingTLSHandler)
    using TKvSSLIOHandlerSocketBase::TKvSSLIOHandlerSocketBase;
    std::function<void()> fail;

protected:
    void StartTLS() override { fail(); }
    void EndTLS() override {}
    bool TLSActive() const override { return false; }
};

} // namespace

TEST(ExplicitTLS, TheHandshakesReasonReachesTheCaller)
{
    // A certificate that does not verify arrives as the handler raised it (class, reason, host);
    // any other failure keeps the switch's class with the handler's text. No QUIT follows on a
    // channel whose handshake failed.
    struct Case {
        const char* what;
        std::function<void()> fail;
        const char* exception;
        const char* message;
    } cases[] = {
        {"verification", [] { throw EKvTLSVerifyError("certificate has expired", tvfExpired, "mx.example.org"); },
         "EKvTLSVerifyError", "certificate has expired"},
        {"handshake", [] { throw EKvTLSHandshakeError("TLS handshake failed: wrong version number"); },
         "EKvTLSClientTLSHandShakeFailed", "TLS handshake failed: wrong version number"},
        {"time-out", [] { throw EKvReadTimeout(); }, "EKvTLSClientTLSHandShakeFailed", "Read timed out."},
        {"no text", [] { throw EKvTLSHandshakeError(""); }, "EKvTLSClientTLSHandShakeFailed",
         "SSL is not available on this server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::ScriptedServer server(kvtest::Transcript::Load(kvtest::DataPath("smtp/starttls-handshake-fails.txt")));
        auto client = NewComponent<TKvSMTP>();
        client->HeloName = "client.example.org";
        auto handler = std::make_unique<FailingTLSHandler>();
        handler->fail = c.fail;
        client->SetHost("127.0.0.1");
        client->SetPort(server.Port());
        client->SetReadTimeout(kvtest::PatientMs);
        client->SetIOHandler(handler.get());
        client->SetUseTLS(utUseExplicitTLS);
        auto outcome = kvtest::RunClient([&] {
            client->OpenConnection();
            try {
                client->NegotiateTLS();
            } catch (const EKvTLSVerifyError& e) {
                EXPECT_EQ(e.Failure, tvfExpired);
                EXPECT_EQ(e.Host, "mx.example.org");
                throw;
            }
        });
        EXPECT_EQ(outcome.exception, c.exception);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_FALSE(client->IsConnected());
        client->SetIOHandler(nullptr);
        for (const auto& d : server.Finish())
            ADD_FAILURE() << d;
    }
}
