// The headless monitor with --metrics: a replayed line's counts in a scrape,
// the same as its statistics at the end, and a port that can't be had.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "http_get.h"
#include "line_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::Child;

// Keeps a monitor's configuration, its recording and its output files in one temporary folder.
// Members are built in the order they are declared, so tmp must stay ahead of monitor, whose
// initializer uses its path. A child from Start writes into that folder, so the tests declare the
// ReplayRun first and it outlives the child.
struct ReplayRun {
    ReplayRun()
        : tmp("tavrel-metrics-run"), monitor(e2e::PrepareMonitor(tmp.Path(), 19200, MODE_RTU)) {
        recording = tmp.Path() / "line.pcapng";
        capfix::WriteConversation(recording);
        err = tmp.Path() / "err";
        out = tmp.Path() / "out";
    }
    std::unique_ptr<Child> Start(const std::string& metrics,
                                 std::vector<std::string> more = {}) const {
        std::vector<std::string> args{monitor.exe.string(),
                                      "--headless",
                                      "--replay",
                                      recording.string(),
                                      "--speed",
                                      "max",
                                      "--quiet",
                                      "--serve",
                                      "--metrics",
                                      metrics};
        // The extra options go in before the configuration path, which stays the last argument.
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(monitor.config.string());
        // The port directory names a folder that nothing here creates, so the run has only the
        // recording to work from.
        return std::make_unique<Child>(
            args, std::vector<std::string>{"KESTRIX_PORT_DIR=" + (tmp.Path() / "none").string()},
            out.string(), err.string());
    }
    tsupport::ScopedTempDir tmp;
    e2e::MonitorSetup monitor;
    std::filesystem::path recording, err, out;
};

// Matches a whole line. The closing newline keeps a wanted value of 1 from matching 10 or 12, and
// the leading one rules out a match in the middle of a line. The very first line of text can't
// match, which does no harm in an HTTP answer, where that is the status line.
bool Has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(HeadlessMetrics, AScrapeCarriesTheReplayedLinesCounts) {
    ReplayRun run;
    const uint16_t port = testframes::FreePort();
    // Device 1 answers 100, 200 from address 0.
    const auto profileFile = run.tmp.Path() / "line.yaml";
    // The temporary stream closes at the end of this statement, so the profile is complete on disk
    // before the monitor starts. With scale 0.1 the raw value 100 at address 0 becomes the 10
    // expected of tavrel_point_value below.
    std::ofstream(profileFile) << "devices:\n  - device: 1\n    name: boiler\n    points:\n"
                                  "      - {name: flow, table: holding, address: 0, scale: 0.1,"
                                  " unit: \"°C\"}\n";
    const auto monitor =
        run.Start("127.0.0.1:" + std::to_string(port), {"--profile", profileFile.string()});
    // The counts are final only once the replay has finished; an earlier scrape could catch some
    // of them half way.
    ASSERT_TRUE(e2e::Eventually(
        [&] { return e2e::ReadFile(run.err).find("replay finished") != std::string::npos; }, 10s))
        << e2e::ReadFile(run.err);
    EXPECT_NE(e2e::ReadFile(run.err).find("tavrel: metrics at http://127.0.0.1:" +
                                          std::to_string(port) + "/metrics (line monitor)\n"),
              std::string::npos);
    const std::string answer = metricstest::Ask(port, metricstest::Get("/metrics"));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    const std::string l = "line=\"monitor\"";
    // Buckets are cumulative: a response of 12 ms is above the 0.01 s bound and within 0.02 s, so
    // those two read 0 and 1, and the sum is 0.012.
    for (const std::string& want : std::vector<std::string>{
             "tavrel_frames_total{" + l + ",side=\"master\"} 6",
             "tavrel_frames_total{" + l + ",side=\"slave\"} 6",
             "tavrel_check_errors_total{" + l + ",side=\"slave\"} 1",
             "tavrel_device_polls_total{" + l + ",device=\"1\",name=\"boiler\"} 1",
             "tavrel_device_up{" + l + ",device=\"1\",name=\"boiler\"} 1",
             "tavrel_device_up{" + l + ",device=\"2\"} 1",
             "tavrel_point_value{" + l +
                 ",device=\"1\",name=\"boiler\",point=\"flow\",unit=\"°C\"} 10",
             "tavrel_device_answers_total{" + l + ",device=\"1\",name=\"boiler\"} 1",
             "tavrel_device_exceptions_total{" + l + ",device=\"2\",code=\"2\"} 1",
             // 12.345 ms apart, timed to the millisecond.
             "tavrel_device_response_seconds_bucket{" + l +
                 ",device=\"1\",name=\"boiler\",le=\"0.01\"} 0",
             "tavrel_device_response_seconds_bucket{" + l +
                 ",device=\"1\",name=\"boiler\",le=\"0.02\"} 1",
             "tavrel_device_response_seconds_sum{" + l + ",device=\"1\",name=\"boiler\"} 0.012",
             "tavrel_server_clients{" + l + "} 0",
         })
        EXPECT_TRUE(Has(answer, want)) << want << "\nin:\n" << answer;
    // The statistics come from the child's output file, so the process must have ended before it
    // is read. SIGTERM has to lead to an orderly exit with status 0.
    monitor->Signal(SIGTERM);
    ASSERT_EQ(monitor->Wait(10s), 0);
    // The statistics at the end count what the scrape counted.
    const std::string stats = e2e::ReadFile(run.out);
    EXPECT_NE(stats.find("Total Number of Polls by Master: 6\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("Slave Transmit CRC Errors: 1\n"), std::string::npos) << stats;
}

TEST(HeadlessMetrics, APortInUseEndsTheRunBeforeAnyPortOpens) {
    ReplayRun run;
    const uint16_t port = testframes::FreePort();
    // The port is taken before the monitor starts and held until it has exited, so its own attempt
    // to listen must fail.
    const int holder = tsupport::HoldPort(port);
    ASSERT_GE(holder, 0);
    const auto monitor = run.Start("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(monitor->Wait(10s), 1);
    const std::string err = e2e::ReadFile(run.err);
    EXPECT_NE(err.find("tavrel: cannot serve metrics on 127.0.0.1:" + std::to_string(port) + ": "),
              std::string::npos)
        << err;
    // No mention of replaying shows that the run gave up before it got to the recording.
    EXPECT_EQ(err.find("replaying"), std::string::npos) << err;
    close(holder);
}

}  // namespace
