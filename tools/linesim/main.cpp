// linesim: a Modbus serial line on pseudo-terminals, for tests and demos.
//   relay: a master program and a slave program talk through it, each
//          direction paced at the line's character time and copied to a tap.
//   play:  the tool itself plays a master and three slaves on the two taps.
// With --bus-tap both directions go to one tap, as an RS-485 bus carries them.
// --tap-latency, --slave-tap-lag and --noise-after change what the taps hear
// (adapters out of step, noise after answers), never what the programs hear.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config_out.h"
#include "line.h"
#include "options.h"
#include "player.h"
#include "pty_end.h"
#include "tap_timing.h"

using namespace linesim;

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// SIGTERM and SIGINT stay blocked except inside ppoll, so a signal can't
// slip in between the test of g_stop and the wait.
sigset_t InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    sigdelset(&old, SIGTERM);
    sigdelset(&old, SIGINT);
    return old;
}

// Waits for the fds or until `wakeAt` (monotonic ns; INT64_MAX for none).
void Wait(std::vector<pollfd>& fds, int64_t wakeAt, const sigset_t& mask) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (wakeAt != INT64_MAX) {
        const int64_t left = std::max<int64_t>(0, wakeAt - NowNs());
        ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
        timeout = &ts;
    }
    if (ppoll(fds.data(), fds.size(), timeout, &mask) < 0 && errno != EINTR) g_stop = 1;
}

void Ready() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

std::unique_ptr<PtyEnd> MakeEnd(const Options& o, const std::string& name) {
    std::string error;
    auto end = PtyEnd::Create(o.dir + "/" + name, &error);
    if (!end) std::fprintf(stderr, "linesim: %s\n", error.c_str());
    return end;
}

std::string Tap(int n) { return "COM" + std::to_string(n); }

// The taps: [0] the master's, [1] the slaves'; on a bus [0] alone hears both.
bool MakeTaps(const Options& o, std::unique_ptr<PtyEnd> (&taps)[2]) {
    if (o.busTap) {
        taps[0] = MakeEnd(o, Tap(*o.busTap));
        return taps[0] != nullptr;
    }
    taps[0] = MakeEnd(o, Tap(o.masterTap));
    taps[1] = MakeEnd(o, Tap(o.slaveTap));
    return taps[0] && taps[1];
}

// Puts each direction's due bytes on its tap, or both on the bus tap in
// the order of the wire, and notes where frames start in the record. A tap
// may hold its bytes back as an adapter does, and hear noise after answers;
// the record keeps the wire's own times and frames.
class TapWriter {
public:
    TapWriter(const Options& o, std::unique_ptr<PtyEnd> (&taps)[2])
        : m_taps(taps),
          m_bus(o.busTap.has_value()),
          m_starts{FrameStarts(CharTimeNs(o.line)), FrameStarts(CharTimeNs(o.line))},
          m_delays{
              TapDelay(o.tapLatencyNs, TapPhaseNs(o.seed, 0, o.tapLatencyNs), 0),
              TapDelay(o.tapLatencyNs, TapPhaseNs(o.seed, 1, o.tapLatencyNs), o.slaveTapLagNs)} {
        if (!o.record.empty()) m_record = std::fopen(o.record.c_str(), "w");
        if (o.noiseAfterChars) {
            const int64_t charNs = CharTimeNs(o.line);
            m_noise.emplace(charNs, *o.noiseAfterChars * charNs, std::vector<uint8_t>{0x00, 0xFF});
        }
    }
    ~TapWriter() {
        if (m_record != nullptr) std::fclose(m_record);
    }
    TapWriter(const TapWriter&) = delete;
    TapWriter& operator=(const TapWriter&) = delete;
    bool RecordFailed(const Options& o) const { return !o.record.empty() && m_record == nullptr; }

    void Write(const std::vector<uint8_t> (&out)[2], const std::vector<int64_t> (&dues)[2],
               int64_t now) {
        for (int d = 0; d < 2; ++d) {
            if (m_record == nullptr) continue;
            for (const int64_t due : dues[d]) {
                if (const auto start = m_starts[d].Note(due))
                    std::fprintf(m_record, "%c %lld\n", d == 0 ? 'M' : 'S',
                                 static_cast<long long>(*start));
            }
        }
        if (m_record != nullptr) std::fflush(m_record);
        // The taps' own copy: noise is heard there, never by the programs.
        for (int d = 0; d < 2; ++d) {
            m_heard[d] = out[d];
            m_heardDues[d] = dues[d];
        }
        if (m_noise) m_noise->Feed(m_heard[1], m_heardDues[1], now);
        if (m_bus) {
            if (!m_heard[0].empty() || !m_heard[1].empty()) {
                m_merged.clear();
                const std::vector<uint8_t> bytes = MergeByDue(m_heard, m_heardDues, &m_merged);
                m_delays[0].Push(bytes, m_merged);
            }
        } else {
            for (int d = 0; d < 2; ++d) m_delays[d].Push(m_heard[d], m_heardDues[d]);
        }
        for (int t = 0; t < (m_bus ? 1 : 2); ++t) {
            m_ready.clear();
            m_delays[t].TakeReady(now, m_ready);
            if (!m_ready.empty()) m_taps[t]->WriteOrDrop(m_ready);
        }
    }

    // When bytes held back or noise are next due on a tap.
    int64_t NextDue() const {
        int64_t next = INT64_MAX;
        for (const TapDelay& delay : m_delays)
            if (const auto at = delay.NextRelease()) next = std::min(next, *at);
        if (m_noise)
            if (const auto at = m_noise->NextDue()) next = std::min(next, *at);
        return next;
    }

private:
    std::unique_ptr<PtyEnd> (&m_taps)[2];
    bool m_bus;
    FrameStarts m_starts[2];
    TapDelay m_delays[2];
    std::optional<NoiseAfterFrames> m_noise;
    std::vector<uint8_t> m_heard[2];
    std::vector<int64_t> m_heardDues[2];
    std::vector<int64_t> m_merged;
    std::vector<uint8_t> m_ready;
    FILE* m_record = nullptr;
};

