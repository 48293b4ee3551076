// Whole path through the desktop program on the offscreen platform.
//
//   desktop_bench capacity [SECONDS]   frames/s the window absorbs (notification,
//                                      engine, list, repaint) at rising offered rates,
//                                      with the CPU time that took (getrusage, less the
//                                      feeding thread's own), as % of one core and per
//                                      1000 frames
//   desktop_bench window-rss [SECONDS] RSS of the window connected to pseudo-terminal
//                                      ports fed at the line's maximum rate
//   desktop_bench headless-rss [SECONDS]  the same for tavrel --headless
//
// The line's maximum at 38400 baud, 11 bits a character (start, 8 data, odd
// parity, stop), for a read of one register: poll 8 bytes, response 7 bytes,
// and the 3.5 characters of silence after each frame: 3490.9 characters/s
// over 22 characters a transaction = 158.7 transactions/s = 317 frames/s on
// both ports together (465 frames/s with no silence at all).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main_frame.h"
#include "modal_seams.h"
#include "monitor_message.h"
#include "support/frame_block.h"
#include "support/net.h"
#include "support/pty_ports.h"
#include "tavrel_app.h"
#include "tavrel_view.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr double kCharsPerSecond = 38400.0 / 11.0;

Bytes Rtu(Bytes body) {
    const uint16_t crc = Crc16(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}
Bytes Poll(uint8_t device) { return Rtu({device, 3, 0, 0, 0, 1}); }
Bytes Response(uint8_t device, uint16_t value) {
    return Rtu({device, 3, 2, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

intptr_t Block(const Bytes& bytes, uint32_t tick) { return tsupport::FrameBlockOf(bytes, tick); }

long RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

using Ports = tsupport::PtyPortPair;

// Feeds both ports as a line at 38400 baud would: each frame takes its
// characters' time, then 3.5 characters of silence.
void FeedLine(Ports& ports, double seconds, std::atomic<long>& sent) {
    const auto start = Clock::now();
    auto at = start;
    const auto frameTime = [](size_t chars) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>((static_cast<double>(chars) + 3.5) / kCharsPerSecond));
    };
    uint16_t value = 0;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        const Bytes poll = Poll(1), response = Response(1, ++value);
        std::this_thread::sleep_until(at);
        (void)ports.Send(1, poll);
        at += frameTime(poll.size());
        std::this_thread::sleep_until(at);
        (void)ports.Send(2, response);
        at += frameTime(response.size());
        sent += 2;
    }
}

void WriteConfig(CTavrelDoc& doc, uint16_t tcpPort) {
    doc.m_serial.baudRate = 38400;
    doc.m_tcpPort = tcpPort;
    std::string error;
    if (!doc.Save(&error)) std::fprintf(stderr, "%s\n", error.c_str());
}

using tsupport::FreePort;

class PaintCounter : public QObject {
public:
    long paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Runs the window's event loop for ms, waiting as it would between events.
void Pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long Handled(const AppState& state) {
    return static_cast<long>(state.m_stats.m_frameCount[0]) + state.m_stats.m_frameCount[1];
}

// Offered rates in frames/s, each for `seconds`: what the window took in
// while offered, and the backlog left when the offer ended.
int Capacity(CTavrelApp& app, double seconds) {
    CTavrelView& view = *app.m_pMainFrame->View();
    // BENCH_FROZEN=1: the display frozen, so the list takes nothing: the floor that the
    // engine, the notification and this loop cost without the list.
    if (std::getenv("BENCH_FROZEN") != nullptr) view.OnFreezeDisplay();
    PaintCounter counter;
    view.installEventFilter(&counter);
    KxWindow* window = view.Window();
    std::printf("%10s %12s %12s %10s %10s %10s %14s\n", "offered/s", "absorbed/s", "backlog",
                "drain ms", "paints/s", "cpu %core", "cpu ms/1000");
    for (double rate : {317.0, 1000.0, 3000.0, 10000.0, 30000.0, 100000.0, 0.0}) {
        const long before = Handled(app.m_state);
        const long paintsBefore = counter.paints;
        std::atomic<long> posted{0};
        std::atomic<bool> done{false};
        std::atomic<double> feederCpu{0};
        const double cpuBefore = CpuSeconds(RUSAGE_SELF);
        const long total = rate > 0 ? static_cast<long>(rate * seconds) : 400000;
        std::thread feeder([&] {
            const auto start = Clock::now();
            uint32_t tick = 0;
            for (long i = 0; i < total; i += 2) {
                if (rate > 0)
                    std::this_thread::sleep_until(
                        start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(i) / rate)));
                window->post(window, WM_MASTER_FRAME, 0, Block(Poll(1), tick += 2));
                window->post(window, WM_SLAVE_FRAME, 0,
                             Block(Response(1, static_cast<uint16_t>(i)), tick += 3));
                posted += 2;
            }
            feederCpu = CpuSeconds(RUSAGE_THREAD);
            done = true;
        });
        QElapsedTimer clock;
        clock.start();
        while (!done) Pump(5);
        const double fed = static_cast<double>(clock.elapsed()) / 1000.0;
        const long atEnd = Handled(app.m_state) - before;
        feeder.join();
        QElapsedTimer drain;
        drain.start();
        while (Handled(app.m_state) - before < posted) Pump(5);
        const double all = static_cast<double>(clock.elapsed()) / 1000.0;
        const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore - feederCpu;
        std::printf("%10s %12.0f %12ld %10lld %10.0f %10.1f %14.1f\n",
                    rate > 0 ? std::to_string(static_cast<long>(rate)).c_str() : "burst",
                    rate > 0 ? static_cast<double>(atEnd) / fed : static_cast<double>(posted) / all,
                    posted - atEnd, drain.elapsed(),
                    static_cast<double>(counter.paints - paintsBefore) / all, 100.0 * cpu / all,
                    1000.0 * cpu * 1000.0 / static_cast<double>(posted));
        std::fflush(stdout);
    }
    return 0;
}

