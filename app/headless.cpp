// The headless monitor: the desktop program's start, connect and shutdown
// without a window. One thread polls the event queue (frames and the
// server's failure message), the stale-data timer and the signals; output
// goes through bounded channels, so that thread never waits for a reader.
#include "headless.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_replay.h"
#include "connection_text.h"
#include "event_queue.h"
#include "headless_options.h"
#include "headless_text.h"
#include "line_capture.h"
#include "metrics_server.h"
#include "metrics_text.h"
#include "monitor_engine.h"
#include "monitor_session.h"
#include "mqtt_client.h"
#include "named_values.h"
#include "output_channel.h"
#include "port_diagnosis.h"
#include "snapshot_exchange.h"
#include "statistics_text.h"
#include "user_texts.h"

namespace {

// Room for a few seconds of a busy line at the highest baud rate.
constexpr size_t kOutputCapacity = 256 * 1024;
constexpr size_t kErrorCapacity = 16 * 1024;
// How long the end of a run waits for a stalled reader to take more of the
// last lines.
constexpr std::chrono::milliseconds kFinalFlush{2000};
// Frames a replay at full speed feeds between two looks at the signals.
constexpr size_t kReplayBatch = 256;
// How long a scrape waits for the loop's counts before it takes the last
// ones: the loop waits only for a stalled reader at --speed max.
constexpr std::chrono::milliseconds kScrapeWait{2000};

int64_t MonotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

bool ColourWanted() {
    const char* noColour = std::getenv("NO_COLOR");
    return isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0');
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

// Help, version and a bad command line are answered without a run; the exit
// status then, else nothing.
std::optional<int> AnswerWithoutRunning(const ParsedOptions& parsed, const std::string& program) {
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "tavrel: %s\nTry '%s --help'.\n", parsed.error.c_str(),
                     program.c_str());
        return kExitUsage;
    }
    if (parsed.options.help) {
        std::fputs(UsageText(program, kProgramHasWindow).c_str(), stdout);
        return kExitStopped;
    }
    if (parsed.options.version) {
        std::fputs(VersionText().c_str(), stdout);
        return kExitStopped;
    }
    return std::nullopt;
}

// Blocked before any thread starts (ours or the library's), so that the
// threads inherit the mask and every one of these arrives at the signalfd.
sigset_t BlockRunSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of our output that goes away must not end us before the save.
    std::signal(SIGPIPE, SIG_IGN);
    // A recording past the file-size limit fails its write (EFBIG) and
    // stops; the signal must not end the monitor with it.
    std::signal(SIGXFSZ, SIG_IGN);
    return signals;
}