std::vector<PtyEnd*> Present(std::initializer_list<PtyEnd*> ends) {
    std::vector<PtyEnd*> present;
    for (PtyEnd* e : ends)
        if (e != nullptr) present.push_back(e);
    return present;
}

int Relay(const Options& o, const sigset_t& mask) {
    // Index 0: the master program's port, 1: the slave program's port.
    std::unique_ptr<PtyEnd> ends[2] = {MakeEnd(o, "master"), MakeEnd(o, "slave")};
    std::unique_ptr<PtyEnd> taps[2];
    if (!ends[0] || !ends[1] || !MakeTaps(o, taps)) return 1;
    TapWriter writer(o, taps);
    if (writer.RecordFailed(o)) {
        std::fprintf(stderr, "linesim: cannot write %s\n", o.record.c_str());
        return 1;
    }
    const std::vector<PtyEnd*> watched =
        Present({ends[0].get(), ends[1].get(), taps[0].get(), taps[1].get()});
    Ready();

    const int64_t charNs = CharTimeNs(o.line);
    Pacer pacers[2] = {Pacer(charNs), Pacer(charNs)};  // [0]: master -> slave
    std::vector<uint8_t> due[2];
    std::vector<int64_t> dueAt[2];
    // Like a UART's transmit buffer: stop reading a program that is far ahead
    // of the line, so its own writes block instead of our queue growing.
    constexpr size_t kMaxQueued = 4096;
    std::vector<pollfd> fds;
    uint8_t buf[4096];
    while (!g_stop) {
        const int64_t now = NowNs();
        int64_t wakeAt = INT64_MAX;
        for (int d = 0; d < 2; ++d) {
            due[d].clear();
            dueAt[d].clear();
            pacers[d].TakeDue(now, due[d], &dueAt[d]);
            if (!due[d].empty()) ends[1 - d]->WriteOrDrop(due[d]);
            if (auto next = pacers[d].NextDue()) wakeAt = std::min(wakeAt, *next);
        }
        writer.Write(due, dueAt, now);
        wakeAt = std::min(wakeAt, writer.NextDue());
        fds.clear();
        for (int d = 0; d < 2; ++d)
            fds.push_back({ends[d]->MasterFd(),
                           static_cast<short>(pacers[d].Pending() < kMaxQueued ? POLLIN : 0), 0});
        for (auto* e : watched) fds.push_back({e->WatchFd(), POLLIN, 0});
        Wait(fds, wakeAt, mask);
        const int64_t arrived = NowNs();
        for (int d = 0; d < 2; ++d) {
            if (!(fds[static_cast<size_t>(d)].revents & POLLIN)) continue;
            const ssize_t n = read(ends[d]->MasterFd(), buf, sizeof buf);
            if (n <= 0) continue;
            // A set turnaround holds the slave's answer back from the poll's end.
            int64_t at = arrived;
            if (d == 1 && o.turnaroundNs)
                at = std::max(at, pacers[0].BusyUntil() + *o.turnaroundNs);
            pacers[d].Push({buf, static_cast<size_t>(n)}, at);
        }
        size_t i = 2;
        for (auto* e : watched) {
            if (fds[i++].revents & POLLIN) e->OnWatch();
        }
    }
    return 0;
}

int Play(const Options& o, const sigset_t& mask) {
    if (!o.configOut.empty()) {
        std::string error;
        if (!WriteMonitorConfig(o, &error)) {
            std::fprintf(stderr, "linesim: %s\n", error.c_str());
            return 1;
        }
    }
    std::unique_ptr<PtyEnd> taps[2];
    if (!MakeTaps(o, taps)) return 1;
    TapWriter writer(o, taps);
    if (writer.RecordFailed(o)) {
        std::fprintf(stderr, "linesim: cannot write %s\n", o.record.c_str());
        return 1;
    }
    const std::vector<PtyEnd*> watched = Present({taps[0].get(), taps[1].get()});
    Ready();

    const int64_t start = NowNs();
    const int64_t deadline =
        o.durationSeconds ? start + static_cast<int64_t>(*o.durationSeconds * 1e9) : INT64_MAX;
    Player player(o.line, o.mode, o.seed, start, o.turnaroundNs);
    std::vector<uint8_t> out[2];
    std::vector<int64_t> dues[2];
    std::vector<pollfd> fds;
    while (!g_stop) {
        const int64_t now = NowNs();
        if (now >= deadline) break;
        for (int d = 0; d < 2; ++d) {
            out[d].clear();
            dues[d].clear();
        }
        int64_t wakeAt = std::min(deadline, player.Advance(now, out, &dues));
        writer.Write(out, dues, now);
        wakeAt = std::min(wakeAt, writer.NextDue());
        fds.clear();
        for (auto* t : watched) fds.push_back({t->WatchFd(), POLLIN, 0});
        Wait(fds, wakeAt, mask);
        for (size_t i = 0; i < watched.size(); ++i) {
            if (fds[i].revents & POLLIN) watched[i]->OnWatch();
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = ParseOptions(argc, argv, &error);
    struct stat st {};
    if (options && (stat(options->dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        error = "no such directory: " + options->dir;
    if (!options || !error.empty()) {
        std::fprintf(stderr, "linesim: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    const sigset_t mask = InstallSignals();
    return options->command == Command::Relay ? Relay(*options, mask) : Play(*options, mask);
}
