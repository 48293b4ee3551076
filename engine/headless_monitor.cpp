// The headless monitor: the desktop program's start, connect and shutdown
// without a window. One thread polls the event queue (frames and the
// server's failure message), the stale-data timer and the signals; output
// goes through bounded channels, so that thread never waits for a reader.
#include "headless_monitor.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "event_queue.h"
#include "headless_options.h"
#include "monitor_engine.h"
#include "output_channel.h"
#include "port_diagnosis.h"
#include "statistics_text.h"

namespace {

constexpr const char* kSerialFailed = "Could not Open Serial Ports!";
constexpr const char* kServerFailed = "Failed to open MBAP Network Server";

// Room for a few seconds of a busy line at the highest baud rate.
constexpr size_t kOutputCapacity = 256 * 1024;
constexpr size_t kErrorCapacity = 16 * 1024;
// How long the end of a run waits for a stalled reader to take the last lines.
constexpr std::chrono::milliseconds kFinalFlush{2000};

int MakeStaleTimer() {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return -1;
    itimerspec period{};
    period.it_interval.tv_sec = 1;
    period.it_value.tv_sec = 1;
    timerfd_settime(fd, 0, &period, nullptr);
    return fd;
}

bool ColourWanted() {
    const char* noColour = std::getenv("NO_COLOR");
    return isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0');
}

std::string ModeName(int32_t mode) { return mode == MODE_RTU ? "RTU" : "ASCII"; }

std::string PortLine(const char* side, int32_t port) {
    return std::string(side) + " COM" + std::to_string(port) + ", device " +
           DescribeDevice(SerialDevicePath(port));
}

// Why the configuration file that exists could not be read.
std::string UnreadableReason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "not a regular file";
    errno = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char byte;
        const size_t got = std::fread(&byte, 1, 1, f);
        const int error = std::ferror(f) != 0 ? errno : 0;
        std::fclose(f);
        if (got == 1 || error == 0) return "it cannot be read";
        return std::strerror(error);
    }
    return std::strerror(errno);
}

class Run {
public:
    Run() : m_out(STDOUT_FILENO, kOutputCapacity), m_err(STDERR_FILENO, kErrorCapacity) {}

    void Out(const std::string& text) { m_out.Write(text); }
    void Err(const std::string& text) { m_err.Write(text); }
    // Gives the readers a last chance at what is queued; the exit status.
    int Finish(int status) {
        m_out.Flush(kFinalFlush);
        m_err.Flush(kFinalFlush);
        return status;
    }
    void PrintStatistics(const MessageStatistics& stats) { Out(StatisticsReport(stats)); }
    void SaveDocument(CTavrelDoc& doc) {
        std::string error;
        if (!doc.Save(&error)) Err(error + "\n");
    }

private:
    OutputChannel m_out;
    OutputChannel m_err;
};

}  // namespace

std::string HeadlessLine(const MonitorMessage& message, int mode, bool colour) {
    std::string line = message.m_fromMaster != 0 ? "M " : "S ";
    line += message.FormatLine();
    if (message.IsValid(mode) == 0) line += mode == MODE_RTU ? " BAD-CRC" : " BAD-LRC";
    if (colour && message.m_fromMaster != 0) line = "\033[34m" + line + "\033[0m";
    line += '\n';
    return line;
}

std::string SettingsSummary(const CTavrelDoc& doc, const std::string& note) {
    const SerialSettings& s = doc.m_serial;
    const std::string stop = StopBitsName(s.stopBits);
    std::string text;
    text += "tavrel: configuration " + doc.m_configPath + (note.empty() ? "" : " " + note) + "\n";
    text += "tavrel: " + PortLine("master side", doc.m_masterPortNumber) + "\n";
    text += "tavrel: " + PortLine("slave side", doc.m_slavePortNumber) + "\n";
    text += "tavrel: " + std::to_string(s.baudRate) + " baud, " + std::to_string(s.dataBits) +
            " data bits, parity " + ParityName(s.parity) + ", " + stop +
            (stop == "1" ? " stop bit" : " stop bits") + ", handshake " + HandshakeName(s) +
            ", " + ModeName(doc.m_mode) + "\n";
    text += "tavrel: Modbus/TCP service port " + std::to_string(doc.m_tcpPort) +
            ", stale-data time " + std::to_string(doc.m_staleSeconds) + " s\n";
    return text;
}