// A stop asked for and not yet read from the signalfd: a replay waiting for
// a slow reader gives up its lines then, so that the stop is seen.
bool StopPending() {
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

// Never destroyed: the server thread may still post its failure message
// after shutdown, and only the library's unload ends that thread.
EventQueue& RunQueue() {
    static EventQueue* const kQueue = new EventQueue;
    return *kQueue;
}

// One run: the document, the session and the descriptors that the loop polls.
class HeadlessMonitor {
public:
    explicit HeadlessMonitor(std::string program)
        : m_program(std::move(program)),
          m_out(STDOUT_FILENO, kOutputCapacity),
          m_err(STDERR_FILENO, kErrorCapacity),
          m_app(AppState::Start()) {}
    ~HeadlessMonitor() {
        if (m_timerFd >= 0) close(m_timerFd);
        if (m_signalFd >= 0) close(m_signalFd);
        if (m_replayStopFd >= 0) close(m_replayStopFd);
    }
    HeadlessMonitor(const HeadlessMonitor&) = delete;
    HeadlessMonitor& operator=(const HeadlessMonitor&) = delete;

    // Loads FILE, applies the options, writes the summary and connects.
    // Nothing when the loop is to run; else the run has ended, with this
    // exit status.
    std::optional<int> Start(const HeadlessOptions& options, const sigset_t& signals);
    // Polls until a stop signal or a failure; the exit status.
    int Loop();
    // Shutdown, then the document is saved; the statistics after a stop.
    int Stop(int status);

private:
    // Refusals of the configuration file: the exit status (nothing saved).
    std::optional<int> LoadDocument(const HeadlessOptions& options, std::string& note);
    bool OpenDescriptors(const sigset_t& signals);
    bool Connect();
    bool StartRecording(const HeadlessOptions& options);
    bool StartReplay(const HeadlessOptions& options);
    // The MQTT publisher, before any port opens; false when it can't run.
    bool StartPublishing(const HeadlessOptions& options);
    // Sends the engine's points and frames to the publisher, if there is one.
    void AttachPublisher();
    // The profile, before anything starts; false when it is bad.
    bool LoadNamedPoints(const HeadlessOptions& options);
    // The metrics endpoint, before any port opens; false when it can't listen.
    bool StartMetrics(const HeadlessOptions& options);
    // The counts for a scrape, on the loop's thread.
    metrics::Snapshot MetricsSnapshot() const;
    void OnScrape();
    std::string Statistics() const;
    // Frames go out as lines, decoded lines or JSON, as the options asked.
    void SetSink(bool colour);
    // Feeds what is due; the poll timeout until the next frame (-1: none).
    int ReplayStep();

    // Handlers of the loop.
    void OnPosted();
    void OnStaleTimer();
    // What the publisher's connection went through since the last look.
    void TellPublisherNotices();
    bool OnSignals();  // false: stop
    void ReportServerFailure();

    // The frames topic's one call site.
    void PublishFrame(const MonitorMessage& message);
    // A device's change of state: standard error, --json and MQTT.
    void OnAvailability(const MonitorEngine::AvailabilityEvent& event);
    std::string DeviceName(uint8_t device) const {
        return m_profile ? m_profile->DeviceName(device) : std::string();
    }
    void Out(const std::string& text) { m_out.Write(text); }
    void Err(const std::string& text) { m_err.Write(text); }
    bool SaveDocument();  // false: not saved, and said so
    // Gives the readers a last chance at what is queued; the exit status.
    int Finish(int status);

    const std::string m_program;
    OutputChannel m_out;
    OutputChannel m_err;
    AppState m_app;
    std::unique_ptr<CTavrelDoc> m_doc;
    // The engine, recorder and replay; on RunQueue(), from OpenDescriptors on.
    std::unique_ptr<MonitorSession> m_session;
    std::unique_ptr<mqtt::Publisher> m_publisher;
    std::shared_ptr<const profile::Profile> m_profile;
    std::unique_ptr<profile::NamedValues> m_named;  // with a profile, for --decode and --json
    std::vector<profile::NamedValue> m_carried;     // by the response being handled
    // The server's threads read only the exchange; both end before the session.
    std::unique_ptr<metrics::SnapshotExchange> m_exchange;
    std::unique_ptr<metrics::MetricsServer> m_metrics;
    std::string m_line;  // the line label of the metrics
    int m_replaySpeed = 1;
    int64_t m_replayStartUs = 0;
    bool m_serve = false;  // a replay's values served after its end
    bool m_replayEnded = false;
    bool m_decode = false;
    bool m_json = false;
    bool m_quiet = false;
    uint32_t m_answerTimeoutMs = kDefaultAnswerTimeoutMs;
    uint32_t m_offlinePolls = kDefaultOfflinePolls;
    int m_signalFd = -1;
    int m_timerFd = -1;
    bool m_outStalled = false;  // the reader took nothing for kFinalFlush
    int m_replayStopFd = -1;    // SIGINT and SIGTERM only, never read
};

std::optional<int> HeadlessMonitor::Start(const HeadlessOptions& options, const sigset_t& signals) {
    // A bad profile stops the start before anything opens.
    if (!LoadNamedPoints(options)) return Finish(kExitCannotRun);
    std::string note;
    if (const std::optional<int> refused = LoadDocument(options, note)) return refused;
    if (const std::string error = ApplyHeadlessOptions(options, *m_doc); !error.empty()) {
        Err("tavrel: " + error + "\n");
        return Finish(kExitUsage);
    }
    Err(SettingsSummary(*m_doc, note));
    if (m_profile)
        Err("tavrel: profile " + *options.profile + ": " +
            std::to_string(m_profile->Devices().size()) + " devices, " +
            std::to_string(m_profile->PointCount()) + " named points\n");
    if (std::string error; !m_doc->CanSave(&error))
        Err("tavrel: the configuration will not be saved: " + error + "\n");
    m_serve = options.serve;
    m_decode = options.decode;
    m_json = options.json;
    m_quiet = options.quiet;
    if (m_quiet) Err("tavrel: quiet: no line per frame; kill -USR1 prints the statistics\n");
    m_answerTimeoutMs = options.answerTimeoutMs.value_or(kDefaultAnswerTimeoutMs);
    m_offlinePolls = options.offlinePolls.value_or(kDefaultOfflinePolls);
    if (!OpenDescriptors(signals)) {
        Err(std::string("tavrel: ") + std::strerror(errno) + "\n");
        SaveDocument();
        return Finish(kExitCannotRun);
    }
    // A file that cannot be recorded stops the run before any port opens.
    if (!StartRecording(options)) return Stop(kExitCannotRun);
    if (!StartPublishing(options)) return Stop(kExitCannotRun);
    if (!StartMetrics(options)) return Stop(kExitCannotRun);
    if (options.replay) {
        if (!StartReplay(options)) return Stop(kExitCannotRun);
    } else if (!Connect()) {
        return Stop(kExitCannotRun);
    }
    AttachPublisher();
    return std::nullopt;
}

// Reads a password file that only its owner (and group) may read; the
// password goes to the client only, never to the output.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string content;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else if (std::string problem = mqtt::PasswordFileProblem(st.st_mode); !problem.empty()) {
        error = problem;
    } else {
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0 && content.size() < 65536)
            content.append(buffer, static_cast<size_t>(got));
        if (got < 0) error = std::strerror(errno);
    }
    close(fd);
    if (!error.empty()) return std::nullopt;
    return mqtt::PasswordFromFile(content);
}

