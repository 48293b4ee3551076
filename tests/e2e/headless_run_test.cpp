// The headless program as a process: a reader that never reads, the
// configuration file and its options, and what it says when it can't start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "engine_fixture.h"
#include "support/net.h"
#include "support/pty_ports.h"
#include "tavrel_doc.h"

namespace {

using namespace e2e;
using testframes::TcpClient;

// Two pseudo-terminals as COM1 and COM2 in dir; the test keeps both ends.
struct Taps {
    // Opens both pairs and links each slave's name as COM1 and COM2. An empty name marks a pair
    // that could not be opened; it gets no link, so a test must check Ok() before it uses the
    // ports.
    explicit Taps(const fs::path& dir) {
        for (int i = 0; i < 2; ++i) {
            name[i] = tsupport::OpenPty(&master[i], &slave[i]);
            if (!name[i].empty()) tsupport::LinkAsCom(name[i], dir.string(), i + 1);
        }
    }
    // The ends start at -1, so a pair that was only partly opened is closed as far as it got.
    ~Taps() {
        for (int i = 0; i < 2; ++i) {
            if (master[i] >= 0) close(master[i]);
            if (slave[i] >= 0) close(slave[i]);
        }
    }
    bool Ok() const { return !name[0].empty() && !name[1].empty(); }
    // Sends a frame into port n's line, waits until the monitor has read it,
    // then keeps the line quiet for the gap between frames (3.5 characters
    // at 19200 baud, rounded up), so that frames stay apart as on a line.
    bool Send(int port, const testframes::Bytes& bytes) {
        // Ports are counted from 1 as in COM1, the arrays from 0.
        const int i = port - 1;
        // What goes into the master end arrives as input at the slave end, which the monitor opens
        // by its COM name. A short write counts as a failure, since half a frame would spoil the
        // test.
        if (write(master[i], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return false;
        // The test's own slave descriptor shows the same input queue the monitor reads from, so
        // FIONREAD falls to 0 once the monitor has taken the bytes. The count starts at 1 and a
        // failing ioctl keeps the loop going, so an error does not pass for a frame that was read;
        // the 5 s limit ends the wait if nobody reads.
        const auto end = Clock::now() + 5s;
        int waiting = 1;
        while ((ioctl(slave[i], FIONREAD, &waiting) != 0 || waiting != 0) && Clock::now() < end)
            usleep(100);
        // With 10 bits to a character, 3.5 characters are 35 bits, and 35 / 19200 s is 1.82 ms,
        // hence 2000 microseconds. A test that sends at a lower rate would need a longer gap to
        // keep its frames apart.
        usleep(2000);
        return waiting == 0;
    }
    // The slave ends stay open here although the monitor opens them itself: Send asks them for
    // unread bytes, and the busy-port test locks one.
    int master[2] = {-1, -1}, slave[2] = {-1, -1};
    std::string name[2];
};

// A sanitizer's own bookkeeping (freed memory held in quarantine) grows the
// monitor's memory whatever the monitor does: bound it in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainBuild = false;
#else
// Only the memory bound depends on this; the rest of the stalled-reader test runs in either build.
constexpr bool kPlainBuild = true;
#endif

// The resident memory from /proc. From a line such as "VmRSS:     5120 kB", substr(6) drops the
// label, and stol skips the blanks and stops before the unit: 5120.
long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    // No such line: the process is gone, or has ended and holds no memory any more.
    return -1;
}

// The name the kernel keeps for this process, cut to 15 characters, not the path it was started
// by. The failure tests expect the monitor to name a port's holder in just this form.
std::string OwnName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The file byte for byte, for comparing it before and after a run. A file that can't be opened
// gives an empty string.
std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard output a pipe that nobody reads, as a stalled logger: expiry and
// the server go on, memory stays flat, and the lost lines are counted once
// the reader comes back.
TEST(HeadlessOutput, AStalledReaderHoldsUpNeitherExpiryNorMemory) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 19200, MODE_RTU);  // stale time 1 s
    Taps taps(tmp.Path());
    ASSERT_TRUE(taps.Ok());
    const fs::path err = tmp.Path() / "err";
    Child tavrel({monitor.exe.string(), "--headless", monitor.config.string()},
                 {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, "", err.string(), /*pipeOut=*/true);
    ASSERT_TRUE(tavrel.Started());
    TcpClient client(monitor.tcpPort);
    ASSERT_TRUE(client.Connect()) << ReadFile(err);

    // 125 registers are the most one Modbus read may ask for, which makes the printed lines long.
    // The values run from 0x1200 to 0x127C without a repeat, so a shifted or partial answer can't
    // equal them. The RTU response has 3 + 250 + 2 = 255 bytes.
    std::vector<uint16_t> values;
    for (uint16_t i = 0; i < 125; ++i) values.push_back(static_cast<uint16_t>(0x1200 + i));
    const testframes::Bytes poll = testframes::Rtu(testframes::ReadPoll(1, 3, 0, 125));
    const testframes::Bytes response = testframes::Rtu(testframes::RegisterResponse(1, 3, values));
    // Each pair prints about 1.1 KB: 350 pairs fill the pipe and the buffer.
    auto busyLine = [&](int pairs) {
        // The poll goes in at the master's tap and the response at the slave's, strictly in turn.
        // Send returns only after the monitor has read the bytes, so a monitor blocked on its
        // output would show up here as a failure.
        for (int i = 0; i < pairs; ++i)
            if (!taps.Send(1, poll) || !taps.Send(2, response)) return false;
        return true;
    };
    // About 385 KB of text against the 64 KiB a Linux pipe holds by default. The output is
    // therefore stalled before memory is first measured, and filling the buffer does not count as
    // growth.
    ASSERT_TRUE(busyLine(350));
    // The values come back over TCP while nobody reads the output: frames are still decoded and
    // the server still answers.
    ASSERT_TRUE(Eventually([&] { return client.Registers(1, 0, 125) == values; }, 10s))
        << ReadFile(err);
    const long before = RssKiB(tavrel.Pid());
    ASSERT_TRUE(busyLine(350));
    // Taken before the closing poll, so that the age checked below counts from the end of the
    // second batch.
    const auto lastRefresh = Clock::now();
    ASSERT_TRUE(taps.Send(1, poll)) << "ends the last response";
    const long after = RssKiB(tavrel.Pid());
    if (kPlainBuild) {
        EXPECT_LT(after - before, 2048) << "KiB grown while the output stalled";
    }

    // The line goes quiet: after the stale time the values go, reader or not.
    EXPECT_TRUE(Eventually(
        [&] {
            // An empty result alone could also be a failed request; the exception code shows that
            // the server answered and no longer has these registers.
            return client.Registers(1, 0, 125).empty() &&
                   client.Errno() == testframes::kIllegalAddress;
        },
        10s));
    // Half of the 1 s stale time, which leaves room for timing differences yet still catches
    // values dropped at once.
    EXPECT_GE(Clock::now() - lastRefresh, 500ms) << "expired before the stale-data time";

    // The reader comes back: the lines kept, then how many were not printed.
    auto isNotice = [](const std::string& line) {
        // Matches "! 412 lines not printed (output too slow)": the digits start at index 2 and end
        // at 5, and the rest must equal the tail. digits > 2 demands at least one digit, and npos
        // is ruled out before substr, which would throw on it.
        const std::string tail = " lines not printed (output too slow)";
        const size_t digits = line.find_first_not_of("0123456789", 2);
        return line.rfind("! ", 0) == 0 && digits > 2 && digits != std::string::npos &&
               line.substr(digits) == tail;
    };
    bool noticed = false;
    // The signal goes first because ReadAll waits for the end of the output, which comes only when
    // the monitor closes it. The exit status is awaited after the reading, since a process with a
    // full pipe may be unable to finish writing.
    tavrel.Signal(SIGTERM);
    std::string text;
    ASSERT_TRUE(tavrel.ReadAll(&text, 20s));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) noticed = noticed || isNotice(line);
    EXPECT_TRUE(noticed) << text.size() << " bytes: " << text.substr(0, 300);
    EXPECT_EQ(tavrel.Wait(20s), 0) << ReadFile(err);
}

