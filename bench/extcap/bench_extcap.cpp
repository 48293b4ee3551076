// The capture program's start as Wireshark sees it, on a simulated line
// (linesim, RTU at 38400 baud, over pseudo-terminals): the time from its
// start to the capture's header and to the first packet in the FIFO, beside
// the headless monitor recording into a FIFO (tavrel --headless --capture)
// in the same run; and the time of the calls Wireshark makes at its own
// start (--extcap-interfaces, --extcap-config).
//   bench_extcap [runs]     (default 30)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_state.h"
#include "support/linesim_process.h"
#include "support/net.h"
#include "tavrel_doc.h"

// Times child processes from just before their spawn to what can be seen from outside: the first
// interface block and first packet block in a FIFO, or a clean exit. main starts the simulated
// line and saves one configuration for both programs, then in each round runs a capture with
// either program and the two query calls, so a change in the machine's load falls on all the
// series. Runs that miss their mark are left out of the figures, and the run counts printed at the
// end of the report lines show it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Gives the child's pid, or -1 if it could not be started; a started child must be passed to Reap.
// argv[0] is used as a path, with no search of PATH, and args must not be empty.
pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends. A death by signal is given as a shell would: SIGTERM, 15, becomes
// 143.
int Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the stream holds a whole packet block; header: an interface block
// came in before it.
bool HasPacket(const std::string& s, bool* header) {
    // Each call walks the whole stream from its start, so a block cut in two by a read is found
    // once the rest has been appended.
    size_t at = 0;
    while (at + 8 <= s.size()) {
        uint32_t type = 0, length = 0;
        std::memcpy(&type, s.data() + at, 4);
        std::memcpy(&length, s.data() + at + 4, 4);
        // 12 bytes is the smallest pcapng block: the type and the length at both ends. Refusing
        // less also keeps a length of 0 from holding the loop in place.
        if (length < 12 || at + length > s.size()) return false;
        if (type == 1) *header = true;  // an interface block: the header is in
        if (type == 6) return true;
        at += length;
    }
    return false;
}

// Milliseconds from the start; -1 stands for a block that never came.
struct Sample {
    double header = -1, packet = -1;
};

// One start of the program writing into a new FIFO; the reader is there
// first, as Wireshark's is.
Sample Run(const std::string& fifo, const std::vector<std::string>& args) {
    Sample sample;
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) return sample;
    // Without O_NONBLOCK this open would wait for a writer, which is started only below. O_CLOEXEC
    // keeps the read end out of the child.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const auto start = Clock::now();
    const pid_t pid = Spawn(args);
    std::string stream;
    bool header = false;
    while (pid > 0 && Clock::now() - start < std::chrono::seconds(10)) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms timeout brings the loop back to its 10 s limit when nothing arrives.
        if (poll(&p, 1, 100) != 1) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) continue;
        stream.append(buffer, static_cast<size_t>(n));
        const bool hadHeader = header;
        const bool packet = HasPacket(stream, &header);
        // Taken only when the flag turns true. If one read brings both blocks, both times are set
        // in this pass.
        if (header && !hadHeader) sample.header = Ms(Clock::now() - start);
        if (packet) {
            sample.packet = Ms(Clock::now() - start);
            break;
        }
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        // The program must be gone before the next run makes its FIFO under the same path.
        Reap(pid);
    }
    close(fd);
    unlink(fifo.c_str());
    return sample;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    // For 30 values, 0.5 gives index 15 and 0.9 index 27; 1.0 would give 30 and is held at 29, the
    // maximum.
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void Report(const char* name, const std::vector<double>& v) {
    std::printf("  %-42s median %7.2f ms   p90 %7.2f ms   max %7.2f ms  (%zu runs)\n", name,
                Percentile(v, 0.5), Percentile(v, 0.9), Percentile(v, 1.0), v.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    tsupport::LinesimProcess line(BENCH_LINESIM,
                                  {"play", "--baud", "38400", "--mode", "rtu", "--duration", "600"},
                                  "tavrel-bench-extcap");
    if (!line.WaitReady()) {
        std::fprintf(stderr, "bench_extcap: the line simulator did not start\n");
        return 1;
    }
    // Set in this process because Spawn hands its own environment on to the children.
    setenv("KESTRIX_PORT_DIR", line.Dir().c_str(), 1);
    const std::string config = line.Path("line.cfg"), fifo = line.Path("capture.fifo");
    {
        AppState app;
        CTavrelDoc doc(app, config);
        doc.m_serial = SerialSettings{38400, 8, 0, 0, 0, 0, 0};
        doc.m_tcpPort = tsupport::FreePort();
        std::string error;
        if (!doc.SaveFile(config, &error)) {
            std::fprintf(stderr, "bench_extcap: %s\n", error.c_str());
            return 1;
        }
    }
    const std::vector<std::string> extcap = {BENCH_EXTCAP, "--capture", "--extcap-interface",
                                             "tavrel",     "--fifo",    fifo,
                                             "--config",   config};
    const std::vector<std::string> headless = {BENCH_TAVREL, "--headless", "--capture", fifo,
                                               config};

    std::vector<double> extcapHeader, extcapPacket, headlessPacket, interfaces, dialog;
    for (int i = 0; i < runs; ++i) {
        const Sample e = Run(fifo, extcap);
        if (e.header >= 0) extcapHeader.push_back(e.header);
        if (e.packet >= 0) extcapPacket.push_back(e.packet);
        const Sample h = Run(fifo, headless);
        if (h.packet >= 0) headlessPacket.push_back(h.packet);
        for (auto [call, into] : {std::pair{"--extcap-interfaces", &interfaces},
                                  std::pair{"--extcap-config", &dialog}}) {
            const auto start = Clock::now();
            const pid_t pid = Spawn({BENCH_EXTCAP, call, "--extcap-interface", "tavrel"});
            // The time includes the program's exit, and a call that fails is not counted.
            if (pid > 0 && Reap(pid) == 0) into->push_back(Ms(Clock::now() - start));
        }
    }
    std::printf("bench_extcap: linesim RTU 38400 baud, %d runs each\n", runs);
    Report("tavrel-extcap: start to header in FIFO", extcapHeader);
    Report("tavrel-extcap: start to first packet", extcapPacket);
    Report("tavrel --headless --capture: first packet", headlessPacket);
    Report("tavrel-extcap --extcap-interfaces", interfaces);
    Report("tavrel-extcap --extcap-config", dialog);
    // One extcap run without a packet makes the bench fail; the headless runs do not affect the
    // status.
    return extcapPacket.size() == static_cast<size_t>(runs) ? 0 : 1;
}
