// The configuration file under a failing save and a killed run: the headless
// monitor runs from a temporary copy of the executable, so tavrel.cfg lands
// beside that copy.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "fault_support.h"
#include "frames.h"
#include "tavrel_doc.h"

namespace {

namespace fs = std::filesystem;
using testframes::ReadPoll;
using testframes::RegisterResponse;
using testframes::Rtu;

faults::Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return faults::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The settings a run starts from: recognisable, on a free service port.
std::string WriteConfig(const std::string& path) {
    AppState app;
    app.m_reservedText1 = "fault test";
    CTavrelDoc doc(app, path);
    doc.m_serial.baudRate = 19200;  // a silence of 10 ms ends each frame
    doc.m_staleSeconds = 7;
    doc.m_tcpPort = faults::FreePort();
    std::string error;
    EXPECT_TRUE(doc.Save(&error)) << error;
    return path;
}

// Loads as the program's start-up does and checks what WriteConfig stored.
void ExpectLoadsWhole(const std::string& path) {
    AppState app;
    CTavrelDoc doc(app, path);
    ASSERT_EQ(doc.Load(), CTavrelDoc::LoadResult::Loaded) << path;
    EXPECT_EQ(app.m_reservedText1, "fault test");
    EXPECT_EQ(doc.m_serial.baudRate, 19200u);
    EXPECT_EQ(doc.m_staleSeconds, 7);
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = faults::TempDir("run");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        unsetenv("KESTRIX_PORT_DIR");
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    std::string CopyProgram(const std::string& into) {
        const std::string exe = into + "/tavrel";
        fs::copy_file(FAULTS_TAVREL, exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all);
        return exe;
    }
    // Starts the monitor on the ports and waits until it shows a poll.
    std::unique_ptr<faults::Child> StartAndCapture(const std::string& exe,
                                                   faults::PtyPorts& ports) {
        auto child = std::make_unique<faults::Child>(exe, std::vector<std::string>{"--headless"});
        EXPECT_TRUE(child->Started());
        // The ports open a moment after start: repeat the poll until it shows.
        for (int i = 0; i < 100; ++i) {
            ports.Send(1, Rtu(ReadPoll(1, 3, 0, 2)));
            if (child->WaitForOutput("[01][03][00][00][00][02]", std::chrono::milliseconds(100)))
                return child;
        }
        child->Signal(SIGTERM);
        child->Wait();
        ADD_FAILURE() << "the monitor showed no frame; output: " << child->Output()
                      << " errors: " << child->Errors();
        return child;
    }

    std::string m_dir;
};

TEST_F(Program, KilledRunsLeaveTheLastSavedFileReadable) {
    const std::string exe = CopyProgram(m_dir);
    const std::string cfg = WriteConfig(m_dir + "/tavrel.cfg");

    {  // A normal run saves at its end.
        faults::PtyPorts ports;
        auto run = StartAndCapture(exe, ports);
        ports.Send(2, Rtu(RegisterResponse(1, 3, {1, 2})));
        run->Signal(SIGTERM);
        EXPECT_EQ(run->Wait(), 0) << run->Errors();
        ExpectLoadsWhole(cfg);
    }
    const faults::Bytes saved = ReadBytes(cfg);

    // Fresh ports for every run: a killed run can't take back its exclusive
    // claim on a pseudo-terminal whose other end stays open.
    {  // Killed in the middle of capture.
        faults::PtyPorts ports;
        auto run = StartAndCapture(exe, ports);
        for (int i = 0; i < 20; ++i) ports.Send(1, Rtu(ReadPoll(1, 3, 0, 2)));
        run->Signal(SIGKILL);
        EXPECT_EQ(run->Wait(), 128 + SIGKILL);
        EXPECT_EQ(ReadBytes(cfg), saved);
        ExpectLoadsWhole(cfg);
    }

    // Killed at random moments around its shutdown save: the file is the old
    // one or the new one, never a piece.
    std::mt19937 random(7);
    for (int i = 0; i < 5; ++i) {
        faults::PtyPorts ports;
        auto run = StartAndCapture(exe, ports);
        run->Signal(SIGTERM);
        usleep(static_cast<useconds_t>(random() % 4000));
        run->Signal(SIGKILL);
        run->Wait();
        EXPECT_EQ(ReadBytes(cfg), saved) << "round " << i;
        ExpectLoadsWhole(cfg);
    }

    // A killed save leaves its temporary file; the next start removes it.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    std::ofstream(cfg + ".tmp-" + std::to_string(ended) + "-0") << "cut short";
    const std::string noPorts = faults::TempDir("noports");
    setenv("KESTRIX_PORT_DIR", noPorts.c_str(), 1);
    faults::Child run(exe, {"--headless"});
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(), 1);  // no ports: it ends at once, saving on its way out
    rmdir(noPorts.c_str());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_dir))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
    ExpectLoadsWhole(cfg);
}

TEST_F(Program, SaveOnAFullDiskKeepsTheOldFile) {
    const std::string mountPoint = m_dir + "/full";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    // Room for the program and a few pages, no more.
    const auto programSize = fs::file_size(FAULTS_TAVREL);
    const std::string options = "size=" + std::to_string(programSize + 64 * 1024) + ",mode=0755";
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    const std::string exe = CopyProgram(mountPoint);
    const std::string cfg = WriteConfig(mountPoint + "/tavrel.cfg");
    const faults::Bytes before = ReadBytes(cfg);
    ASSERT_FALSE(before.empty());
    {  // Fill what is left.
        const int fd = open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        const std::vector<char> chunk(4096, 'x');
        while (write(fd, chunk.data(), chunk.size()) > 0) {}
        while (write(fd, chunk.data(), 1) > 0) {}
        close(fd);
    }

    // No ports: the run ends at once, saving on its way out.
    const std::string noPorts = faults::TempDir("noports");
    setenv("KESTRIX_PORT_DIR", noPorts.c_str(), 1);
    faults::Child run(exe, {"--headless"});
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(), 1);
    rmdir(noPorts.c_str());
    EXPECT_NE(run.Errors().find("Could not Open Serial Ports!"), std::string::npos) << run.Errors();
    EXPECT_NE(run.Errors().find("Disk full while accessing " + cfg + "."), std::string::npos)
        << run.Errors();
    EXPECT_EQ(ReadBytes(cfg), before);
    ExpectLoadsWhole(cfg);
}

}  // namespace
