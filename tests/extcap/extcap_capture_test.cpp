// The capture program on a simulated line (linesim's pseudo-terminal taps):
// tshark, run as a user other than root (Wireshark reads its extcap folder
// from the environment only then), lists it and captures the line through
// it; and the program on its own: its settings dialog from the monitor's
// settings file, its failures as Wireshark shows them, and its ends.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture_files/tshark.h"
#include "e2e/e2e_support.h"
#include "support/linesim_process.h"
#include "tavrel_doc.h"

namespace {

using namespace e2e;

// The line's taps: COM4 hears the master, COM7 the slaves.
constexpr int32_t kMasterTap = 4, kSlaveTap = 7;

void WriteSettings(const fs::path& path, int32_t master, int32_t slave, uint32_t baud, int mode) {
    AppState app;
    CTavrelDoc doc(app, path.string());
    doc.m_masterPortNumber = master;
    doc.m_slavePortNumber = slave;
    doc.m_serial = SerialSettings{baud, 8, 0, 0, 0, 0, 0};
    doc.m_mode = mode;
    std::string error;
    ASSERT_TRUE(doc.SaveFile(path.string(), &error)) << error;
}

// Enhanced packet blocks among the whole blocks of a pcapng stream.
size_t Packets(const std::string& stream) {
    size_t at = 0, packets = 0;
    while (at + 8 <= stream.size()) {
        uint32_t type = 0, length = 0;
        std::memcpy(&type, stream.data() + at, 4);
        std::memcpy(&length, stream.data() + at + 4, 4);
        if (length < 12 || at + length > stream.size()) break;
        packets += type == 6 ? 1 : 0;
        at += length;
    }
    return packets;
}

// The reading end of the capture FIFO, as Wireshark holds it; opened
// before the program so that its open never waits.
class FifoEnd {
public:
    explicit FifoEnd(const fs::path& path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        m_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~FifoEnd() { Close(); }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    // Reads until packets have arrived; false at the writer's end before.
    bool ReadPackets(size_t packets, std::chrono::milliseconds limit) {
        return Read([&] { return Packets(m_stream) >= packets; }, limit);
    }
    // Reads until the writer's end.
    bool ReadToEnd(std::chrono::milliseconds limit) {
        bool ended = false;
        Read([] { return false; }, limit, &ended);
        return ended;
    }
    const std::string& Stream() const { return m_stream; }
    int Fd() const { return m_fd; }

private:
    template <class Done>
    bool Read(Done done, std::chrono::milliseconds limit, bool* ended = nullptr) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buffer[4096];
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n == 0) {
                if (ended != nullptr) *ended = true;
                return false;
            }
            if (n > 0) m_stream.append(buffer, static_cast<size_t>(n));
        }
        return done();
    }

    int m_fd = -1;
    std::string m_stream;
};

// Whether the process has the device open: the program holds its ports.
bool Holds(pid_t pid, const fs::path& device) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (fs::read_symlink(fd.path(), error) == device) return true;
    return false;
}

// Writes count bytes into the FIFO at path, whose reader must take them
// within limit.
bool WriteAll(const fs::path& path, size_t count, std::chrono::milliseconds limit) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string bytes(count, 'x');
    size_t done = 0;
    const auto end = Clock::now() + limit;
    while (done < count && Clock::now() < end) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t n = write(fd, bytes.data() + done, count - done);
        if (n > 0) done += static_cast<size_t>(n);
    }
    close(fd);
    return done == count;
}

bool HoldsASocket(pid_t pid) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (fs::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0) return true;
    return false;
}

class ExtcapLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_line = new tsupport::LinesimProcess(
            E2E_LINESIM,
            {"play", "--baud", "38400", "--mode", "rtu", "--master-tap", std::to_string(kMasterTap),
             "--slave-tap", std::to_string(kSlaveTap), "--duration", "120"});
        s_ready = s_line->WaitReady();
    }
    static void TearDownTestSuite() {
        delete s_line;
        s_line = nullptr;
    }
    void SetUp() override {
        if (std::string(E2E_LINESIM).empty()) GTEST_SKIP() << "linesim is not built in this tree";
        ASSERT_TRUE(s_ready);
        WriteSettings(m_tmp.Path() / "line.cfg", 1, 2, 38400, MODE_RTU);
    }
    static std::string PortDir() { return s_line->Dir(); }

    // The program with Wireshark's arguments, on the line's taps.
    Child Extcap(std::vector<std::string> args, const std::string& exe = EXTCAP_EXE) {
        args.insert(args.begin(), {"/usr/bin/env", "KESTRIX_PORT_DIR=" + PortDir(),
                                   "HOME=" + m_tmp.Path().string(),
                                   "XDG_CONFIG_HOME=" + (m_tmp.Path() / "xdg").string(), exe});
        return Child(args, {}, Out().string(), Err().string());
    }
    std::vector<std::string> CaptureArgs(const fs::path& fifo) const {
        return {"--capture",
                "--extcap-interface",
                "tavrel",
                "--fifo",
                fifo.string(),
                "--config",
                (m_tmp.Path() / "line.cfg").string(),
                "--master-port",
                std::to_string(kMasterTap),
                "--slave-port",
                std::to_string(kSlaveTap)};
    }
    fs::path Out() const { return m_tmp.Path() / "out"; }
    fs::path Err() const { return m_tmp.Path() / "err"; }

    TempDir m_tmp;
    static tsupport::LinesimProcess* s_line;
    static bool s_ready;
};

