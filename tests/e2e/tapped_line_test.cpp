// The headless monitor on a tapped line between peers nobody here wrote,
// read back by a Modbus/TCP client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "line_values.h"
#include "support/pty_ports.h"
#include "support/temp_dir.h"
#include "tavrel_doc.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testframes::FreePort;
using testframes::TcpClient;

namespace {

using Clock = std::chrono::steady_clock;

// A child process, killed and reaped when the test lets go of it.
class Child {
public:
    // out/err: files for standard output and error ("" keeps ours); pipeOut
    // gives a pipe to read standard output from instead.
    Child(std::vector<std::string> args, std::vector<std::string> env, const std::string& out,
          const std::string& err, bool pipeOut = false) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeFds[2] = {-1, -1};
        if (pipeOut) {
            if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        } else if (!out.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        if (!err.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
        for (const std::string& e : env) environment.push_back(e);
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pipeOut) {
            close(pipeFds[1]);
            m_out = pipeFds[0];
        }
    }
    ~Child() {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signo) {
        if (m_pid > 0 && !m_status) kill(m_pid, signo);
    }
    // The exit status once the child ended within limit.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        if (m_status) return m_status;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
        const auto end = Clock::now() + limit;
        while (!m_status) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{pidfd, POLLIN, 0};
            if (pidfd < 0 || poll(&p, 1, static_cast<int>(left.count())) < 0) usleep(10'000);
        }
        if (pidfd >= 0) close(pidfd);
        return m_status;
    }
    // Reads the piped output until a line equal to want arrives.
    bool WaitForLine(const std::string& want, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        std::string buffer;
        while (Clock::now() < end) {
            pollfd p{m_out, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
            char chunk[256];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
            for (size_t pos; (pos = buffer.find('\n')) != std::string::npos;) {
                if (buffer.substr(0, pos) == want) return true;
                buffer.erase(0, pos + 1);
            }
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::optional<int> m_status;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Retries check until it holds or time runs out; true when it held.
template <class Check>
bool Eventually(Check check, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!check()) {
        if (Clock::now() > end) return false;
        usleep(20'000);
    }
    return true;
}

class TempDir : public tsupport::ScopedTempDir {
public:
    TempDir() : ScopedTempDir("tavrel-e2e") {}
};

// A copy of the monitor in its own folder, so that the tavrel.cfg it saves
// beside itself is this test's alone; and a configuration file for it.
struct MonitorSetup {
    fs::path exe, config;
    uint16_t tcpPort;
};

MonitorSetup PrepareMonitor(const fs::path& dir, uint32_t baud, int mode) {
    MonitorSetup setup;
    fs::create_directories(dir / "bin");
    setup.exe = dir / "bin" / "tavrel";
    fs::copy_file(E2E_TAVREL, setup.exe);
    setup.config = dir / "monitor.cfg";
    setup.tcpPort = FreePort();
    AppState app;
    CTavrelDoc doc(app, (dir / "unused.cfg").string());
    doc.m_masterPortNumber = 1;
    doc.m_slavePortNumber = 2;
    doc.m_tcpPort = setup.tcpPort;
    doc.m_serial = SerialSettings{baud, 8, 0, 0, 0, 0, 0};
    doc.m_mode = mode;
    doc.m_staleSeconds = 1;
    std::string error;
    EXPECT_TRUE(doc.SaveFile(setup.config.string(), &error)) << error;
    return setup;
}

struct LineCase {
    const char* name;
    int mode;
    uint32_t baud;
};

class TappedLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(TappedLine, ServesWhatTheSlaveHoldsUntilStale) {
    if (std::string(E2E_LINESIM).empty()) GTEST_SKIP() << "linesim is not built in this tree";
    const LineCase& c = GetParam();
    TempDir tmp;
    const fs::path line = tmp.Path() / "line";
    fs::create_directories(line);
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), c.baud, c.mode);
    const std::string baud = std::to_string(c.baud);

    Child relay({E2E_LINESIM, "relay", "--dir", line.string(), "--baud", baud, "--parity", "N",
                 "--master-tap", "1", "--slave-tap", "2"},
                {}, "", (tmp.Path() / "linesim.err").string(), /*pipeOut=*/true);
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
            : std::vector<std::string>{E2E_PYTHON, E2E_ASCII_PEER, "slave", (line / "slave").string(),
                                       baud, seconds};
    std::vector<std::string> masterArgs =
        rtu ? std::vector<std::string>{E2E_RTU_MASTER, (line / "master").string(), baud, seconds}
            : std::vector<std::string>{E2E_PYTHON, E2E_ASCII_PEER, "master",
                                       (line / "master").string(), baud, seconds};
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
    for (int a = 0; a < kInputRegCount; ++a) inputRegs.push_back(InputRegValue(kInputRegAddress + a));
    for (int a = 0; a < kCoilCount; ++a) coils.push_back(CoilValue(kCoilAddress + a));
    for (int a = 0; a < kInputBitCount; ++a) inputBits.push_back(InputBitValue(kInputBitAddress + a));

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
    EXPECT_EQ(client.Errno(), testframes::ILLEGAL_ADDRESS);
    EXPECT_TRUE(client.Registers(kUnit + 1, kHoldingAddress, 1).empty());
    EXPECT_EQ(client.Errno(), testframes::ILLEGAL_ADDRESS);
    modbus_set_slave(client.Context(), kUnit);
    EXPECT_EQ(modbus_write_register(client.Context(), kHoldingAddress, 5), -1);
    EXPECT_EQ(errno, testframes::ILLEGAL_ADDRESS);
    EXPECT_EQ(client.Registers(kUnit, kHoldingAddress, kHoldingCount), holding) << "not written";

    tavrel.Signal(SIGUSR1);
    EXPECT_TRUE(Eventually([&] { return ReadFile(out).find("Average: ") != std::string::npos; }, 5s));

    // The master stops: after the stale-data time (1 s) the values go.
    master.Signal(SIGTERM);
    ASSERT_TRUE(master.Wait(10s).has_value());
    const auto stopped = Clock::now();
    EXPECT_TRUE(Eventually(
        [&] {
            return client.Registers(kUnit, kHoldingAddress, kHoldingCount).empty() &&
                   client.Errno() == testframes::ILLEGAL_ADDRESS;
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
    EXPECT_NE(text.find("Total Number of Polls by Master: "), std::string::npos);
    EXPECT_EQ(text.find("\033["), std::string::npos) << "no colour codes into a file";
    EXPECT_TRUE(fs::exists(monitor.exe.parent_path() / "tavrel.cfg")) << "saved at shutdown";
    EXPECT_EQ(ReadFile(err), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, TappedLine,
                         ::testing::Values(LineCase{"RtuLibmodbus38400", MODE_RTU, 38400},
                                           LineCase{"AsciiPymodbus19200", MODE_ASCII, 19200}),
                         [](const ::testing::TestParamInfo<LineCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(HeadlessMonitor, MissingPortsAreReportedAndTheDocumentSaved) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    const fs::path err = tmp.Path() / "err";
    Child tavrel({monitor.exe.string(), "--headless", monitor.config.string()},
                 {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, "/dev/null", err.string());
    const auto status = tavrel.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_EQ(ReadFile(err), "Could not Open Serial Ports!\n");
    EXPECT_TRUE(fs::exists(monitor.exe.parent_path() / "tavrel.cfg"));
}

TEST(HeadlessMonitor, ServicePortInUseIsReportedAndMonitoringGoesOn) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    int masters[2], slaves[2];
    for (int i = 0; i < 2; ++i) {
        const std::string name = tsupport::OpenPty(&masters[i], &slaves[i]);
        ASSERT_FALSE(name.empty());
        ASSERT_TRUE(tsupport::LinkAsCom(name, tmp.Path().string(), i + 1));
    }
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(monitor.tcpPort);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
    Child tavrel({monitor.exe.string(), "--headless", monitor.config.string()},
                 {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, out.string(), err.string());
    EXPECT_TRUE(Eventually(
        [&] { return ReadFile(err) == "Failed to open MBAP Network Server\n"; }, 10s))
        << ReadFile(err);
    // Still monitoring: a poll on the master tap is printed.
    const testframes::Bytes poll = testframes::Rtu(testframes::ReadPoll(1, 3, 0, 1));
    ASSERT_EQ(write(masters[0], poll.data(), poll.size()), static_cast<ssize_t>(poll.size()));
    EXPECT_TRUE(Eventually([&] { return ReadFile(out).rfind("M ", 0) == 0; }, 10s));
    tavrel.Signal(SIGINT);
    const auto status = tavrel.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    close(holder);
    for (int i = 0; i < 2; ++i) {
        close(masters[i]);
        close(slaves[i]);
    }
}

}  // namespace
