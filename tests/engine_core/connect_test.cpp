// Connect, Disconnect and shutdown over pseudo-terminal ports and the real server.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstdlib>
#include <string>

#include "engine_fixture.h"
#include "support/pty_ports.h"

using namespace testframes;

namespace {

// COM1 and COM2 in a temporary KESTRIX_PORT_DIR; the test writes the line's
// bytes into the pty masters.
class PtyPorts : public tsupport::PtyPortPair {
public:
    // Bytes as heard on port 1 (master side) or 2 (slave side).
    void Send(int port, const Bytes& bytes) { ASSERT_TRUE(PtyPortPair::Send(port, bytes)); }
};

class Connecting : public ::testing::Test {
protected:
    void SetUp() override {
        m_f.doc.m_masterPortNumber = 1;
        m_f.doc.m_slavePortNumber = 2;
        m_f.doc.m_serial.baudRate = 38400;
        m_f.doc.m_serial.parity = 0;
        m_f.doc.m_tcpPort = FreePort();
    }
    // Dispatches what the library posts until pred holds or time runs out.
    template <class Pred>
    bool Pump(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        PostedMessage m;
        while (!pred()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !m_f.queue.WaitPop(m, left)) return pred();
            m_lastEvent = m_f.engine.HandleMessage(m.message, m.wParam, std::move(m.frame));
        }
        return true;
    }

    PtyPorts m_ports;
    EngineFixture m_f;
    MonitorEngine::Event m_lastEvent = MonitorEngine::Event::None;
};

TEST_F(Connecting, ConnectDisconnectConnectKeepsTheServer) {
    const auto first = m_f.engine.Connect();
    ASSERT_TRUE(first.serialOpened);
    EXPECT_FALSE(first.serverFailed);
    EXPECT_TRUE(m_f.engine.Connected());
    EXPECT_EQ(m_f.engine.m_serverHandle, MBAP_SERVER_HANDLE);
    TcpClient client(m_f.doc.m_tcpPort);
    ASSERT_TRUE(client.Connect());

    // A transaction through the serial link reaches the client.
    m_ports.Send(1, Rtu(ReadPoll(1, 3, 100, 2)));
    ASSERT_TRUE(Pump([&] { return m_f.Stats().m_frameCount[0] == 1; }));
    m_ports.Send(2, Rtu(RegisterResponse(1, 3, {0xBEEF, 7})));
    ASSERT_TRUE(Pump([&] { return m_f.Stats().m_frameCount[1] == 1; }));
    EXPECT_EQ(m_f.Stats().m_timedResponses, 1u);
    EXPECT_EQ(client.Registers(1, 100, 2), (std::vector<uint16_t>{0xBEEF, 7}));

    m_f.engine.OnDisconnect();
    EXPECT_EQ(m_f.engine.m_masterHandle, -1);
    EXPECT_EQ(m_f.engine.m_slaveHandle, -1);
    EXPECT_EQ(m_f.engine.m_serverHandle, MBAP_SERVER_HANDLE);
    EXPECT_EQ(client.Registers(1, 100, 2), (std::vector<uint16_t>{0xBEEF, 7}))
        << "blocks stay served after Disconnect";

    m_f.doc.m_tcpPort = 1;  // never asked for again: the open server stays
    const auto second = m_f.engine.Connect();
    EXPECT_TRUE(second.serialOpened);
    EXPECT_FALSE(second.serverFailed);
    EXPECT_EQ(m_f.engine.m_serverHandle, MBAP_SERVER_HANDLE);
    EXPECT_EQ(client.Registers(1, 100, 2), (std::vector<uint16_t>{0xBEEF, 7}))
        << "the same client connection is still served";
    EXPECT_FALSE(Pump([&] { return m_lastEvent == MonitorEngine::Event::ServerFailed; },
                      std::chrono::milliseconds(100)));
}

// A poll heard before Connect is answered by nothing after it, in either view.
TEST_F(Connecting, ConnectDropsThePendingPollForBothViews) {
    m_f.engine.SetAnswerTimeout(0);
    m_f.Master(ReadPoll(1, 3, 100, 2), 1000);
    ASSERT_TRUE(m_f.engine.Connect().serialOpened);
    m_f.Slave(RegisterResponse(1, 3, {7, 8}), 1020);
    const DeviceRow row = m_f.engine.Devices().Rows().at(0);
    EXPECT_EQ(row.answered, 0u);
    EXPECT_EQ(row.timedResponses, 0u);
    EXPECT_EQ(m_f.Stats().m_timedResponses, 0u);
}

TEST_F(Connecting, MissingPortOpensNothing) {
    m_f.doc.m_slavePortNumber = 7;  // no COM7 in the port directory
    const auto result = m_f.engine.Connect();
    EXPECT_FALSE(result.serialOpened);
    EXPECT_EQ(m_f.engine.m_masterHandle, -1);
    EXPECT_EQ(m_f.engine.m_slaveHandle, -1);
    EXPECT_EQ(m_f.engine.m_serverHandle, -1);
    // The master port was closed again: it opens once more.
    m_f.doc.m_slavePortNumber = 2;
    EXPECT_TRUE(m_f.engine.Connect().serialOpened);
}

TEST_F(Connecting, PortInUseIsReportedAndAskedForAgain) {
    // Hold the service port the way a second program would.
    const int holder = tsupport::HoldPort(m_f.doc.m_tcpPort);
    ASSERT_GE(holder, 0);

    const auto result = m_f.engine.Connect();
    ASSERT_TRUE(result.serialOpened);
    ASSERT_TRUE(Pump([&] { return m_lastEvent == MonitorEngine::Event::ServerFailed; }));
    EXPECT_EQ(m_f.engine.m_serverHandle, -1);
    close(holder);

    // The next Connect asks for the port again and this time serves.
    m_f.engine.OnDisconnect();
    bool opened = false;
    for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
        // The failed server may still be winding down on its own thread.
        opened = m_f.engine.Connect().serverFailed == false && m_f.engine.ServerOpen();
        if (!opened) {
            m_f.engine.OnDisconnect();
            usleep(10'000);
        }
    }
    ASSERT_TRUE(opened);
    TcpClient client(m_f.doc.m_tcpPort);
    EXPECT_TRUE(client.Connect());
}

TEST_F(Connecting, ShutdownClosesAll) {
    ASSERT_TRUE(m_f.engine.Connect().serialOpened);
    m_f.ReadRegisters(1, 0, {1});
    m_f.engine.Shutdown();
    EXPECT_FALSE(m_f.engine.Connected());
    EXPECT_FALSE(m_f.engine.ServerOpen());
    EXPECT_TRUE(m_f.engine.m_pointDatabase.empty());
    // The ports are free: a new engine opens them again.
    EngineFixture other;
    other.doc.m_tcpPort = FreePort();
    EXPECT_TRUE(other.engine.Connect().serialOpened);
}

}  // namespace