bool HeadlessMonitor::StartPublishing(const HeadlessOptions& options) {
    if (!options.mqttBroker) return true;
    mqtt::ClientSettings settings;
    settings.broker = *options.mqttBroker;
    settings.user = options.mqttUser.value_or(std::string());
    if (options.mqttPasswordFile) {
        std::string error;
        std::optional<std::string> password = ReadPasswordFile(*options.mqttPasswordFile, error);
        if (!password) {
            Err("tavrel: cannot use the MQTT password file " + *options.mqttPasswordFile + ": " +
                error + "\n");
            return false;
        }
        settings.password = std::move(*password);
    }
    settings.caFile = options.mqttCaFile.value_or(std::string());
    settings.base = options.mqttPrefix.value_or(mqtt::kDefaultPrefix) + "/" + MqttLineName(options);
    settings.everyTime = options.mqttEveryTime.value_or(false);
    settings.frames = options.mqttFrames.value_or(false);
    settings.queueBound = options.mqttQueue.value_or(mqtt::kDefaultQueueBound);
    settings.firstBackoffMs = options.mqttBackoffMs.value_or(mqtt::kDefaultFirstBackoffMs);
    // A lost monitor's values leave the broker as they leave Modbus/TCP.
    settings.expirySeconds = static_cast<uint32_t>(std::max(m_doc->m_staleSeconds, 1));
    settings.profile = m_profile;
    m_publisher = std::make_unique<mqtt::Publisher>(std::move(settings));
    std::string error;
    if (!m_publisher->Start(error)) {
        Err("tavrel: cannot publish to MQTT: " + error + "\n");
        m_publisher.reset();
        return false;
    }
    const mqtt::ClientSettings& s = m_publisher->Settings();
    Err("tavrel: publishing to " + mqtt::BrokerUrlText(s.broker) + " under " + s.base + "/ (" +
        (s.everyTime ? "every refresh" : "changes") + (s.frames ? ", frames" : "") + ", queue " +
        std::to_string(s.queueBound) + ")\n");
    return true;
}

void HeadlessMonitor::PublishFrame(const MonitorMessage& message) {
    if (!m_publisher || !m_publisher->FramesOn()) return;
    m_publisher->Frame(FrameJson(message.Decoded(), message));
}

