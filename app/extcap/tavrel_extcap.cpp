// tavrel-extcap: the line as a capture interface of Wireshark. Wireshark
// asks it for its interface, link type and settings, then runs it with
// --capture --fifo PATH: it opens the ports as the monitor does (the
// serial side only: it serves nothing), and the recorder of --capture
// writes each frame into the FIFO as it comes, until a stop signal or
// until Wireshark closes the FIFO. Only a failure writes to standard
// error: Wireshark takes anything there for one.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_recorder.h"
#include "event_queue.h"
#include "extcap_args.h"
#include "headless_text.h"
#include "line_capture.h"
#include "monitor_session.h"
#include "user_texts.h"

namespace {

// Where tavrel may be, from this program's folder: beside it in the build
// tree, and the program folder of an installation.
const std::vector<std::string> kProgramDirs = {TAVREL_EXTCAP_BUILD_PROGRAM_DIR,
                                               TAVREL_EXTCAP_INSTALLED_PROGRAM_DIR};

void Say(FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

std::string SelfDir() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return ".";
        if (static_cast<size_t>(n) < buffer.size()) {
            const std::string exe(buffer.data(), static_cast<size_t>(n));
            return exe.substr(0, exe.rfind('/'));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The settings of the request: the chosen file or the monitor's own, then
// the line options given. The file is only read. False with the reason
// when a file that is there, or the chosen one, can't be used.
bool LoadSettings(const extcap::Request& request, CTavrelDoc& doc, std::string& error) {
    const std::string path = doc.m_configPath;
    switch (doc.OpenFile(path)) {
        case CTavrelDoc::LoadResult::Loaded: break;
        case CTavrelDoc::LoadResult::EndsEarly:
            error = std::string(kNoDocumentText) + "\n" + EndsEarlyText(path) + "\n";
            return false;
        case CTavrelDoc::LoadResult::NoFile: {
            struct stat st {};
            const bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
            // A monitor that never saved: its defaults.
            if (missing && !request.config) break;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const std::string reason = fd < 0 ? std::strerror(errno) : "it cannot be read";
            if (fd >= 0) ::close(fd);
            error = "Cannot read the configuration file " + path + ": " + reason + ".\n";
            return false;
        }
    }
    ApplyHeadlessOptions(request.line, doc);
    return true;
}

std::string DefaultConfigPathHere() {
    return ConfigPlaceOf(extcap::FindProgramDir(SelfDir(), kProgramDirs)).readPath;
}

// The recorder's sink over the FIFO, opened before: a closed reader is the
// end of the capture, not a failure. Once a stop signal is pending or the
// capture stops, a reader that takes nothing for kStalledReaderMs is given
// up as well, so that a stop never waits on Wireshark.
class FifoSink : public capture::CaptureSink {
public:
    static constexpr int kStalledReaderMs = 500;

    // signalFd: readable while a stop signal is pending.
    FifoSink(int fd, int signalFd)
        : m_fd(fd), m_signalFd(signalFd), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~FifoSink() override {
        Close();
        if (m_wake >= 0) ::close(m_wake);
    }
    FifoSink(const FifoSink&) = delete;
    FifoSink& operator=(const FifoSink&) = delete;

    bool Open(const std::string& path, std::string& error) override {
        if (m_fd >= 0) return true;
        error = path + ": closed";
        return false;
    }
    bool Write(std::span<const uint8_t> bytes, std::string& error) override {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (!WaitForRoom()) {
                    m_readerGone = true;
                    error = "the capture pipe: its reader took nothing";
                    return false;
                }
                continue;
            }
            if (n < 0 && errno == EPIPE) m_readerGone = true;
            error = std::string("the capture pipe: ") + std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        return true;
    }
    void Close() override {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // The reader closed its end, or took nothing once stopping.
    bool ReaderGone() const { return m_readerGone; }
    // The capture stops (its signal may be taken already). Any thread.
    void Stopping() {
        m_stopping = true;
        const uint64_t one = 1;
        if (::write(m_wake, &one, sizeof one) != sizeof one) {
            // the count only saturates; the flag is what the writer reads
        }
    }

private:
    // Until a stop the wait has no end; after one, kStalledReaderMs.
    bool WaitForRoom() {
        for (;;) {
            pollfd fds[3] = {{m_fd, POLLOUT, 0}, {m_wake, POLLIN, 0}, {m_signalFd, POLLIN, 0}};
            const bool stopping = m_stopping;
            const int ready = ::poll(fds, stopping ? 1 : 3, stopping ? kStalledReaderMs : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) return true;
            // the wake or a stop signal (left for the main loop to take)
            m_stopping = true;
        }
    }

    int m_fd;
    const int m_signalFd;
    const int m_wake;  // wakes a write waiting for room once m_stopping is set
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_readerGone{false};
};

enum class Opened { Yes, Stopped, Failed };

// Opens the FIFO for writing, which waits for its reader, while a stop
// signal on signalFd may end the wait: the wait runs on a helper thread,
// and a stop opens the reading end itself to let the helper go.
Opened OpenFifo(const std::string& path, int signalFd, int& fd, std::string& error) {
    const int done = ::eventfd(0, EFD_CLOEXEC);
    if (done < 0) {
        error = std::strerror(errno);
        return Opened::Failed;
    }
    int opened = -1, openError = 0;
    std::thread opener([&] {
        opened = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        openError = errno;
        const uint64_t one = 1;
        if (::write(done, &one, sizeof one) != sizeof one) {
            // an eventfd takes a count of one whatever happens
        }
    });
    pollfd fds[2] = {{done, POLLIN, 0}, {signalFd, POLLIN, 0}};
    bool stopped = false;
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {}
    if ((fds[0].revents & POLLIN) == 0 && (fds[1].revents & POLLIN) != 0) {
        stopped = true;
        const int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        opener.join();
        if (release >= 0) ::close(release);
    } else {
        opener.join();
    }
    ::close(done);
    if (stopped) {
        if (opened >= 0) ::close(opened);
        return Opened::Stopped;
    }
    if (opened < 0) {
        error = "cannot open " + path + ": " + std::strerror(openError);
        return Opened::Failed;
    }
    fd = opened;
    return Opened::Yes;
}

// Wireshark's control pipes: what comes in is read and dropped; the one
// out is held open (read and write, which never waits for Wireshark's end)
// and nothing is written to it.
struct ControlPipes {
    int in = -1;
    int out = -1;
    ~ControlPipes() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
    }
    bool Open(const extcap::Request& r, std::string& error) {
        if (!r.controlIn.empty() &&
            (in = ::open(r.controlIn.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            error = "cannot open the control pipe " + r.controlIn + ": " + std::strerror(errno);
            return false;
        }
        if (!r.controlOut.empty() &&
            (out = ::open(r.controlOut.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
            error = "cannot open the control pipe " + r.controlOut + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Drops what is waiting; at the writer's end the pipe is closed.
    void Drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(in, buffer, sizeof buffer)) > 0) {}
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(in);
            in = -1;
        }
    }
};

sigset_t BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Before any thread starts, so that every one inherits the mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A closed FIFO fails the write (EPIPE): the end of the capture.
    std::signal(SIGPIPE, SIG_IGN);
    return signals;
}

int Fail(const std::string& text) {
    Say(stderr, text.back() == '\n' ? text : text + "\n");
    return kExitCannotRun;
}

int Capture(const extcap::Request& request) {
    if (request.captureFilter && !extcap::FilterCheckText(*request.captureFilter).empty())
        return Fail(extcap::FilterCheckText(*request.captureFilter));
    const sigset_t signals = BlockStopSignals();
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) return Fail(std::strerror(errno));

    AppState app = AppState::Start();
    CTavrelDoc doc(app, request.config.value_or(DefaultConfigPathHere()));
    std::string error;
    if (!LoadSettings(request, doc, error)) return Fail(error);
    ControlPipes control;
    if (!control.Open(request, error)) return Fail(error);

    // Declared first: the session's engine closes the ports before it goes.
    EventQueue queue;
    if (queue.Fd() < 0) return Fail(std::strerror(errno));
    MonitorSession session(doc, app, MonitorSession::Clocks{}, &queue);
    const MonitorEngine::ConnectResult connected = session.Engine().Connect(false);
    if (!connected.serialOpened)
        return Fail(SerialFailureText(doc, connected.masterFailed, connected.slaveFailed));

    // Frames wait in the queue meanwhile: none is lost to the wait.
    int fifo = -1;
    switch (OpenFifo(request.fifo, signalFd, fifo, error)) {
        case Opened::Yes: break;
        case Opened::Stopped: return kExitStopped;
        case Opened::Failed: return Fail(error);
    }
    auto sink = std::make_unique<FifoSink>(fifo, signalFd);
    FifoSink& pipe = *sink;
    capture::CaptureRecorder recorder(
        capture::SettingsFor(doc, request.fifo, {}), std::move(sink),
        [&queue](const std::string&) { queue.Post(capture::kCaptureStoppedMessage, 0, 0); });
    if (!recorder.Start(error)) return pipe.ReaderGone() ? kExitStopped : Fail(error);
    session.Engine().SetFrameObserver(capture::RecordingObserver(recorder));

    bool running = true;
    while (running) {
        pollfd fds[3] = {{queue.Fd(), POLLIN, 0}, {signalFd, POLLIN, 0}, {control.in, POLLIN, 0}};
        if (::poll(fds, control.in >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Fail(std::strerror(errno));
        }
        if (fds[0].revents & POLLIN) {
            session.TakePosted();
            for (MonitorSession::Posted what{}; session.HandleNext(what);)
                if (what == MonitorSession::Posted::CaptureStopped) running = false;
        }
        if (fds[1].revents & POLLIN) running = false;
        if (control.in >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) control.Drain();
    }
    session.Shutdown();
    session.Engine().SetFrameObserver({});
    pipe.Stopping();
    recorder.Stop();
    const capture::RecorderStatus status = recorder.Status();
    if (!status.error.empty() && !pipe.ReaderGone()) return Fail(status.error);
    return kExitStopped;
}

int Settings(const extcap::Request& request) {
    AppState app;
    const std::string hint = DefaultConfigPathHere();
    CTavrelDoc doc(app, request.config.value_or(hint));
    std::string error;
    // The dialog still opens over a file it can't read: with the defaults.
    if (!LoadSettings(request, doc, error)) {
        doc.Settings() = DocumentSettings{};
        ApplyHeadlessOptions(request.line, doc);
    }
    Say(stdout, extcap::ConfigText(doc, extcap::AvailablePorts(), hint));
    return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "tavrel-extcap";
    const extcap::ParsedRequest parsed =
        extcap::ParseArgs(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (!parsed.error.empty()) {
        Say(stderr, "tavrel-extcap: " + parsed.error + "\nTry '" + program + " --help'.\n");
        return kExitUsage;
    }
    const extcap::Request& request = parsed.request;
    switch (request.action) {
        case extcap::Action::None: Say(stderr, extcap::UsageText(program)); return kExitUsage;
        case extcap::Action::Help: Say(stdout, extcap::UsageText(program)); return kExitStopped;
        case extcap::Action::Version:
            Say(stdout,
                std::string("tavrel-extcap ") + TAVREL_VERSION + "\n" + kVersionText + "\n");
            return kExitStopped;
        case extcap::Action::Interfaces:
            Say(stdout, extcap::InterfacesText(TAVREL_VERSION));
            return kExitStopped;
        case extcap::Action::Dlts: Say(stdout, extcap::DltsText()); return kExitStopped;
        case extcap::Action::Config: return Settings(request);
        case extcap::Action::FilterCheck:
            Say(stdout, extcap::FilterCheckText(request.captureFilter.value_or("")));
            return kExitStopped;
        case extcap::Action::Capture: return Capture(request);
    }
    return kExitUsage;
}
