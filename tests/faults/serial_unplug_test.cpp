// A serial adapter pulled out during capture: the reader must neither spin
// nor crash, and Disconnect followed by Connect on new ports must work.
#include <memory>

#include "event_queue.h"
#include "fault_support.h"
#include "frames.h"
#include "monitor_engine.h"

namespace {

using faults::PtyPorts;
using testframes::ReadPoll;
using testframes::RegisterResponse;
using testframes::Rtu;

class Unplugged : public ::testing::TestWithParam<int> {
protected:
    Unplugged()
        : m_doc(m_app, "/nonexistent/tavrel-fault.cfg"), m_engine(m_doc, m_app, m_queue.Window()) {
        m_doc.m_serial.baudRate = 19200;  // 10 ms of silence ends a frame
        m_doc.m_tcpPort = faults::FreePort();
        m_engine.SetMessageSink([this](std::unique_ptr<MonitorMessage>) { ++m_shown; });
    }
    ~Unplugged() override { unsetenv("KESTRIX_PORT_DIR"); }

    // Hands what the library posts to the engine for the given time, or
    // until `frames` messages have been shown.
    void Pump(std::chrono::milliseconds limit, int frames = -1) {
        const auto end = std::chrono::steady_clock::now() + limit;
        PostedMessage m;
        while (frames < 0 || m_shown < frames) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            if (m_queue.WaitPop(m, left))
                m_engine.HandleMessage(m.message, m.wParam, std::move(m.frame));
        }
    }
    // One register read on the line; waits for both frames to be shown.
    void Transaction(PtyPorts& ports, uint16_t value) {
        const int before = m_shown;
        ASSERT_TRUE(ports.Send(1, Rtu(ReadPoll(1, 3, 0, 1))));
        Pump(std::chrono::milliseconds(3000), before + 1);
        ASSERT_TRUE(ports.Send(2, Rtu(RegisterResponse(1, 3, {value}))));
        Pump(std::chrono::milliseconds(3000), before + 2);
        ASSERT_EQ(m_shown, before + 2);
    }

    AppState m_app;
    CTavrelDoc m_doc;
    EventQueue m_queue;
    MonitorEngine m_engine;
    int m_shown = 0;
};

// Port 1, port 2, or both (0) pulled; the first case also mid-frame.
TEST_P(Unplugged, NoBusyLoopAndReconnectWorks) {
    {
        PtyPorts ports;
        ASSERT_TRUE(m_engine.Connect().serialOpened);
        Transaction(ports, 0x1234);
        ASSERT_TRUE(m_engine.Connected());

        ports.Send(1, {0x01, 0x03, 0x00});  // a frame in hand when the device goes
        const int which = GetParam();
        if (which != 2) ports.Unplug(1);
        if (which != 1) ports.Unplug(2);

        // A reader that kept polling a hung-up descriptor would burn a core here.
        const double cpuBefore = faults::ProcessCpuSeconds();
        Pump(std::chrono::milliseconds(300));
        const double cpu = faults::ProcessCpuSeconds() - cpuBefore;
        EXPECT_LT(cpu, 0.1) << "CPU seconds in 300 ms after the port vanished";

        m_engine.OnDisconnect();
        EXPECT_FALSE(m_engine.Connected());
        EXPECT_TRUE(m_engine.ServerOpen());
    }
    const uint32_t mastersBefore = m_app.m_stats.m_frameCount[0];
    PtyPorts fresh;
    ASSERT_TRUE(m_engine.Connect().serialOpened);
    Transaction(fresh, 0x5678);
    EXPECT_GT(m_app.m_stats.m_frameCount[0], mastersBefore);
    ASSERT_EQ(m_engine.m_pointDatabase.size(), 1u);
    EXPECT_EQ(m_engine.m_pointDatabase[0]->LoadValue(0), 0x5678);
    m_engine.OnDisconnect();
}

INSTANTIATE_TEST_SUITE_P(Side, Unplugged, ::testing::Values(1, 2, 0),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == 1   ? std::string("MasterPort")
                                    : p.param == 2 ? std::string("SlavePort")
                                                   : std::string("BothPorts");
                         });

}  // namespace