void HeadlessMonitor::OnAvailability(const MonitorEngine::AvailabilityEvent& event) {
    const std::string name = DeviceName(event.change.device);
    // Said even with --quiet: a device that stops answering is what a journal is for.
    Err(AvailabilityLine(event.change, name));
    if (m_json) Out(AvailabilityJson(event.change, name, event.time, event.milliseconds));
    if (m_publisher) m_publisher->AvailabilityChanged(event.change.device, event.change.state);
}

void HeadlessMonitor::AttachPublisher() {
    if (!m_named) {
        if (m_publisher) m_session->Engine().SetPointObserver(m_publisher->Observer());
        return;
    }
    // The values a response carried, for its output; the publisher as ever.
    const MonitorEngine::PointObserver publisher =
        m_publisher ? m_publisher->Observer() : MonitorEngine::PointObserver{};
    m_session->Engine().SetPointObserver(
        {[this, publisher](const PointBlock& block) {
             const std::vector<uint16_t> values = block.LoadValues();
             m_named->Refreshed(block.m_device, block.m_pointType, block.FirstPointNumber(),
                                values.data(), block.m_pointCount, m_carried);
             if (publisher.refreshed) publisher.refreshed(block);
         },
         [this, publisher](const PointBlock& block) {
             std::vector<profile::NamedValue> lost;
             m_named->Expired(block.m_device, block.m_pointType, block.FirstPointNumber(),
                              block.m_pointCount, lost);
             if (publisher.expired) publisher.expired(block);
         }});
}

bool HeadlessMonitor::LoadNamedPoints(const HeadlessOptions& options) {
    if (!options.profile) return true;
    std::string error;
    std::optional<profile::Profile> loaded = profile::LoadProfile(*options.profile, error);
    if (!loaded) {
        Err(error + "\n");
        return false;
    }
    m_profile = std::make_shared<const profile::Profile>(std::move(*loaded));
    // Only the output per frame needs them here; MQTT keeps its own.
    if (options.decode || options.json) m_named = std::make_unique<profile::NamedValues>(m_profile);
    return true;
}

std::string HeadlessMonitor::Statistics() const {
    std::string text = StatisticsReport(m_app.m_stats);
    if (m_publisher) {
        const mqtt::PublisherCounts counts = m_publisher->Counts();
        text += mqtt::PublisherReport(counts.published, counts.droppedValues, counts.droppedFrames,
                                      counts.failedConnects);
    }
    return text;
}

bool HeadlessMonitor::StartMetrics(const HeadlessOptions& options) {
    if (!options.metrics) return true;
    m_line = MqttLineName(options);
    m_exchange = std::make_unique<metrics::SnapshotExchange>();
    if (m_exchange->Fd() < 0) {
        Err(std::string("tavrel: cannot serve metrics: ") + std::strerror(errno) + "\n");
        return false;
    }
    m_metrics = std::make_unique<metrics::MetricsServer>();
    metrics::SnapshotExchange& exchange = *m_exchange;
    const uint16_t servicePort = m_doc->m_tcpPort;
    auto body = [&exchange, servicePort]() -> std::optional<std::string> {
        const std::shared_ptr<const metrics::Snapshot> counts = exchange.Request(kScrapeWait);
        if (counts == nullptr) return std::nullopt;
        if (!counts->serverClients) return metrics::Text(*counts);
        // Read here rather than on the loop's thread: it reads /proc.
        metrics::Snapshot snapshot = *counts;
        if (const std::optional<int> clients = ServiceClientCount(servicePort))
            snapshot.serverClients = static_cast<uint64_t>(*clients);
        else
            snapshot.serverClients.reset();
        return metrics::Text(snapshot);
    };
    std::string error;
    if (!m_metrics->Start(*options.metrics, std::move(body), metrics::ServerLimits{}, error)) {
        Err("tavrel: cannot serve metrics on " + metrics::ListenText(*options.metrics) + ": " +
            error + "\n");
        m_metrics.reset();
        return false;
    }
    Err("tavrel: metrics at http://" + metrics::ListenText(*options.metrics) + "/metrics (line " +
        m_line + ")\n");
    return true;
}

