// The wait for a reply on a line slower than loopback (a relay that passes the client's bytes at
// a set rate): a command that is still on its way when its last byte has left here is answered
// within the time-out, because the time-out counts from when the server has it.
#include "KvReplyRFC.h"
#include "KvTCPClient.h"
#include "NetLayerTestServer.h"
#include "PythonRunner.h"
#include "RateRelay.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <string>

using namespace kvtest;

TEST(ConnectionSlowLine, TheReplysTimeOutCountsFromWhenTheServerHasTheCommand)
{
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3 for the relay";
    // 200 KB go into the system's send buffer at once and take some 4 s to reach the server at
    // 50,000 bytes a second; the server answers the moment it has the last line. The time-out is
    // 1 s.
    const std::string bulk = std::string(199998, 'x') + "\r\n";
    TestServer server([&](int fd) {
        std::string got;
        char buffer[65536];
        while (got.find("END\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            got.append(buffer, size_t(n));
        }
        SendAll(fd, got == bulk + "END\r\n" ? "250 all there\r\n" : "554 not what was sent\r\n");
        DrainUntilClosed(fd);
    });
    RateRelay relay(server.Port(), {.bytesPerSecond = 50000});
    auto client = NewComponent<TKvTCPClient>();
    client->SetHost("127.0.0.1");
    client->SetPort(relay.Port());
    client->SetReadTimeout(1000);
    client->OpenConnection();
    const Stopwatch watch;
    client->IOHandler()->WriteText(bulk);
    EXPECT_EQ(client->SendCommand("END", int16_t(250)), 250);
    EXPECT_GE(watch.Ms(), 2000) << "the line was not slow";
    client->DropConnection(false);
}