int RunHeadless(int argc, char** argv) {
    const std::string program = argv[0];
    const ParsedOptions parsed =
        ParseHeadlessOptions(std::vector<std::string>(argv + 2, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "tavrel: %s\nTry '%s --help'.\n", parsed.error.c_str(),
                     program.c_str());
        return kExitUsage;
    }
    if (parsed.options.help) {
        std::fputs(UsageText(program).c_str(), stdout);
        return kExitStopped;
    }
    if (parsed.options.version) {
        std::printf("%s\n", kVersionText);
        return kExitStopped;
    }

    // Blocked before any thread starts (ours or the library's), so that the
    // threads inherit the mask and every one of these arrives at the signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of our output that goes away must not end us before the save.
    std::signal(SIGPIPE, SIG_IGN);

    Run run;
    AppState app = AppState::Start();
    // FILE, when given, is the configuration: read here, saved back at the end.
    CTavrelDoc doc(app, parsed.options.file.value_or(std::string()));
    std::string note;
    switch (doc.Load()) {
        case CTavrelDoc::LoadResult::EndsEarly:
            run.Err("Failed to create empty document.\n" + doc.m_configPath +
                    " ends before the whole configuration was read.\n");
            return run.Finish(kExitCannotRun);
        case CTavrelDoc::LoadResult::NoFile: {
            struct stat st {};
            if (::stat(doc.m_configPath.c_str(), &st) == 0 || errno != ENOENT) {
                // There, but not readable: saving over it would lose it.
                if (parsed.options.file) {
                    run.Err("Cannot read the configuration file " + doc.m_configPath + ": " +
                            UnreadableReason(doc.m_configPath) + ".\n");
                    return run.Finish(kExitCannotRun);
                }
                note = "(unreadable: defaults)";
            } else {
                note = "(new file: defaults)";
            }
            break;
        }
        case CTavrelDoc::LoadResult::Loaded:
            break;
    }
    if (const std::string error = ApplyHeadlessOptions(parsed.options, doc); !error.empty()) {
        run.Err("tavrel: " + error + "\n");
        return run.Finish(kExitUsage);
    }
    run.Err(SettingsSummary(doc, note));

    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    const int timerFd = MakeStaleTimer();
    // Never destroyed: the server thread may still post its failure message
    // after shutdown, and only the library's unload ends that thread.
    static EventQueue* const kQueue = new EventQueue;
    EventQueue& queue = *kQueue;
    if (signalFd < 0 || timerFd < 0 || queue.Fd() < 0) {
        run.Err(std::string("tavrel: ") + std::strerror(errno) + "\n");
        run.SaveDocument(doc);
        return run.Finish(kExitCannotRun);
    }

    auto serverFailed = [&] {
        const std::string reason = ServerFailureReason(doc.m_tcpPort, program);
        run.Err(std::string(kServerFailed) + "\nTCP port " + std::to_string(doc.m_tcpPort) +
                (reason.empty() ? "" : ": " + reason) + "\n");
    };

    int status = kExitStopped;
    {
        MonitorEngine engine(doc, app, queue.Window());
        const bool colour = ColourWanted();
        engine.SetMessageSink([&](std::unique_ptr<MonitorMessage> message) {
            run.Out(HeadlessLine(*message, doc.m_mode == MODE_RTU ? MODE_RTU : MODE_ASCII, colour));
        });

        const MonitorEngine::ConnectResult connected = engine.Connect();
        if (!connected.serialOpened) {
            std::string text = std::string(kSerialFailed) + "\n";
            auto explain = [&](const char* side, int32_t port) {
                const std::string path = SerialDevicePath(port);
                text += std::string(side) + " COM" + std::to_string(port) + ", device " +
                        (path.empty() ? "none" : path) + ": " + SerialFailureReason(path) + "\n";
            };
            if (connected.masterFailed) explain("master side", doc.m_masterPortNumber);
            if (connected.slaveFailed) explain("slave side", doc.m_slavePortNumber);
            run.Err(text);
            status = kExitCannotRun;
        } else {
            if (connected.serverFailed) serverFailed();
            bool running = true;
            while (running) {
                pollfd fds[3] = {{queue.Fd(), POLLIN, 0}, {timerFd, POLLIN, 0},
                                 {signalFd, POLLIN, 0}};
                if (poll(fds, 3, -1) < 0) {
                    if (errno == EINTR) continue;
                    run.Err(std::string("tavrel: ") + std::strerror(errno) + "\n");
                    status = kExitCannotRun;
                    break;
                }
                if (fds[0].revents & POLLIN) {
                    for (PostedMessage& m : queue.TakeAll()) {
                        if (engine.HandleMessage(m.message, m.wParam, std::move(m.frame)) ==
                            MonitorEngine::Event::ServerFailed)
                            serverFailed();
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
                            run.PrintStatistics(app.m_stats);
                        else
                            running = false;
                    }
                }
            }
        }
        // Serial connections, server, point blocks; then the document.
        engine.Shutdown();
    }
    run.SaveDocument(doc);
    if (status == kExitStopped) run.PrintStatistics(app.m_stats);
    close(timerFd);
    close(signalFd);
    return run.Finish(status);
}