metrics::Snapshot HeadlessMonitor::MetricsSnapshot() const {
    metrics::Snapshot snapshot;
    snapshot.line = m_line;
    const MonitorEngine& engine = m_session->Engine();
    metrics::FillCounts(snapshot, m_app.m_stats, engine.Devices());
    for (metrics::DeviceMetrics& device : snapshot.devices) device.name = DeviceName(device.device);
    if (m_profile) {
        // Fresh values only: a point whose words are not all live is left out.
        const int64_t now = engine.Now();
        engine.ReadPoints([&](const std::vector<std::unique_ptr<PointBlock>>& database) {
            for (const profile::NamedDevice& device : m_profile->Devices())
                for (const profile::NamedPoint& point : device.points)
                    if (const auto reading =
                            profile::ReadNamed(device.device, point, database, now))
                        snapshot.points.push_back({device.device, device.name, point.name,
                                                   point.unit, reading->value.number});
        });
    }
    // Any value marks the server open; the body counts its clients.
    if (engine.ServerOpen()) snapshot.serverClients = 0;
    if (m_publisher) {
        const mqtt::PublisherCounts counts = m_publisher->Counts();
        snapshot.mqttPublished = counts.published;
        snapshot.mqttDropped = counts.dropped;
    }
    if (m_session->HasRecorder()) snapshot.captureWritten = m_session->RecordingStatus().written;
    return snapshot;
}

void HeadlessMonitor::OnScrape() {
    if (m_exchange->TakeRequests()) m_exchange->Serve(MetricsSnapshot());
}

bool HeadlessMonitor::StartRecording(const HeadlessOptions& options) {
    if (!options.capture) return true;
    const capture::Rotation rotation{options.captureBytes.value_or(0),
                                     options.captureFiles.value_or(0)};
    // A failure later stops it; the loop says why.
    std::string error;
    if (!m_session->StartRecording(capture::SettingsFor(*m_doc, *options.capture, rotation),
                                   error)) {
        Err("tavrel: cannot record: " + error + "\n");
        return false;
    }
    Err("tavrel: recording to " + m_session->RecordingStatus().file + "\n");
    return true;
}

bool HeadlessMonitor::StartReplay(const HeadlessOptions& options) {
    // A FIFO waits for its writer: a stop signal ends the wait (the loop
    // then takes the signal from m_signalFd, as ever).
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    m_replayStopFd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    std::vector<std::string> gaps;
    const std::vector<std::string> files = capture::ReplayFiles(*options.replay, &gaps);
    std::string error;
    // What was said so far shows while a FIFO waits for its writer.
    m_out.Push();
    m_err.Push();
    // The configuration's mode comes back at the end, whatever the recording's.
    if (!m_session->OpenReplay(files, error, m_replayStopFd)) {
        // The reason names the file; the set's name goes before a member's.
        const bool named = error.rfind(*options.replay + ": ", 0) == 0;
        Err("tavrel: cannot replay " + (named ? error : *options.replay + ": " + error) + "\n");
        return false;
    }
    m_replaySpeed = options.replaySpeed.value_or(1);
    // Nothing to keep up with at full speed: the replay waits for the reader.
    if (m_replaySpeed == 0) m_out.WaitForRoom(true, StopPending);
    // Expiry goes by the recording's clock: the session's engine reads it.
    const bool colour = ColourWanted();
    SetSink(colour);
    if (!m_session->Engine().OpenServer()) ReportServerFailure();
    Err("tavrel: replaying " + *options.replay + "\n");
    for (const std::string& gap : gaps) Err("tavrel: missing from the set: " + gap + "\n");
    m_replayStartUs = MonotonicUs();
    return true;
}

void HeadlessMonitor::SetSink(bool colour) {
    MonitorEngine& engine = m_session->Engine();
    engine.SetAnswerTimeout(m_answerTimeoutMs);
    engine.SetOfflinePolls(m_offlinePolls);
    engine.SetAvailabilityObserver(
        [this](const MonitorEngine::AvailabilityEvent& event) { OnAvailability(event); });
    engine.SetMessageSink([this, colour](std::unique_ptr<MonitorMessage> message) {
        const int mode = m_doc->m_mode == MODE_RTU ? MODE_RTU : MODE_ASCII;
        // A response's refresh comes just before it is passed on: what it carried.
        if (message->m_fromMaster) m_carried.clear();
        if (!m_quiet) Out(HeadlessFrameOutput(*message, mode, colour, m_decode, m_json, m_carried));
        m_carried.clear();
        PublishFrame(*message);
    });
}

