// The headless monitor on a tapped line between peers nobody here wrote,
// read back by a Modbus/TCP client.
#include <string>
#include <vector>

#include "e2e_support.h"
#include "engine_fixture.h"
#include "line_values.h"
#include "support/pty_ports.h"
#include "tavrel_doc.h"

using testframes::TcpClient;

namespace {

using namespace e2e;

struct LineCase {
    const char* name;
    int mode;
    uint32_t baud;
    const char* busTurnaroundMs = nullptr;  // set: one bus tap heard by one port
};

class TappedLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(TappedLine, ServesWhatTheSlaveHoldsUntilStale) {
    if (std::string(E2E_LINESIM).empty()) GTEST_SKIP() << "linesim is not built in this tree";
    const LineCase& c = GetParam();
    TempDir tmp;
    const fs::path line = tmp.Path() / "line";
    fs::create_directories(line);
    const bool bus = c.busTurnaroundMs != nullptr;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), c.baud, c.mode, bus ? 1 : 2);
    const std::string baud = std::to_string(c.baud);

    std::vector<std::string> relayArgs = {E2E_LINESIM, "relay", "--dir",    line.string(),
                                          "--baud",    baud,    "--parity", "N"};
    const std::vector<std::string> taps =
        bus ? std::vector<std::string>{"--bus-tap", "1", "--turnaround", c.busTurnaroundMs}
            : std::vector<std::string>{"--master-tap", "1", "--slave-tap", "2"};
    relayArgs.insert(relayArgs.end(), taps.begin(), taps.end());
    Child relay(relayArgs, {}, "", (tmp.Path() / "linesim.err").string(), /*pipeOut=*/true);
    ASSERT_TRUE(relay.Started());
    ASSERT_TRUE(relay.WaitForLine("ready", 10s)) << ReadFile(tmp.Path() / "linesim.err");

    const fs::path out = tmp.Path() / "monitor.out", err = tmp.Path() / "monitor.err";
    Child tavrel({monitor.exe.string(), "--headless", monitor.config.string()},
                 {"KESTRIX_PORT_DIR=" + line.string()}, out.string(), err.string());
    ASSERT_TRUE(tavrel.Started());

    const std::string seconds = "30";  // bounds the peers if the test dies
    const bool rtu = c.mode == MODE_RTU;
    std::vector<std::string> slaveArgs =
        rtu ? std::vector<std::string>{E2E_RTU_SLAVE, (line / "slave").string(), baud, seconds}
            : std::vector<std::string>{
                  E2E_PYTHON, E2E_ASCII_PEER, "slave", (line / "slave").string(), baud, seconds};
    std::vector<std::string> masterArgs =
        rtu ? std::vector<std::string>{E2E_RTU_MASTER, (line / "master").string(), baud, seconds}
            : std::vector<std::string>{
                  E2E_PYTHON, E2E_ASCII_PEER, "master", (line / "master").string(), baud, seconds};
    Child slave(slaveArgs, {}, "", (tmp.Path() / "slave.err").string());
    Child master(masterArgs, {}, "", (tmp.Path() / "master.err").string());
    ASSERT_TRUE(slave.Started());
    ASSERT_TRUE(master.Started());

    TcpClient client(monitor.tcpPort);
    ASSERT_TRUE(client.Connect()) << ReadFile(err);
    using namespace e2e;
    std::vector<uint16_t> holding, inputRegs;
    std::vector<uint8_t> coils, inputBits;
    for (int a = 0; a < kHoldingCount; ++a) holding.push_back(HoldingValue(kHoldingAddress + a));
    for (int a = 0; a < kInputRegCount; ++a)
        inputRegs.push_back(InputRegValue(kInputRegAddress + a));
    for (int a = 0; a < kCoilCount; ++a) coils.push_back(CoilValue(kCoilAddress + a));
    for (int a = 0; a < kInputBitCount; ++a)
        inputBits.push_back(InputBitValue(kInputBitAddress + a));

    // Every type is served once its first transaction passed the taps.
    ASSERT_TRUE(Eventually(
        [&] {
            return client.Registers(kUnit, kHoldingAddress, kHoldingCount) == holding &&
                   client.Registers(kUnit, kInputRegAddress, kInputRegCount, true) == inputRegs &&
                   client.Bits(kUnit, kCoilAddress, kCoilCount) == coils &&
                   client.Bits(kUnit, kInputBitAddress, kInputBitCount, true) == inputBits;
        },
        15s))
        << "monitor: " << ReadFile(err) << "\nmaster: " << ReadFile(tmp.Path() / "master.err")
        << "\nslave: " << ReadFile(tmp.Path() / "slave.err");

    // Points never polled and writes: exception 2.
    EXPECT_TRUE(client.Registers(kUnit, kHoldingAddress + kHoldingCount, 1).empty());
    EXPECT_EQ(client.Errno(), testframes::kIllegalAddress);
    EXPECT_TRUE(client.Registers(kUnit + 1, kHoldingAddress, 1).empty());
    EXPECT_EQ(client.Errno(), testframes::kIllegalAddress);
    modbus_set_slave(client.Context(), kUnit);
    EXPECT_EQ(modbus_write_register(client.Context(), kHoldingAddress, 5), -1);
    EXPECT_EQ(errno, testframes::kIllegalAddress);
    EXPECT_EQ(client.Registers(kUnit, kHoldingAddress, kHoldingCount), holding) << "not written";

    tavrel.Signal(SIGUSR1);
    EXPECT_TRUE(
        Eventually([&] { return ReadFile(out).find("Average: ") != std::string::npos; }, 5s));

    // The master stops: after the stale-data time (1 s) the values go.
    master.Signal(SIGTERM);
    ASSERT_TRUE(master.Wait(10s).has_value());
    const auto stopped = Clock::now();
    EXPECT_TRUE(Eventually(
        [&] {
            return client.Registers(kUnit, kHoldingAddress, kHoldingCount).empty() &&
                   client.Errno() == testframes::kIllegalAddress;
        },
        10s));
    EXPECT_GE(Clock::now() - stopped, 500ms) << "expired before the stale-data time";

    tavrel.Signal(SIGTERM);
    const auto status = tavrel.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << ReadFile(err);
    const std::string text = ReadFile(out);
    EXPECT_NE(text.find("\nM "), std::string::npos);
    EXPECT_NE(text.find("\nS "), std::string::npos);
    if (bus) {
        // A clean line: polls and responses alike, nearly all whole. A relay
        // stalled mid-frame by a busy machine may cut the odd one in two, and
        // a slow start may open the tap in the middle of a frame, whose tail
        // is not counted.
        int polls = 0, responses = 0, bad = 0;
        bool heardWhole = false;
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) {
            const bool frame = l.rfind("M ", 0) == 0 || l.rfind("S ", 0) == 0;
            const bool damaged = l.find(" BAD-") != std::string::npos;
            if (!frame || (damaged && !heardWhole)) continue;
            heardWhole = heardWhole || !damaged;
            polls += l.rfind("M ", 0) == 0;
            responses += l.rfind("S ", 0) == 0;
            bad += damaged;
        }
        EXPECT_GE(polls, 4) << "every point type polled";
        // One frame cut in two (two bad pieces) is forgiven however short the run.
        EXPECT_LE(bad * 10, polls + responses + 20) << text;
        EXPECT_NEAR(polls, responses, 2 + (polls + responses) / 10) << text;
    }
    EXPECT_NE(text.find("Total Number of Polls by Master: "), std::string::npos);
    EXPECT_EQ(text.find("\033["), std::string::npos) << "no colour codes into a file";
    // FILE is the configuration: saved back, and nothing beside the program.
    EXPECT_FALSE(fs::exists(monitor.exe.parent_path() / "tavrel.cfg"));
    AppState app;
    CTavrelDoc saved(app, monitor.config.string());
    EXPECT_EQ(saved.Load(), CTavrelDoc::LoadResult::Loaded);
    EXPECT_EQ(saved.m_tcpPort, monitor.tcpPort);
    // Standard error holds the start summary and the slaves going online,
    // nothing else; on a bus it says so below the ports' lines.
    const std::string summary = ReadFile(err);
    std::istringstream said(summary);
    int summaryLines = 0, online = 0;
    for (std::string said1; std::getline(said, said1);) {
        EXPECT_EQ(said1.rfind("tavrel: ", 0), 0u) << said1;
        if (said1.rfind("tavrel: device ", 0) == 0 && said1.ends_with(" online"))
            ++online;
        else
            ++summaryLines;
    }
    EXPECT_EQ(summaryLines, bus ? 6 : 5) << summary;
    EXPECT_GE(online, 1) << summary;
    EXPECT_EQ(summary.find("tavrel: RS-485 bus on COM1: one port hears master and slaves\n") !=
                  std::string::npos,
              bus)
        << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TappedLine,
    ::testing::Values(LineCase{"RtuLibmodbus38400", MODE_RTU, 38400},
                      LineCase{"AsciiPymodbus19200", MODE_ASCII, 19200},
                      LineCase{"RtuBus9600Turnaround0", MODE_RTU, 9600, "0"},
                      LineCase{"RtuBus19200Turnaround3", MODE_RTU, 19200, "3"},
                      LineCase{"AsciiBus19200Turnaround1", MODE_ASCII, 19200, "1"}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

}  // namespace