TEST(HeadlessConfiguration, OptionsAreSavedIntoTheFileGiven) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    // This file does not exist yet. The one PrepareMonitor wrote is left unused, so each value
    // found later comes from the options or the defaults.
    const fs::path file = tmp.Path() / "new.cfg", err = tmp.Path() / "err";
    const uint16_t port = FreePort();
    // No taps: the run ends at once, but saves what the options set.
    Child tavrel({monitor.exe.string(),
                  "--headless",
                  "--master-port",
                  "3",
                  "--slave-port",
                  "4",
                  "--baud",
                  "19200",
                  "--parity",
                  "even",
                  "--stop-bits",
                  "2",
                  "--handshake",
                  "rts-cts",
                  "--mode",
                  "ascii",
                  "--tcp-port",
                  std::to_string(port),
                  "--stale",
                  "7",
                  file.string()},
                 {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, "/dev/null", err.string());
    // The folder has no COM3 or COM4, so the ports can't be opened and the run ends with status 1.
    EXPECT_EQ(tavrel.Wait(20s), 1);
    const std::string said = ReadFile(err);
    EXPECT_NE(said.find("tavrel: configuration " + file.string() + " (new file: defaults)\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("tavrel: master side COM3, device " + (tmp.Path() / "COM3").string() +
                        " (missing)\n"),
              std::string::npos)
        << said;
    EXPECT_NE(
        said.find("tavrel: 19200 baud, 8 data bits, parity even, 2 stop bits, handshake rts-cts, "
                  "ASCII\n"),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("tavrel: Modbus/TCP service port " + std::to_string(port) +
                        ", stale-data time 7 s\n"),
              std::string::npos)
        << said;

    // Reads the file through the document class that also writes the tests' configurations, so the
    // stored codes are checked: parity 2 is even, rtsCtsFlow 1 is rts-cts.
    AppState app;
    CTavrelDoc saved(app, file.string());
    ASSERT_EQ(saved.Load(), CTavrelDoc::LoadResult::Loaded);
    EXPECT_EQ(saved.m_masterPortNumber, 3);
    EXPECT_EQ(saved.m_slavePortNumber, 4);
    EXPECT_EQ(saved.m_serial.baudRate, 19200u);
    EXPECT_EQ(saved.m_serial.parity, 2);
    EXPECT_EQ(saved.m_serial.stopBits, 2);
    EXPECT_EQ(saved.m_serial.rtsCtsFlow, 1);
    EXPECT_EQ(saved.m_mode, MODE_ASCII);
    EXPECT_EQ(saved.m_tcpPort, port);
    EXPECT_EQ(saved.m_staleSeconds, 7);
    EXPECT_FALSE(fs::exists(monitor.exe.parent_path() / "tavrel.cfg"))
        << "FILE is the configuration";

    // The next run reads FILE back: the same settings without any option.
    Child again({monitor.exe.string(), "--headless", file.string()},
                {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, "/dev/null", err.string());
    // The ports are still missing, hence 1 again. Starting a child truncates its error file, so
    // the text searched next is this run's alone.
    EXPECT_EQ(again.Wait(20s), 1);
    EXPECT_NE(ReadFile(err).find("parity even, 2 stop bits"), std::string::npos) << ReadFile(err);
}

TEST(HeadlessConfiguration, BadValuesStopBeforeAnythingIsSaved) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    // Kept to show that a refused option leaves an existing configuration unchanged to the byte.
    const std::string original = Bytes(monitor.config);
    const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
    // Each value lies outside its range: 99 is under 300, and 0 is under 1 in the other two.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--baud", "99"},
         "tavrel: --baud must be a whole number from 300 to 115200, not \"99\"\n"},
        {{"--stale", "0"},
         "tavrel: --stale must be a whole number from 1 to 1000 (seconds), not \"0\"\n"},
        {{"--capture", "x.pcapng", "--capture-files", "0"},
         "tavrel: --capture-files must be a whole number from 1 to 100000, not \"0\"\n"},
    };
    for (const auto& [options, error] : cases) {
        std::vector<std::string> args = {monitor.exe.string(), "--headless",
                                         monitor.config.string()};
        args.insert(args.end(), options.begin(), options.end());
        Child tavrel(args, {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, out.string(), err.string());
        // Status 2 stands for a bad command line, apart from the 1 of a run whose ports don't
        // open.
        EXPECT_EQ(tavrel.Wait(20s), 2) << error;
        // rfind from position 0 matches only at the start: the complaint must be the first thing
        // said, before any line about the configuration.
        EXPECT_EQ(ReadFile(err).rfind(error, 0), 0u) << ReadFile(err);
        EXPECT_EQ(ReadFile(out), "");
        EXPECT_EQ(Bytes(monitor.config), original) << error;
        EXPECT_FALSE(fs::exists(monitor.exe.parent_path() / "tavrel.cfg")) << error;
    }
}

