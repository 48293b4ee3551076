// linesim as a process: the relay between two programs and the played line,
// read the way the monitor reads them, through the links in the port dir.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor_message.h"
#include "support/frame_block.h"
#include "support/linesim_process.h"
#include "support/temp_dir.h"
#include "tavrel_doc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// linesim itself, on a port folder of its own.
class Tool : public tsupport::LinesimProcess {
public:
    explicit Tool(std::vector<std::string> args) : LinesimProcess(LINESIM_EXE, std::move(args)) {}
};

// O_NOCTTY keeps the port from becoming the test's controlling terminal. With O_NONBLOCK a read
// with nothing waiting returns at once, so waiting is left to the poll in ReadBytes. A failed open
// gives a negative value, which callers check before use.
int OpenPort(const std::string& path) { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); }

// Reads until `count` bytes have come or the time is up.
std::vector<uint8_t> ReadBytes(int fd, size_t count, std::chrono::milliseconds limit) {
    std::vector<uint8_t> got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < count) {
        // The time left is worked out again on each pass, so bytes that trickle in can't stretch
        // the limit. The cast cuts off fractions, so less than 1 ms left counts as time up.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A time-out (0) or an interrupted poll (-1) goes back to the deadline check instead of
        // ending the read.
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        uint8_t buf[512];
        // Never takes more than is still missing: with 5 of 8 bytes read it asks for 3. Surplus
        // bytes stay in the port, where a later call can find them.
        const ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
        if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// One write must take the whole buffer; a short write or an error (-1) gives false.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Lets the monitor's own message class judge the raw bytes, so a frame passes here only when
// IsValid returns exactly 1 for that mode.
bool Valid(int mode, const std::vector<uint8_t>& frame) {
    MonitorMessage m;
    m.Attach(0, AdoptFrame(tsupport::FrameBlockOf(frame)), TimeBase{});
    return m.IsValid(mode) == 1;
}

}  // namespace