int HeadlessMonitor::ReplayStep() {
    if (!m_session || !m_session->ReplayRunning()) return -1;
    const int64_t elapsed = MonotonicUs() - m_replayStartUs;
    const int64_t due = m_session->FeedReplay(elapsed, m_replaySpeed, kReplayBatch);
    if (due < 0) {
        m_session->FlushRecording();
        const capture::Replayer& replay = *m_session->Replay();
        Err(replay.EndReport() + "tavrel: replay finished: " + std::to_string(replay.Frames()) +
            " frames\n");
        m_replayEnded = true;
        return -1;
    }
    // Rounded up, so that the next step finds the frame due.
    return static_cast<int>((std::clamp<int64_t>(due - elapsed, 0, 1'000'000) + 999) / 1000);
}

std::optional<int> HeadlessMonitor::LoadDocument(const HeadlessOptions& options,
                                                 std::string& note) {
    // FILE, when given, is the configuration: read here, saved back at the end.
    m_doc = std::make_unique<CTavrelDoc>(m_app, options.file.value_or(std::string()));
    switch (m_doc->Load()) {
        case CTavrelDoc::LoadResult::EndsEarly:
            Err(std::string(kNoDocumentText) + "\n" + EndsEarlyText(m_doc->m_readPath) + "\n");
            return Finish(kExitCannotRun);
        case CTavrelDoc::LoadResult::NoFile: {
            struct stat st {};
            if (::stat(m_doc->m_readPath.c_str(), &st) == 0 || errno != ENOENT) {
                // There, but not readable: saving over it would lose it.
                if (options.file) {
                    Err("Cannot read the configuration file " + m_doc->m_configPath + ": " +
                        UnreadableReason(m_doc->m_configPath) + ".\n");
                    return Finish(kExitCannotRun);
                }
                note = "(unreadable: defaults)";
            } else {
                note = "(new file: defaults)";
            }
            break;
        }
        case CTavrelDoc::LoadResult::Loaded:
            if (m_doc->m_readPath != m_doc->m_configPath)
                note = "(read from " + m_doc->m_readPath + ")";
            break;
    }
    return std::nullopt;
}

bool HeadlessMonitor::OpenDescriptors(const sigset_t& signals) {
    m_signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    m_timerFd = MakeStaleTimer();
    if (m_signalFd < 0 || m_timerFd < 0 || RunQueue().Fd() < 0) return false;
    m_session =
        std::make_unique<MonitorSession>(*m_doc, m_app, MonitorSession::Clocks{}, &RunQueue());
    return true;
}

bool HeadlessMonitor::Connect() {
    const bool colour = ColourWanted();
    SetSink(colour);
    const MonitorEngine::ConnectResult connected = m_session->Engine().Connect();
    if (!connected.serialOpened) {
        Err(SerialFailureText(*m_doc, connected.masterFailed, connected.slaveFailed));
        return false;
    }
    if (connected.serverFailed) ReportServerFailure();
    return true;
}

int HeadlessMonitor::Loop() {
    for (;;) {
        const int timeout = ReplayStep();
        // A replay for a script ends with its file; --serve stays for clients.
        if (m_replayEnded && !m_serve) return kExitStopped;
        // What the last batch wrote goes out before the loop waits.
        m_out.Push();
        m_err.Push();
        pollfd fds[4] = {{RunQueue().Fd(), POLLIN, 0},
                         {m_timerFd, POLLIN, 0},
                         {m_signalFd, POLLIN, 0},
                         {m_exchange ? m_exchange->Fd() : -1, POLLIN, 0}};
        if (poll(fds, 4, timeout) < 0) {
            if (errno == EINTR) continue;
            Err(std::string("tavrel: ") + std::strerror(errno) + "\n");
            return kExitCannotRun;
        }
        if (fds[0].revents & POLLIN) OnPosted();
        if (fds[1].revents & POLLIN) OnStaleTimer();
        if (fds[3].revents & POLLIN) OnScrape();
        if ((fds[2].revents & POLLIN) && !OnSignals()) return kExitStopped;
    }
}