tsupport::LinesimProcess* ExtcapLine::s_line = nullptr;
bool ExtcapLine::s_ready = false;

// The reasons a user other than root can't be switched to, or can't reach
// the build; empty when it can.
std::string UserSwitchProblem() {
    if (geteuid() != 0) return {};
    if (access("/usr/bin/setpriv", X_OK) != 0) return "no setpriv to leave root with";
    Child probe({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                 "/usr/bin/test", "-x", EXTCAP_EXE},
                {}, "/dev/null", "/dev/null");
    if (probe.Wait(10s) != 0) return "the user nobody cannot run " + std::string(EXTCAP_EXE);
    return {};
}

// tshark -D lists the interface, and a capture of 20 packets through it is
// the line as the monitor hears it: each tap an interface named with its
// side, the settings file's line, every frame dissected as Modbus RTU with
// its direction, and responses paired with their polls.
TEST_F(ExtcapLine, TsharkListsTheInterfaceAndCapturesTheLineWithSides) {
    if (const std::string problem = UserSwitchProblem(); !problem.empty()) GTEST_SKIP() << problem;
    const fs::path home = m_tmp.Path() / "home", file = home / "line.pcapng";
    fs::create_directories(home);
    // The user's own: a home, the line's taps, the settings file.
    fs::permissions(m_tmp.Path(),
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(home, fs::perms::all);
    fs::permissions(PortDir(),
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    for (int32_t tap : {kMasterTap, kSlaveTap})
        ASSERT_EQ(chmod(fs::canonical(PortDir() + "/COM" + std::to_string(tap)).c_str(), 0666), 0);
    fs::permissions(m_tmp.Path() / "line.cfg",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    std::vector<std::string> user;
    if (geteuid() == 0)
        user = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    user.insert(user.end(), {"/usr/bin/env", "HOME=" + home.string(),
                             "XDG_CONFIG_HOME=" + (home / ".config").string(),
                             "WIRESHARK_EXTCAP_DIR=" + std::string(EXTCAP_DIR),
                             "KESTRIX_PORT_DIR=" + PortDir(), "/usr/bin/tshark"});

    std::vector<std::string> list = user;
    list.push_back("-D");
    Child listing(list, {}, Out().string(), Err().string());
    ASSERT_EQ(listing.Wait(20s), 0) << ReadFile(Err());
    EXPECT_NE(ReadFile(Out()).find(". tavrel (Modbus serial line)\n"), std::string::npos)
        << ReadFile(Out());

    // The settings file's ports are not the taps: the options choose them.
    std::vector<std::string> capture = user;
    capture.insert(capture.end(), {"-i", "tavrel", "-o",
                                   "extcap.tavrel.config:" + (m_tmp.Path() / "line.cfg").string(),
                                   "-o", "extcap.tavrel.masterport:" + std::to_string(kMasterTap),
                                   "-o", "extcap.tavrel.slaveport:" + std::to_string(kSlaveTap),
                                   "-a", "packets:20", "-a", "duration:20", "-w", file.string()});
    Child tshark(capture, {}, Out().string(), Err().string());
    ASSERT_EQ(tshark.Wait(30s), 0) << ReadFile(Err());

    const auto run = capfix::Tshark(
        file.string(), {"frame.interface_name", "frame.interface_description", "frame.protocols",
                        "frame.packet_flags_direction", "frame.packet_flags_crc_error",
                        "mbrtu.unit_id", "modbus.request_frame"});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.rows.size(), 20u) << ReadFile(Err());
    size_t paired = 0, masters = 0;
    for (size_t i = 0; i < run.rows.size(); ++i) {
        const auto& row = run.rows[i];
        SCOPED_TRACE("packet " + std::to_string(i + 1));
        ASSERT_EQ(row.size(), 7u);
        const bool master = row[0] == "COM4 (master)";
        EXPECT_TRUE(master || row[0] == "COM7 (slaves)") << row[0];
        EXPECT_EQ(row[1], "Modbus RTU, 38400 baud, 8 data bits, no parity, 1 stop bit");
        EXPECT_EQ(row[3], master ? "0x00000002" : "0x00000001");
        masters += master ? 1 : 0;
        // The taps may open inside a frame: a flagged fragment need not dissect.
        if (row[4] == "1") continue;
        EXPECT_EQ(row[2], "exported_pdu:mbrtu:modbus");
        EXPECT_FALSE(row[5].empty());
        if (!row[6].empty()) {
            ++paired;
            EXPECT_FALSE(master);
            EXPECT_EQ(run.rows.at(std::stoul(row[6]) - 1).at(0), "COM4 (master)");
        }
    }
    EXPECT_GT(masters, 5u);
    // The simulator's line has exceptions, noise and unanswered polls, and a
    // loaded machine opens the taps later: some pairs, not a fixed share.
    EXPECT_GE(paired, 3u);
}

// The dialog's defaults are the monitor's settings, wherever the monitor
// keeps them, and its port lists are the ports that are there.
TEST_F(ExtcapLine, TheDialogStartsFromTheMonitorsSettingsAndOffersThePortsThatAreThere) {
    // Deep enough that the installed layout's way up to its bin folder
    // stays inside the test's folder.
    const fs::path base = m_tmp.Path() / "1/2/3/4/5";
    const fs::path app = base / "app", programs = base / "extcap";
    fs::create_directories(app);
    fs::create_directories(programs);
    const fs::path exe = programs / "tavrel-extcap";
    fs::copy_file(EXTCAP_EXE, exe);
    std::ofstream(app / "tavrel") << "#!/bin/sh\n";
    fs::permissions(app / "tavrel", fs::perms::owner_all);
    const fs::path beside = app / "tavrel.cfg", user = m_tmp.Path() / "xdg/tavrel/tavrel.cfg";
    WriteSettings(beside, kSlaveTap, kMasterTap, 19200, MODE_ASCII);
    fs::create_directories(user.parent_path());
    WriteSettings(user, kMasterTap, kSlaveTap, 4800, MODE_RTU);

    const std::vector<std::string> config = {"--extcap-config", "--extcap-interface", "tavrel"};
    struct Case {
        const char* name;
        fs::path file;
        std::vector<std::string> defaults;
    };
    const std::string com4 =
        "COM4: " + PortDir() + "/COM4 -> " + fs::canonical(PortDir() + "/COM4").string();
    const std::string com7 =
        "COM7: " + PortDir() + "/COM7 -> " + fs::canonical(PortDir() + "/COM7").string();
    const Case cases[] = {
        // A folder the user may write is a build tree: the file beside the monitor.
        {"beside the monitor",
         beside,
         {"value {arg=0}{value=7}{display=" + com7 + "}{default=true}",
          "value {arg=1}{value=4}{display=" + com4 + "}{default=true}",
          "value {arg=2}{value=19200}{display=19200}{default=true}",
          "value {arg=6}{value=ascii}{display=ASCII}{default=true}"}},
        // No monitor there: the user's file.
        {"the user's",
         user,
         {"value {arg=0}{value=4}{display=" + com4 + "}{default=true}",
          "value {arg=1}{value=7}{display=" + com7 + "}{default=true}",
          "value {arg=2}{value=4800}{display=4800}{default=true}",
          "value {arg=6}{value=rtu}{display=RTU}{default=true}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file == user) fs::remove(app / "tavrel");
        Child extcap = Extcap(config, exe.string());
        ASSERT_EQ(extcap.Wait(10s), 0) << ReadFile(Err());
        const std::string text = ReadFile(Out());
        for (const std::string& line : c.defaults)
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
        // Only the taps are there to offer.
        size_t offered = 0;
        for (size_t at = 0; (at = text.find("value {arg=0}", at)) != std::string::npos; ++at)
            ++offered;
        EXPECT_EQ(offered, 2u) << text;
        EXPECT_NE(text.find("none chosen: " + c.file.string() + "}\n"), std::string::npos) << text;
        EXPECT_EQ(ReadFile(Err()), "");
    }
}

// What can't be captured ends the program at once with the monitor's own
// reason on standard error and status 1, which Wireshark shows; the FIFO,
// which nobody reads here, is never waited for.
TEST_F(ExtcapLine, AFailureIsToldInTheMonitorsWordsWithStatusOne) {
    const fs::path fifo = m_tmp.Path() / "fifo", shortFile = m_tmp.Path() / "short.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(shortFile) << "ab";
    struct Case {
        std::vector<std::string> extra;
        std::string said;
    };
    const Case cases[] = {
        {{"--master-port", "9"},
         "Could not Open Serial Ports!\nmaster side COM9, device " + PortDir() +
             "/COM9: the device does not exist\n"},
        {{"--config", shortFile.string()},
         "Failed to create empty document.\n" + shortFile.string() +
             " ends before the whole configuration was read.\n"},
        {{"--config", (m_tmp.Path() / "none.cfg").string()},
         "Cannot read the configuration file " + (m_tmp.Path() / "none.cfg").string() +
             ": No such file or directory.\n"},
        {{"--extcap-capture-filter", "port 502"},
         "A serial line takes no capture filter: use a display filter such as mbrtu.unit_id == "
         "3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.extra));
        std::vector<std::string> args = CaptureArgs(fifo);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Child extcap = Extcap(args);
        EXPECT_EQ(extcap.Wait(10s), 1);
        EXPECT_EQ(ReadFile(Err()), c.said);
        EXPECT_EQ(ReadFile(Out()), "");
    }
}

// Wireshark ends a capture by closing the FIFO or with a signal, whether
// the program still waits for the FIFO's reader or writes frames; either
// ends it at once with status 0 and nothing on standard error, and what it
// wrote reads as a whole capture. Control pipes nobody serves change nothing.
TEST_F(ExtcapLine, ItEndsWhenWiresharkClosesThePipeOrSignals) {
    const fs::path fifo = m_tmp.Path() / "fifo";
    {
        SCOPED_TRACE("a signal while waiting for the FIFO's reader");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Child extcap = Extcap(CaptureArgs(fifo));
        // Both ports open: what follows is the wait for Wireshark's end.
        const fs::path master = fs::canonical(PortDir() + "/COM4"),
                       slaves = fs::canonical(PortDir() + "/COM7");
        ASSERT_TRUE(Eventually(
            [&] { return Holds(extcap.Pid(), master) && Holds(extcap.Pid(), slaves); }, 10s))
            << ReadFile(Err());
        extcap.Signal(SIGTERM);
        EXPECT_EQ(extcap.Wait(5s), 0);
        EXPECT_EQ(ReadFile(Err()), "");
        fs::remove(fifo);
    }
    {
        SCOPED_TRACE("the FIFO closed by its reader");
        FifoEnd reader(fifo);
        Child extcap = Extcap(CaptureArgs(fifo));
        ASSERT_TRUE(reader.ReadPackets(3, 10s)) << ReadFile(Err());
        reader.Close();
        EXPECT_EQ(extcap.Wait(5s), 0);
        EXPECT_EQ(ReadFile(Err()), "");
        fs::remove(fifo);
    }
    {
        SCOPED_TRACE("a signal while Wireshark's end takes nothing");
        FifoEnd reader(fifo);
        // A pipe of one page, full before the program writes its header.
        ASSERT_EQ(fcntl(reader.Fd(), F_SETPIPE_SZ, 4096), 4096);
        ASSERT_TRUE(WriteAll(fifo, 4096, 5s));
        Child extcap = Extcap(CaptureArgs(fifo));
        ASSERT_TRUE(Eventually([&] { return Holds(extcap.Pid(), fifo); }, 10s)) << ReadFile(Err());
        extcap.Signal(SIGTERM);
        EXPECT_EQ(extcap.Wait(5s), 0);
        EXPECT_EQ(ReadFile(Err()), "");
        fs::remove(fifo);
    }
    {
        SCOPED_TRACE("a signal while capturing, with control pipes");
        const fs::path in = m_tmp.Path() / "control-in", out = m_tmp.Path() / "control-out";
        ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
        FifoEnd reader(fifo);
        std::vector<std::string> args = CaptureArgs(fifo);
        args.insert(args.end(),
                    {"--extcap-control-in", in.string(), "--extcap-control-out", out.string()});
        Child extcap = Extcap(args);
        ASSERT_TRUE(reader.ReadPackets(2, 10s)) << ReadFile(Err());
        // Wireshark's control messages, more than a pipe holds, are read and dropped.
        EXPECT_TRUE(WriteAll(in, 200'000, 10s));
        ASSERT_TRUE(reader.ReadPackets(6, 10s)) << ReadFile(Err());
        EXPECT_FALSE(HoldsASocket(extcap.Pid())) << "it serves nothing";
        extcap.Signal(SIGTERM);
        EXPECT_EQ(extcap.Wait(5s), 0);
        EXPECT_EQ(ReadFile(Err()), "");
        EXPECT_TRUE(reader.ReadToEnd(5s));
        const fs::path file = m_tmp.Path() / "captured.pcapng";
        std::ofstream(file, std::ios::binary) << reader.Stream();
        const auto run = capfix::Tshark(file.string(), {"frame.interface_name"});
        EXPECT_EQ(run.status, 0) << "a whole capture";
        EXPECT_EQ(run.rows.size(), Packets(reader.Stream()));
    }
}

}  // namespace
