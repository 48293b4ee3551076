// bench_metrics [TAVREL]
//   1. a scrape at 247 devices, in the process: the copy of the counts (the
//      monitor loop's share), the text (the server thread's) and its size;
//      beside prometheus-cpp's own registry holding the same series, as an
//      exporter built on the library's counters would;
//   2. a scrape over HTTP through the endpoint, with an owner thread
//      serving the snapshots as the monitor's loop does;
//   3. with TAVREL (the program): the headless monitor replaying, at real
//      speed, a line that polls 247 devices, its CPU without --metrics and
//      with --metrics scraped every second.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_recorder.h"
#include "frames.h"
#include "metrics_server.h"
#include "metrics_text.h"
#include "pcapng.h"
#include "prometheus/counter.h"
#include "prometheus/histogram.h"
#include "prometheus/registry.h"
#include "prometheus/text_serializer.h"
#include "snapshot_exchange.h"
#include "support/net.h"
#include "support/temp_dir.h"

// Measures what metrics cost, from single function calls up to the whole program. BusyLine fills
// one set of statistics, which InProcess times directly and OverHttp serves through a real socket;
// there the server's handler asks the exchange for a snapshot, the owner thread fills it, and the
// handler turns it into text. Given a program path, main also writes a recording and has the
// monitor replay it twice, without and with scrapes, and compares the CPU time used.
extern char** environ;

using namespace testframes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDevices = 247;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each device polled 1000 times, answered with times from 5 to 404 ms, one
// in 50 with an exception (two codes), one in 100 not at all.
DeviceStatistics BusyLine() {
    DeviceStatistics stats;
    for (int d = 1; d <= kDevices; ++d) {
        for (int k = 0; k < 1000; ++k) {
            DecodedFrame poll;
            poll.side = FrameSide::Master;
            poll.checkOk = true;
            poll.device = static_cast<uint8_t>(d);
            stats.Add(poll);
            // k = 0, 100, ... 900: ten polls of each device stay unanswered. The poll itself has
            // been added by then, so it still counts among the 1000.
            if (k % 100 == 0) {
                stats.AddNoAnswer(static_cast<uint8_t>(d));
                continue;
            }
            // The copy carries over the device and the good check; only what makes it an answer is
            // set below.
            DecodedFrame answer = poll;
            answer.side = FrameSide::Slave;
            answer.hasPoll = true;
            answer.hasResponseTime = true;
            // 7 and 400 share no factor, so the times repeat only after 400 polls and spread over
            // the whole range. Device 1 at k = 1 gives 5 + 8 = 13 ms.
            answer.responseTimeMs = static_cast<uint32_t>(5 + (k * 7 + d) % 400);
            answer.outcome =
                k % 50 == 1 ? TransactionOutcome::Exception : TransactionOutcome::Answered;
            // Among the exceptions, k = 1, 101, ... get code 2 and k = 51, 151, ... code 4, ten of
            // each for a device.
            answer.exceptionCode = k % 100 == 1 ? 2 : 4;
            stats.Add(answer);
        }
    }
    return stats;
}