void SampleRss(pid_t pid, double seconds, const std::atomic<long>& sent, const AppState* state,
               std::function<void(int)> pump) {
    const auto start = Clock::now();
    std::printf("%8s %10s %12s %12s %12s\n", "seconds", "RSS KiB", "frames sent", "handled",
                "check errors");
    for (int s = 0; s <= static_cast<int>(seconds); s += 10) {
        while (Clock::now() - start < std::chrono::seconds(s)) pump(50);
        const std::string handled = state != nullptr ? std::to_string(Handled(*state)) : "-";
        const std::string errors = state != nullptr
                                       ? std::to_string(state->m_stats.m_crcErrorCount[0] +
                                                        state->m_stats.m_crcErrorCount[1])
                                       : "-";
        std::printf("%8d %10ld %12ld %12s %12s\n", s, RssKiB(pid), sent.load(), handled.c_str(),
                    errors.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s capacity|window-rss|headless-rss [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : (mode == "capacity" ? 3.0 : 600.0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string dir = tsupport::MakeTempDir("tavrel-bench");

    if (mode == "headless-rss") {
        Ports ports;
        const std::string exe = dir + "/tavrel";
        if (std::system(("cp '" + std::string(BENCH_TAVREL) + "' '" + exe + "'").c_str()) != 0)
            return 1;
        {
            AppState state;
            CTavrelDoc doc(state, dir + "/tavrel.cfg");
            WriteConfig(doc, FreePort());
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = dir + "/output.txt";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char* args[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--headless"), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, args, environ) != 0) return 1;
        usleep(300'000);
        std::atomic<long> sent{0};
        std::thread feeder(FeedLine, std::ref(ports), seconds, std::ref(sent));
        SampleRss(pid, seconds, sent, nullptr,
                  [](int ms) { usleep(static_cast<useconds_t>(ms) * 1000); });
        feeder.join();
        kill(pid, SIGTERM);  // it prints its statistics on the way out
        int status = 0;
        waitpid(pid, &status, 0);
        std::printf("headless exit %d; its statistics:\n",
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        std::fflush(stdout);
        return std::system(("grep -v '^[MS] ' '" + output + "'").c_str()) == 0 ? 0 : 1;
    }

    CTavrelApp app(argc, argv);
    Hooks().runDialog = [](QDialog&) { return static_cast<int>(QDialog::Accepted); };
    Hooks().message = [](QWidget*, const QString& text, bool, const QString&) {
        std::fprintf(stderr, "message: %s\n", text.toLocal8Bit().constData());
    };
    {
        AppState state;
        CTavrelDoc doc(state, dir + "/tavrel.cfg");
        WriteConfig(doc, FreePort());
    }
    if (!app.InitInstance(dir + "/tavrel.cfg")) return 1;

    int rc = 0;
    std::optional<Ports> ports;  // open until the window has let go of them
    if (mode == "capacity") {
        rc = Capacity(app, seconds);
    } else if (mode == "window-rss") {
        ports.emplace();
        app.m_pMainFrame->Action(ID_CONNECT)->trigger();
        CTavrelView& view = *app.m_pMainFrame->View();
        if (!view.Engine().Connected()) {
            std::fprintf(stderr, "connect failed\n");
            rc = 1;
        } else {
            std::atomic<long> sent{0};
            std::thread feeder(FeedLine, std::ref(*ports), seconds, std::ref(sent));
            SampleRss(0, seconds, sent, &app.m_state, [](int ms) { Pump(ms); });
            feeder.join();
        }
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        rc = 2;
    }
    app.ExitInstance();
    return rc;
}