void HeadlessMonitor::OnPosted() {
    m_session->TakePosted();
    for (MonitorSession::Posted what{}; m_session->HandleNext(what);)
        if (what == MonitorSession::Posted::CaptureStopped && m_session->HasRecorder())
            Err("tavrel: recording stopped: " + m_session->RecordingStatus().error +
                "; monitoring goes on\n");
        else if (what == MonitorSession::Posted::ServerFailed)
            ReportServerFailure();
}

void HeadlessMonitor::OnStaleTimer() {
    uint64_t expirations;
    // The stale timer and the answer time-out; a replay expires values on
    // the recording's clock instead.
    if (read(m_timerFd, &expirations, sizeof expirations) > 0) m_session->Tick();
    TellPublisherNotices();
}

void HeadlessMonitor::TellPublisherNotices() {
    if (!m_publisher) return;
    for (const std::string& notice : m_publisher->TakeNotices()) Err("tavrel: " + notice + "\n");
}

bool HeadlessMonitor::OnSignals() {
    bool running = true;
    signalfd_siginfo info;
    while (read(m_signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGUSR1)
            Out(Statistics() + DeviceTableText(m_session->Engine().Devices()));
        else
            running = false;
    }
    return running;
}

void HeadlessMonitor::ReportServerFailure() {
    Err(ServerFailureText(m_doc->m_tcpPort, ServerFailureReason(m_doc->m_tcpPort, m_program)));
}

int HeadlessMonitor::Stop(int status) {
    // Serial connections, server, point blocks; then the document.
    const bool replayed = m_session && m_session->HasReplay();
    // A scrape under way takes the last counts, and the server ends here.
    if (m_exchange) m_exchange->Close();
    m_metrics.reset();
    if (m_session) {
        m_session->Shutdown();
        m_session->StopRecording();
    }
    // "offline" and a clean disconnect, after the last values were queued.
    if (m_publisher) {
        m_publisher->Stop();
        TellPublisherNotices();
    }
    // The configuration's mode, whatever the recording's.
    if (m_session) m_session->StopReplay();
    const bool saved = SaveDocument();
    if (replayed && m_replaySpeed == 0) {
        // Room for the statistics behind the replay's last lines; from here
        // on a stalled reader costs lines again, and is waited for once only.
        m_outStalled = !m_out.Flush(kFinalFlush);
        m_out.WaitForRoom(false);
    }
    if (status == kExitStopped) Out(Statistics());
    // Settings lost are a failure, whatever else went well.
    return Finish(!saved && status == kExitStopped ? kExitCannotRun : status);
}

bool HeadlessMonitor::SaveDocument() {
    std::string error;
    if (m_doc->Save(&error)) return true;
    Err(error + "\n");
    return false;
}

int HeadlessMonitor::Finish(int status) {
    if (!m_outStalled) m_out.Flush(kFinalFlush);
    m_err.Flush(kFinalFlush);
    return status;
}

}  // namespace

std::string VersionText() {
    char revision[8];
    std::snprintf(revision, sizeof revision, "%04x", static_cast<unsigned>(DLL_Revision()));
    return std::string(kVersionText) +
           "\npackage " TAVREL_PACKAGE " " TAVREL_PACKAGE_VERSION
           "\nlibrary libkestrix.so.1 " KESTRIX_VERSION " (revision " +
           revision + ")\n";
}

int RunHeadless(int argc, char** argv) {
    const std::string program = argv[0];
    const ParsedOptions parsed =
        ParseHeadlessOptions(std::vector<std::string>(argv + 2, argv + argc));
    if (const std::optional<int> answered = AnswerWithoutRunning(parsed, program)) return *answered;
    const sigset_t signals = BlockRunSignals();
    HeadlessMonitor monitor(program);
    if (const std::optional<int> ended = monitor.Start(parsed.options, signals)) return *ended;
    return monitor.Stop(monitor.Loop());
}