TEST(HeadlessConfiguration, HelpAndVersionNeedNoDisplay) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    const fs::path out = tmp.Path() / "out";
    const std::vector<std::string> noDisplay = {
        "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--headless", "--help"}}) {
        std::vector<std::string> argv = {monitor.exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child tavrel(argv, noDisplay, out.string(), "");
        EXPECT_EQ(tavrel.Wait(20s), 0);
        EXPECT_NE(ReadFile(out).find("Exit status:\n  0  stopped by SIGINT or SIGTERM"),
                  std::string::npos)
            << ReadFile(out);
    }
    Child version({monitor.exe.string(), "--version"}, noDisplay, out.string(), "");
    EXPECT_EQ(version.Wait(20s), 0);
    // The fixed line first, then the package and the library.
    const std::string said = ReadFile(out);
    EXPECT_EQ(said.rfind("Tavrel- (Version 1.A02-01)\npackage tavrel", 0), 0u) << said;
    EXPECT_NE(said.find("\nlibrary libkestrix.so.1 1.1 (revision 0101)\n"), std::string::npos)
        << said;
    // Neither option may leave a settings file beside the program.
    EXPECT_FALSE(fs::exists(monitor.exe.parent_path() / "tavrel.cfg"));
}

// The reason after the fixed text, for each way a serial port fails.
TEST(HeadlessFailures, SerialPortsSayWhichPortAndWhy) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    const fs::path err = tmp.Path() / "err";
    const std::string com1 = (tmp.Path() / "COM1").string(), com2 = (tmp.Path() / "COM2").string();
    // One run of the monitor on the same configuration. The text before the headline, such as the
    // configuration lines, is cut off so that the rest can be compared whole; without a headline,
    // "(none) " and all of the text show up in the failed comparison.
    auto run = [&] {
        Child tavrel({monitor.exe.string(), "--headless", monitor.config.string()},
                     {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, "/dev/null", err.string());
        const auto status = tavrel.Wait(20s);
        const std::string said = ReadFile(err);
        const size_t at = said.find("Could not Open Serial Ports!\n");
        return std::make_pair(status, at == std::string::npos ? "(none) " + said : said.substr(at));
    };

    {  // Missing: both ports named.
        // This case must come before the taps are made, as they would put COM1 and COM2 into the
        // folder.
        const auto [status, said] = run();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(said,
                  "Could not Open Serial Ports!\n"
                  "master side COM1, device " +
                      com1 +
                      ": the device does not exist\n"
                      "slave side COM2, device " +
                      com2 + ": the device does not exist\n");
        EXPECT_TRUE(fs::exists(monitor.config)) << "the configuration is still saved";
    }
    {  // Busy: this process holds COM1 exclusively.
        Taps taps(tmp.Path());
        ASSERT_TRUE(taps.Ok());
        // The lock belongs to the terminal, not to this descriptor, so the monitor's own open of
        // COM1 is refused with EBUSY. COM2 stays free, and the exact comparison below proves that
        // only the master side is named.
        ASSERT_EQ(ioctl(taps.slave[0], TIOCEXCL), 0);
        const auto [status, said] = run();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(said,
                  "Could not Open Serial Ports!\n"
                  "master side COM1, device " +
                      com1 + ": busy: held by process " + std::to_string(getpid()) + " (" +
                      OwnName() + ")\n");
        ioctl(taps.slave[0], TIOCNXCL);
    }
}

