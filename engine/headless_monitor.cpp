// The headless monitor: the desktop program's start, connect and shutdown
// without a window. One thread polls the event queue (frames and the
// server's failure message), the stale-data timer and the signals.
#include "headless_monitor.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "event_queue.h"
#include "monitor_engine.h"
#include "statistics_text.h"
#include "tavrel_doc.h"

namespace {

constexpr const char* kSerialFailed = "Could not Open Serial Ports!";
constexpr const char* kServerFailed = "Failed to open MBAP Network Server";

class LinePrinter {
public:
    LinePrinter() : m_terminal(isatty(STDOUT_FILENO) == 1) {}

    // On a terminal, master lines are blue as in the window; otherwise a
    // first field "M" or "S" tells a script the side.
    void Print(const MonitorMessage& message) {
        const std::string line = message.FormatLine();
        if (m_terminal) {
            if (message.m_fromMaster)
                std::printf("\033[34m%s\033[0m\n", line.c_str());
            else
                std::printf("%s\n", line.c_str());
        } else {
            std::printf("%c %s\n", message.m_fromMaster ? 'M' : 'S', line.c_str());
        }
        std::fflush(stdout);
    }

private:
    bool m_terminal;
};

void PrintStatistics(const MessageStatistics& stats) {
    std::fputs(StatisticsReport(stats).c_str(), stdout);
    std::fflush(stdout);
}

int MakeStaleTimer() {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return -1;
    itimerspec period{};
    period.it_interval.tv_sec = 1;
    period.it_value.tv_sec = 1;
    timerfd_settime(fd, 0, &period, nullptr);
    return fd;
}

void SaveDocument(CTavrelDoc& doc) {
    std::string error;
    if (!doc.Save(&error)) std::fprintf(stderr, "%s\n", error.c_str());
}

}  // namespace

int RunHeadless(int argc, char** argv) {
    if (argc > 3) {
        std::fprintf(stderr, "usage: %s --headless [FILE]\n", argv[0]);
        return 2;
    }
    // Blocked before the library starts any thread, so that its threads
    // inherit the mask and every one of these arrives at the signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of our output that goes away must not end us before the save.
    std::signal(SIGPIPE, SIG_IGN);

    AppState app = AppState::Start();
    CTavrelDoc doc(app);
    if (doc.Load() == CTavrelDoc::LoadResult::EndsEarly) {
        std::fprintf(stderr, "Failed to create empty document.\n");
        return 1;
    }
    if (argc == 3 && doc.OpenFile(argv[2]) != CTavrelDoc::LoadResult::Loaded) {
        std::fprintf(stderr, "Cannot read the configuration file %s.\n", argv[2]);
        SaveDocument(doc);
        return 1;
    }

    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    const int timerFd = MakeStaleTimer();
    // Never destroyed: the server thread may still post its failure message
    // after shutdown, and only the library's unload ends that thread.
    static EventQueue* const kQueue = new EventQueue;
    EventQueue& queue = *kQueue;
    if (signalFd < 0 || timerFd < 0 || queue.Fd() < 0) {
        std::fprintf(stderr, "tavrel: %s\n", std::strerror(errno));
        SaveDocument(doc);
        return 1;
    }

    int status = 0;
    {
        MonitorEngine engine(doc, app, queue.Window());
        LinePrinter printer;
        engine.SetMessageSink(
            [&printer](std::unique_ptr<MonitorMessage> message) { printer.Print(*message); });

        const MonitorEngine::ConnectResult connected = engine.Connect();
        if (!connected.serialOpened) {
            std::fprintf(stderr, "%s\n", kSerialFailed);
            status = 1;
        } else {
            if (connected.serverFailed) std::fprintf(stderr, "%s\n", kServerFailed);
            bool running = true;
            while (running) {
                pollfd fds[3] = {{queue.Fd(), POLLIN, 0}, {timerFd, POLLIN, 0},
                                 {signalFd, POLLIN, 0}};
                if (poll(fds, 3, -1) < 0) {
                    if (errno == EINTR) continue;
                    std::fprintf(stderr, "tavrel: %s\n", std::strerror(errno));
                    status = 1;
                    break;
                }
                if (fds[0].revents & POLLIN) {
                    for (const PostedMessage& m : queue.TakeAll()) {
                        if (engine.HandleMessage(m.message, m.wParam, m.lParam) ==
                            MonitorEngine::Event::ServerFailed)
                            std::fprintf(stderr, "%s\n", kServerFailed);
                    }
                }
                if (fds[1].revents & POLLIN) {
                    uint64_t expirations;
                    if (read(timerFd, &expirations, sizeof expirations) > 0) engine.OnStaleTimer();
                }
                if (fds[2].revents & POLLIN) {
                    signalfd_siginfo info;
                    while (read(signalFd, &info, sizeof info) == sizeof info) {
                        if (info.ssi_signo == SIGUSR1)
                            PrintStatistics(app.m_stats);
                        else
                            running = false;
                    }
                }
            }
        }
        // Serial connections, server, point blocks; then the document.
        engine.Shutdown();
    }
    SaveDocument(doc);
    if (status == 0) PrintStatistics(app.m_stats);
    close(timerFd);
    close(signalFd);
    return status;
}