// Runs f and drops what it returns, so f keeps its result in a captured variable. runs must be at
// least 1. For an even number it takes the upper of the two middle times: index 25 of 50.
template <class F>
double MedianMs(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(Ms(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The same series in prometheus-cpp's registry, serialised by it.
double RegistryPeer(const DeviceStatistics& stats, size_t* bytes) {
    // Filled once, outside the timing; only the collecting and the serialising are timed. The
    // families below are references into this registry and live no longer than it does.
    prometheus::Registry registry;
    auto& polls = prometheus::BuildCounter().Name("tavrel_device_polls_total").Register(registry);
    auto& answers =
        prometheus::BuildCounter().Name("tavrel_device_answers_total").Register(registry);
    auto& noAnswer =
        prometheus::BuildCounter().Name("tavrel_device_no_answer_total").Register(registry);
    auto& exceptions =
        prometheus::BuildCounter().Name("tavrel_device_exceptions_total").Register(registry);
    auto& times =
        prometheus::BuildHistogram().Name("tavrel_device_response_seconds").Register(registry);
    prometheus::Histogram::BucketBoundaries bounds;
    // The bounds are in milliseconds and the series in seconds: 5 becomes 0.005. Dividing by
    // 1000.0 keeps the fraction that an integer division would lose.
    for (uint32_t ms : metrics::kResponseBoundsMs) bounds.push_back(ms / 1000.0);
    for (const DeviceRow& row : stats.Rows()) {
        const prometheus::Labels l{{"line", "bench"}, {"device", std::to_string(row.device)}};
        polls.Add(l).Increment(static_cast<double>(row.polls));
        answers.Add(l).Increment(static_cast<double>(row.answered));
        noAnswer.Add(l).Increment(static_cast<double>(row.noAnswer));
        for (const ExceptionCount& e : row.exceptionsByCode) {
            // Each code needs a label set of its own, made from a copy so that the device's labels
            // stay as they are for the histogram.
            prometheus::Labels c = l;
            c["code"] = std::to_string(e.code);
            exceptions.Add(c).Increment(static_cast<double>(e.count));
        }
        auto& h = times.Add(l, bounds);
        // A histogram's text has a line for each bucket however many values it has seen, so ten
        // values, 0 to 0.09 s, serve for the comparison.
        for (int k = 0; k < 10; ++k) h.Observe(0.01 * k);
    }
    std::string text;
    const double ms = MedianMs(50, [&] {
        std::ostringstream out;
        prometheus::TextSerializer().Serialize(out, registry.Collect());
        text = out.str();
    });
    *bytes = text.size();
    return ms;
}

void InProcess(const DeviceStatistics& stats) {
    MessageStatistics message;
    metrics::Snapshot snapshot;
    const double copyMs = MedianMs(50, [&] {
        // Starting from an empty snapshot each time keeps one run's counts out of the next.
        // Freeing the old one is part of the time.
        snapshot = metrics::Snapshot{};
        snapshot.line = "bench";
        metrics::FillCounts(snapshot, message, stats);
    });
    std::string text;
    // Works on the snapshot left by the last run above, so the copy has to be timed first.
    const double textMs = MedianMs(50, [&] { text = metrics::Text(snapshot); });
    size_t peerBytes = 0;
    const double peerMs = RegistryPeer(stats, &peerBytes);
    std::printf("%d devices: copy of the counts %.3f ms (monitor loop), text %.3f ms, %zu bytes\n",
                kDevices, copyMs, textMs, text.size());
    std::printf(
        "  peer, prometheus-cpp's registry with the same series: collect+text %.3f ms, "
        "%zu bytes\n",
        peerMs, peerBytes);
}

std::string Scrape(uint16_t port) {
    const int fd = tsupport::ConnectLoopback(port);
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return, where SIGPIPE
    // would end the bench.
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[65536];
    // Reads until the server closes the connection; the length in the headers is not looked at. A
    // server that kept the connection open would hold this loop.
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        answer.append(chunk, static_cast<size_t>(n));
    close(fd);
    return answer;
}

void OverHttp(const DeviceStatistics& stats) {
    // Declared before the thread and the server, which both use it, so it is destroyed after them.
    metrics::SnapshotExchange exchange;
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        MessageStatistics message;
        while (!stop) {
            pollfd p{exchange.Fd(), POLLIN, 0};
            // The timeout lets the thread look at stop every 50 ms while no request comes. A
            // wake-up without a request to take goes back to waiting.
            if (poll(&p, 1, 50) != 1 || !exchange.TakeRequests()) continue;
            metrics::Snapshot s;
            s.line = "bench";
            metrics::FillCounts(s, message, stats);
            exchange.Serve(std::move(s));
        }
    });
    metrics::MetricsServer server;
    const uint16_t port = tsupport::FreePort();
    std::string error;
    if (!server.Start(
            {"127.0.0.1", port},
            [&]() -> std::optional<std::string> {
                // Waits up to 2 s for the owner thread and gives no text if it does not serve in
                // time. Making the text here keeps that work off the owner.
                auto s = exchange.Request(std::chrono::seconds(2));
                if (!s) return std::nullopt;
                return metrics::Text(*s);
            },
            {}, error)) {
        std::printf("server: %s\n", error.c_str());
    } else {
        size_t bytes = 0;
        const double ms = MedianMs(100, [&] { bytes = Scrape(port).size(); });
        std::printf(
            "  over HTTP (connect, copy, text, read to the end): %.3f ms, %zu bytes "
            "with headers\n",
            ms, bytes);
    }
    // Set once the last Scrape has returned, so no request is left waiting for an owner that has
    // gone. The join must follow before the thread object is destroyed, or the program would
    // terminate.
    stop = true;
    owner.join();
}

// A line polling devices 1..247 in turn at 19200 baud for seconds: each
// poll reads 10 registers, answered 15 ms later; one transaction per 40 ms.
void WriteLine(const std::string& path, int seconds) {
    SerialSettings line{19200, 8, 2, 0, 0, 0, 0};
    std::vector<uint8_t> out = capture::FileHeader(
        {capture::TapName(1, capture::Side::Master), capture::LineDescription(MODE_RTU, line)},
        {capture::TapName(2, capture::Side::Slaves), capture::LineDescription(MODE_RTU, line)});
    const int64_t t0 = 1'700'000'000'000'000;
    // In microseconds: 25 seconds give k = 0 to 624, 625 transactions or about two and a half
    // rounds of the devices. The LL suffix keeps the product from overflowing an int.
    for (int64_t k = 0; k * 40'000 < seconds * 1'000'000LL; ++k) {
        // k = 0 gives device 1, k = 246 device 247, and k = 247 device 1 again.
        const auto device = static_cast<uint8_t>(1 + k % kDevices);
        const int64_t t = t0 + k * 40'000;
        capture::AppendFrame(out, MODE_RTU,
                             {capture::Side::Master, t, Rtu(ReadPoll(device, 3, 0, 10)), true});
        // The answer at t + 15 ms comes before the next poll at t + 40 ms, so frames are appended
        // in order of time. Its ten registers all hold k, cut to 16 bits.
        capture::AppendFrame(
            out, MODE_RTU,
            {capture::Side::Slaves, t + 15'000,
             Rtu(RegisterResponse(device, 3, std::vector<uint16_t>(10, static_cast<uint16_t>(k)))),
             true});
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

// utime + stime of pid, in seconds.
double ProcessCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so the search is for the last one. Two characters on begins field 3, the state.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    // i is the field's number as proc counts them: 14 is the user time and 15 the system time,
    // both in clock ticks.
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) ticks += std::stod(f);
    // At 100 ticks a second, 250 ticks are 2.5 s, and a difference smaller than 10 ms cannot be
    // seen.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the monitor over a window of seconds, scraped each second or not.
double MonitorCpu(const std::string& tavrel, const std::string& dir, const std::string& recording,
                  bool metricsOn, int seconds) {
    const uint16_t port = tsupport::FreePort();
    std::vector<std::string> args = {tavrel,
                                     "--headless",
                                     "--quiet",
                                     "--replay",
                                     recording,
                                     "--tcp-port",
                                     std::to_string(tsupport::FreePort()),
                                     dir + "/bench.cfg"};
    if (metricsOn) {
        // Both inserts go just before the last argument, so the configuration path stays last and
        // the address follows its option.
        args.insert(args.end() - 1, "--metrics");
        args.insert(args.end() - 1, "127.0.0.1:" + std::to_string(port));
    }
    std::vector<char*> argv;
    // Taken after the inserts, which may move the strings and leave earlier pointers dangling.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Past the start (configuration, the file's first frames).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Subtracted below, so the CPU time of the start is left out.
    const double before = ProcessCpu(pid);
    size_t bytes = 0;
    for (int s = 0; s < seconds; ++s) {
        if (metricsOn) bytes = Scrape(port).size();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Read while the process still exists; once it has been waited for, its entry in /proc is
    // gone.
    const double used = ProcessCpu(pid) - before;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (metricsOn) std::printf("  (last scrape %zu bytes)\n", bytes);
    return used;
}

}  // namespace

int main(int argc, char** argv) {
    const DeviceStatistics stats = BusyLine();
    InProcess(stats);
    OverHttp(stats);
    if (argc < 2) return 0;
    tsupport::ScopedTempDir dir("tavrel-bench-metrics");
    const int seconds = 20;
    const std::string recording = (dir.Path() / "line.pcapng").string();
    // The 5 s to spare cover the second before the measurement and the time the scrapes add, so
    // the recording does not run out within the window.
    WriteLine(recording, seconds + 5);
    const double off = MonitorCpu(argv[1], dir.Path(), recording, false, seconds);
    const double on = MonitorCpu(argv[1], dir.Path(), recording, true, seconds);
    // There is one scrape for each second of the window, so the extra CPU time divided by seconds
    // is the cost of one: 0.34 s against 0.30 s over 20 s would be 2 ms.
    std::printf(
        "monitor replaying %d devices at real speed, %d s: CPU %.3f s without "
        "--metrics, %.3f s scraped every second (%.2f ms a scrape)\n",
        kDevices, seconds, off, on, 1000.0 * (on - off) / seconds);
    return 0;
}