TEST(HeadlessFailures, SerialPortWithoutPermissionSaysWhatOpensIt) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens any device";
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    Taps taps(tmp.Path());
    ASSERT_TRUE(taps.Ok());
    // Changes the pseudo-terminal itself, to which COM2 leads. Descriptors already open keep
    // working, and COM1 stays usable, so the slave side must follow the headline directly.
    ASSERT_EQ(chmod(taps.name[1].c_str(), 0), 0);
    const fs::path err = tmp.Path() / "err";
    Child tavrel({monitor.exe.string(), "--headless", monitor.config.string()},
                 {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, "/dev/null", err.string());
    EXPECT_EQ(tavrel.Wait(20s), 1);
    const std::string said = ReadFile(err);
    // The expected text stops before the group's name, which differs between systems.
    EXPECT_NE(
        said.find("Could not Open Serial Ports!\nslave side COM2, device " +
                  (tmp.Path() / "COM2").string() + ": permission denied; the device's group "),
        std::string::npos)
        << said;
    // Nobody but its owner may open it: joining its group wouldn't help.
    EXPECT_NE(said.find(" may not read and write it (mode 0000): a udev rule with "),
              std::string::npos)
        << said;
}

TEST(HeadlessFailures, ServicePortInUseNamesItsHolderAndMonitoringGoesOn) {
    TempDir tmp;
    const MonitorSetup monitor = PrepareMonitor(tmp.Path(), 9600, MODE_RTU);
    Taps taps(tmp.Path());
    ASSERT_TRUE(taps.Ok());
    // Taken before the monitor starts and held until it has ended, so the port can't become free
    // in between. This process is the holder, which is why its own number and name are expected.
    const int holder = tsupport::HoldPort(monitor.tcpPort);
    ASSERT_GE(holder, 0);

    const fs::path out = tmp.Path() / "out", err = tmp.Path() / "err";
    Child tavrel({monitor.exe.string(), "--headless", monitor.config.string()},
                 {"KESTRIX_PORT_DIR=" + tmp.Path().string()}, out.string(), err.string());
    const std::string expected =
        "Failed to open MBAP Network Server\nTCP port " + std::to_string(monitor.tcpPort) +
        ": the port is in use by process " + std::to_string(getpid()) + " (" + OwnName() + ")\n";
    // The monitor keeps running after this failure, so the test polls the error file instead of
    // waiting for an exit.
    EXPECT_TRUE(Eventually([&] { return ReadFile(err).find(expected) != std::string::npos; }, 10s))
        << ReadFile(err);
    // Still monitoring: a poll on the master tap is printed.
    ASSERT_TRUE(taps.Send(1, testframes::Rtu(testframes::ReadPoll(1, 3, 0, 1))));
    // The poll's line must be the very first output: the service failure is reported on standard
    // error only.
    EXPECT_TRUE(Eventually([&] { return ReadFile(out).rfind("M ", 0) == 0; }, 10s));
    tavrel.Signal(SIGINT);
    // The service port that failed does not change the status: a run stopped by a signal ends with
    // 0.
    EXPECT_EQ(tavrel.Wait(20s), 0);
    close(holder);
}

}  // namespace