// One bus tap hears both directions in order, the answer held back by the
// turnaround, and the record notes where each frame started.
TEST(Relay, BusTapHearsPollThenAnswerAfterTheTurnaround) {
    for (const int turnaroundMs : {0, 20}) {
        SCOPED_TRACE(turnaroundMs);
        tsupport::ScopedTempDir tmp("linesim-record");
        const std::string record = (tmp.Path() / "record").string();
        Tool tool({"relay", "--baud", "9600", "--bus-tap", "3", "--turnaround",
                   std::to_string(turnaroundMs), "--record", record});
        ASSERT_TRUE(tool.WaitReady());
        EXPECT_FALSE(std::filesystem::exists(tool.Path("COM1"))) << "no taps of one side";
        const int master = OpenPort(tool.Path("master")), slave = OpenPort(tool.Path("slave"));
        const int bus = OpenPort(tool.Path("COM3"));
        ASSERT_TRUE(master >= 0 && slave >= 0 && bus >= 0);
        // Modbus RTU: unit 1, function 3, start address 0, ten registers, then the two CRC bytes.
        // The answer below is an exception, 0x83 being function 3 with the top bit set.
        const std::vector<uint8_t> poll = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
        const std::vector<uint8_t> reply = {0x01, 0x83, 0x02, 0xC0, 0xF1};
        ASSERT_TRUE(WriteAll(master, poll));
        // The poll must have reached the slave's end before the reply is written, otherwise the
        // order expected on the bus tap would not be assured.
        EXPECT_EQ(ReadBytes(slave, poll.size(), 5s), poll);
        ASSERT_TRUE(WriteAll(slave, reply));
        EXPECT_EQ(ReadBytes(master, reply.size(), 5s), reply);
        std::vector<uint8_t> both = poll;
        both.insert(both.end(), reply.begin(), reply.end());
        EXPECT_EQ(ReadBytes(bus, both.size(), 5s), both);

        for (int fd : {master, slave, bus}) close(fd);
        // The record is read after the tool has stopped, when nothing is writing to it any more.
        EXPECT_EQ(tool.Stop(), 0);
        std::ifstream in(record);
        char side[2] = {};
        long long at[2] = {};
        // Each entry is a side letter followed by a start time in nanoseconds. The stream skips
        // the white space between them.
        ASSERT_TRUE(in >> side[0] >> at[0] >> side[1] >> at[1]);
        EXPECT_EQ(side[0], 'M');
        EXPECT_EQ(side[1], 'S');
        // The poll takes 8 characters of 1.042 ms; then the turnaround at least.
        const long long pollEnd = at[0] + 8 * 1'041'667;
        // The 1,000 ns allow for rounding: a turnaround of 20 ms needs a gap of at least
        // 19,999,000 ns.
        EXPECT_GE(at[1] - pollEnd, turnaroundMs * 1'000'000LL - 1'000);
        // The gap also holds the time this test takes to read the poll and write the reply, hence
        // two seconds of room on a busy machine.
        EXPECT_LT(at[1] - pollEnd, turnaroundMs * 1'000'000LL + 2'000'000'000LL);
    }
}

TEST(Relay, CarriesBothWaysToTheRightTapPacedAtTheLineRate) {
    Tool tool({"relay", "--baud", "9600"});
    ASSERT_TRUE(tool.WaitReady());
    const int master = OpenPort(tool.Path("master")), slave = OpenPort(tool.Path("slave"));
    const int tapM = OpenPort(tool.Path("COM1")), tapS = OpenPort(tool.Path("COM2"));
    ASSERT_TRUE(master >= 0 && slave >= 0 && tapM >= 0 && tapS >= 0);

    const std::vector<uint8_t> poll = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    const std::vector<uint8_t> reply = {0x01, 0x83, 0x02, 0xC0, 0xF1};
    ASSERT_TRUE(WriteAll(master, poll));
    EXPECT_EQ(ReadBytes(slave, poll.size(), 5s), poll);
    EXPECT_EQ(ReadBytes(tapM, poll.size(), 5s), poll);
    ASSERT_TRUE(WriteAll(slave, reply));
    EXPECT_EQ(ReadBytes(master, reply.size(), 5s), reply);
    EXPECT_EQ(ReadBytes(tapS, reply.size(), 5s), reply);
    // Nothing crossed over to the wrong tap.
    EXPECT_TRUE(ReadBytes(tapM, 1, 30ms).empty());
    EXPECT_TRUE(ReadBytes(tapS, 1, 30ms).empty());

    // 100 characters at 9600 8N1 occupy the line for 104 ms.
    std::vector<uint8_t> burst(100);
    // Values wrap at 256 (i = 37 gives 259, stored as 3), but as 7 is odd no value repeats within
    // the 100 bytes. A lost or swapped byte therefore shows up in the comparison.
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7);
    const auto t0 = Clock::now();
    ASSERT_TRUE(WriteAll(master, burst));
    EXPECT_EQ(ReadBytes(slave, burst.size(), 10s), burst);
    const auto took = Clock::now() - t0;
    // Slightly under the 104 ms of line time. A relay that passed bytes on without pacing would
    // finish far sooner.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(ReadBytes(tapM, burst.size(), 5s), burst);

    for (int fd : {master, slave, tapM, tapS}) close(fd);
    EXPECT_EQ(tool.Stop(), 0);
    // Looks at the link itself: exists() follows links, so one left dangling would pass for
    // removed.
    for (const char* name : {"master", "slave", "COM1", "COM2"})
        EXPECT_FALSE(std::filesystem::is_symlink(tool.Path(name))) << name;
}

// Adapters out of step and noise after the answer change the taps only: the
// programs hear each other as before, the slaves' tap hears the noise.
TEST(Relay, TapLatencyAndNoiseReachTheTapsOnly) {
    Tool tool({"relay", "--baud", "9600", "--tap-latency", "16", "--slave-tap-lag", "3",
               "--noise-after", "5"});
    ASSERT_TRUE(tool.WaitReady());
    const int master = OpenPort(tool.Path("master")), slave = OpenPort(tool.Path("slave"));
    const int tapM = OpenPort(tool.Path("COM1")), tapS = OpenPort(tool.Path("COM2"));
    ASSERT_TRUE(master >= 0 && slave >= 0 && tapM >= 0 && tapS >= 0);

    const std::vector<uint8_t> poll = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    const std::vector<uint8_t> reply = {0x01, 0x83, 0x02, 0xC0, 0xF1};
    ASSERT_TRUE(WriteAll(master, poll));
    EXPECT_EQ(ReadBytes(slave, poll.size(), 5s), poll);
    EXPECT_EQ(ReadBytes(tapM, poll.size(), 5s), poll);
    ASSERT_TRUE(WriteAll(slave, reply));
    std::vector<uint8_t> noisy = reply;
    noisy.insert(noisy.end(), {0x00, 0xFF});
    EXPECT_EQ(ReadBytes(tapS, noisy.size(), 5s), noisy);
    // Asks for two bytes more than the reply, so the read runs its full 300 ms and would pick up
    // the noise if it reached the master.
    EXPECT_EQ(ReadBytes(master, reply.size() + 2, 300ms), reply);
    EXPECT_TRUE(ReadBytes(tapM, 1, 30ms).empty());

    for (int fd : {master, slave, tapM, tapS}) close(fd);
    EXPECT_EQ(tool.Stop(), 0);
}

// The monitor opens its taps exclusively; after it closes one, the port must
// open again, for an unprivileged user too.
TEST(Relay, TapReopensAfterAnExclusiveUserClosedIt) {
    Tool tool({"relay", "--baud", "19200", "--master-tap", "3", "--slave-tap", "4"});
    ASSERT_TRUE(tool.WaitReady());
    const std::string tap = tool.Path("COM3");
    const bool root = geteuid() == 0;
    // The child gives up root below, so it needs the right to enter the folder and to open the
    // device. canonical() resolves the link to that device.
    if (root) {
        chmod(tool.Dir().c_str(), 0755);
        chmod(std::filesystem::canonical(tap).c_str(), 0666);
    }
    // A child does the work because dropping root can't be undone in the test process. Its exit
    // code names the step that failed: 3 dropping root, 4 opening or locking the tap, 5 a second
    // open that got through, 6 a tap that never opened again.
    const pid_t child = fork();
    if (child == 0) {
        // Root passes TIOCEXCL regardless; test as nobody.
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        int fd = open(tap.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) _exit(4);
        if (open(tap.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0)
            _exit(5);  // exclusive while open
        close(fd);
        // Up to 500 tries 10 ms apart, so the port has about 5 s to become available again.
        for (int i = 0; i < 500; ++i) {
            fd = open(tap.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            // _exit leaves out the exit handlers and buffered output the child inherited from the
            // test process.
            if (fd >= 0) _exit(0);
            usleep(10'000);
        }
        _exit(6);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(tool.Stop(), 0);
}

TEST(Play, RtuFramesArriveOnBothTapsWithValidChecks) {
    // The process id keeps test runs going on at the same time from sharing one file.
    const std::string cfg = "/tmp/linesim-test-" + std::to_string(getpid()) + ".cfg";
    Tool tool({"play", "--baud", "19200", "--mode", "rtu", "--parity", "E", "--duration", "15",
               "--master-tap", "3", "--slave-tap", "4", "--config-out", cfg, "--tcp-port", "5020"});
    ASSERT_TRUE(tool.WaitReady());

    // The monitor's configuration for this line.
    AppState app;
    CTavrelDoc doc(app, "/nonexistent/tavrel.cfg");
    ASSERT_EQ(doc.OpenFile(cfg), CTavrelDoc::LoadResult::Loaded);
    std::filesystem::remove(cfg);
    EXPECT_EQ(doc.m_masterPortNumber, 3);
    EXPECT_EQ(doc.m_slavePortNumber, 4);
    EXPECT_EQ(doc.m_tcpPort, 5020);
    EXPECT_EQ(doc.m_mode, MODE_RTU);
    EXPECT_EQ(doc.m_staleSeconds, 10);
    EXPECT_EQ(doc.m_serial.baudRate, 19200u);
    EXPECT_EQ(doc.m_serial.dataBits, 8);
    EXPECT_EQ(doc.m_serial.parity, 2);  // even
    EXPECT_EQ(doc.m_serial.stopBits, 0);
    // Or-ing the two gives 0 only if both kinds of flow control are off.
    EXPECT_EQ(doc.m_serial.rtsCtsFlow | doc.m_serial.dtrDsrFlow, 0);

    const int tapM = OpenPort(tool.Path("COM3")), tapS = OpenPort(tool.Path("COM4"));
    ASSERT_TRUE(tapM >= 0 && tapS >= 0);

    // Cut the streams into frames by their Modbus structure, not by timing.
    // A tap opened while the line runs may begin inside a frame: start at
    // the first place where a whole frame with a good check stands.
    auto frames = [](const std::vector<uint8_t>& s, bool fromMaster) {
        // Length of the frame that would start at i, or SIZE_MAX when its length can't be told yet
        // or it isn't all there.
        auto lengthAt = [&](size_t i) -> size_t {
            if (i + 3 > s.size()) return SIZE_MAX;
            const uint8_t fn = s[i + 1];
            size_t len = 0;
            // A write of several registers (function 16) carries its data byte count at offset 6:
            // 7 bytes up to there, the data and 2 of CRC. Two registers give 9 + 4 = 13 bytes.
            // Other requests are taken as 8 bytes.
            if (fromMaster)
                len = fn == 16 ? (i + 6 < s.size() ? 9u + s[i + 6] : SIZE_MAX) : 8;
            else
                len = (fn & 0x80) ? 5 : (fn == 6 || fn == 16) ? 8 : 5u + s[i + 2];
            // SIZE_MAX is tested first, so the sum i + len can't wrap around.
            return len == SIZE_MAX || i + len > s.size() ? SIZE_MAX : len;
        };
        auto frameAt = [&](size_t i, size_t len) {
            return std::vector<uint8_t>(s.begin() + static_cast<long>(i),
                                        s.begin() + static_cast<long>(i + len));
        };
        size_t start = 0;
        while (start < s.size()) {
            const size_t len = lengthAt(start);
            // Any bytes can yield a plausible length, so the check has to agree too. If no place
            // fits, start reaches the end and the result is empty.
            if (len != SIZE_MAX && Valid(MODE_RTU, frameAt(start, len))) break;
            ++start;
        }
        std::vector<std::vector<uint8_t>> out;
        // From here on only lengths steer the cut. Frames with a bad check are kept, so the share
        // of valid ones can be counted below.
        for (size_t i = start; i < s.size();) {
            const size_t len = lengthAt(i);
            if (len == SIZE_MAX) break;
            out.push_back(frameAt(i, len));
            i += len;
        }
        return out;
    };
    // Listen until both sides have carried a few frames; a loaded machine
    // may start the line late, so wait for that rather than a fixed time.
    std::vector<uint8_t> master, slave;
    const auto until = Clock::now() + 10s;
    while ((frames(master, true).size() < 8 || frames(slave, false).size() < 8) &&
           Clock::now() < until) {
        // 65,536 bytes is more than 50 ms at this rate can bring, so the call simply collects for
        // its full time unless bytes are already piled up.
        const auto m = ReadBytes(tapM, 1 << 16, 50ms);
        const auto sl = ReadBytes(tapS, 1 << 16, 50ms);
        master.insert(master.end(), m.begin(), m.end());
        slave.insert(slave.end(), sl.begin(), sl.end());
    }
    for (const auto& [stream, fromMaster] : {std::pair{master, true}, std::pair{slave, false}}) {
        const auto f = frames(stream, fromMaster);
        size_t valid = 0;
        for (const auto& fr : f) valid += Valid(MODE_RTU, fr);
        EXPECT_GE(f.size(), 8u) << (fromMaster ? "master" : "slave");
        // At least 70 percent must be valid, in whole numbers: of 8 frames 6 pass (60 >= 56) and 5
        // do not (50 < 56).
        EXPECT_GE(valid * 10, f.size() * 7) << valid << " of " << f.size();
    }
    EXPECT_EQ(tool.Stop(), 0);
}

TEST(Play, AsciiFramesAreColonHexLrcCrLf) {
    Tool tool({"play", "--baud", "9600", "--mode", "ascii", "--duration", "15"});
    ASSERT_TRUE(tool.WaitReady());
    const int tapM = OpenPort(tool.Path("COM1")), tapS = OpenPort(tool.Path("COM2"));
    ASSERT_TRUE(tapM >= 0 && tapS >= 0);
    for (int fd : {tapM, tapS}) {
        // Until a few frames have passed (a loaded machine may start late).
        std::vector<std::vector<uint8_t>> f;
        std::vector<uint8_t> cur;
        const auto until = Clock::now() + 10s;
        while (f.size() < 4 && Clock::now() < until) {
            for (uint8_t b : ReadBytes(fd, 1 << 16, 50ms)) {
                // A tap opened while the line runs may begin inside a frame.
                if (f.empty() && cur.empty() && b != ':') continue;
                cur.push_back(b);
                // Hands over the finished frame and leaves cur empty for the next.
                if (b == '\n') f.push_back(std::exchange(cur, {}));
            }
        }
        size_t valid = 0;
        for (const auto& fr : f) {
            // The shortest frame: colon, two hex digits each for unit, function and LRC, then CR
            // and LF. It also keeps the index size() - 2 in range.
            ASSERT_GE(fr.size(), 9u);
            EXPECT_EQ(fr.front(), ':');
            EXPECT_EQ(fr[fr.size() - 2], '\r');
            valid += Valid(MODE_ASCII, fr);
        }
        EXPECT_GE(f.size(), 4u);
        EXPECT_GE(valid * 10, f.size() * 7);
    }
    EXPECT_EQ(tool.Stop(), 0);
}

TEST(Cli, BadOptionOrMissingDirExitsTwo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"relay", "--dir", "/nonexistent/linesim", "--baud", "9600"},
          std::vector<std::string>{"play", "--baud", "9600", "--mode", "rtu", "--colour", "red"}}) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<char*> argv = {const_cast<char*>(LINESIM_EXE)};
            // execv wants writable strings. The copies are not freed, as a successful exec
            // replaces the whole process.
            for (auto a : args) argv.push_back(strdup(a.c_str()));
            argv.push_back(nullptr);
            execv(LINESIM_EXE, argv.data());
            // Reached only when the program could not be started; 127 keeps that apart from the
            // expected 2.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

namespace {

// Runs a command with stdout captured; returns its exit status.
int RunCommand(const std::vector<std::string>& args, std::string* out) {
    int p[2];
    // -1 stands for no pipe, no child status or a child ended by a signal; exit codes are 0 to
    // 255, so they can't be confused.
    if (pipe(p) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(p[0]);
        close(p[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held this end open, the read below would never see the end of the output.
    close(p[1]);
    char buf[512];
    // The pipe is emptied before waiting, since a child blocked on a full pipe would never exit.
    // Output is appended, so callers clear the string themselves.
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out->append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

// mbpoll (libmodbus) as the master, a pymodbus slave: the relay is a line they
// both accept, and the taps hear the transaction.
TEST(Relay, RealMasterAndSlaveTalkThroughIt) {
    Tool tool({"relay", "--baud", "19200"});
    ASSERT_TRUE(tool.WaitReady());
    // Both taps are open before either program starts, so the transaction can't pass unheard.
    const int tapM = OpenPort(tool.Path("COM1")), tapS = OpenPort(tool.Path("COM2"));
    ASSERT_TRUE(tapM >= 0 && tapS >= 0);

    const pid_t slave = fork();
    if (slave == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/bin/python3", "python3", PEER_SLAVE_PY, tool.Path("slave").c_str(), "19200",
              nullptr);
        _exit(127);
    }
    // The slave takes a moment to start; mbpoll's own time-out paces the retries.
    std::string out;
    bool answered = false;
    for (int attempt = 0; attempt < 15 && !answered; ++attempt) {
        out.clear();
        answered = RunCommand({"mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-a", "1", "-t",
                               "4", "-r", "1", "-c", "3", "-1", "-o", "0.5", tool.Path("master")},
                              &out) == 0;
    }
    // The slave is ended and reaped before the first assertion on the result, so a failed test
    // leaves no process behind.
    kill(slave, SIGTERM);
    waitpid(slave, nullptr, 0);
    ASSERT_TRUE(answered) << out;
    EXPECT_NE(out.find("[1]: \t100"), std::string::npos) << out;
    EXPECT_NE(out.find("[3]: \t102"), std::string::npos) << out;

    const std::vector<uint8_t> poll = {0x01, 0x03, 0x00, 0x00, 0x00, 0x03, 0x05, 0xCB};
    // The answer without its CRC: three header bytes and registers 0x0064, 0x0065 and 0x0066, that
    // is 100 to 102, of which mbpoll's first and third lines are checked above.
    const std::vector<uint8_t> reply = {0x01, 0x03, 0x06, 0x00, 0x64, 0x00, 0x65, 0x00, 0x66};
    // Searches instead of comparing whole streams, because attempts made before the slave was up
    // leave their own polls on the tap.
    EXPECT_TRUE(Contains(ReadBytes(tapM, 1 << 16, 200ms), poll));
    const auto heard = ReadBytes(tapS, 1 << 16, 200ms);
    ASSERT_TRUE(Contains(heard, reply));
    const auto at = std::search(heard.begin(), heard.end(), reply.begin(), reply.end());
    // Nine known bytes plus two of CRC make 11. They must all be there before the whole frame is
    // copied and its check tested.
    ASSERT_GE(heard.end() - at, 11);
    EXPECT_TRUE(Valid(MODE_RTU, std::vector<uint8_t>(at, at + 11)));
    EXPECT_EQ(tool.Stop(), 0);
}
