// A Prometheus server from Debian, with its own configuration and storage,
// scrapes the headless monitor on a simulated line; its HTTP API then gives
// the line's counts back.
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "http_get.h"
#include "support/linesim_process.h"

namespace {

using namespace std::chrono_literals;
using e2e::Child;

// The value of the first sample of an instant query's answer, or -1.
double FirstValue(const std::string& answer) {
    // "value":[1700000000.123,"42"]
    const size_t at = answer.find("\"value\":[");
    const size_t open = at == std::string::npos ? at : answer.find(",\"", at);
    if (open == std::string::npos) return -1;
    try {
        return std::stod(answer.substr(open + 2));
    } catch (const std::exception&) {
        return -1;
    }
}

std::string Query(uint16_t port, const std::string& encodedQuery) {
    return metricstest::Ask(port, metricstest::Get("/api/v1/query?query=" + encodedQuery), 2s);
}

TEST(PrometheusScrape, APrometheusServerReadsTheLinesCounts) {
    if (std::string(E2E_LINESIM).empty()) GTEST_SKIP() << "no line simulator in this build";
    tsupport::ScopedTempDir tmp("tavrel-prometheus");
    const std::string config = (tmp.Path() / "line.cfg").string();
    tsupport::LinesimProcess line(
        E2E_LINESIM, {"play", "--mode", "rtu", "--baud", "19200", "--parity", "E", "--config-out",
                      config, "--tcp-port", std::to_string(testframes::FreePort())});
    ASSERT_TRUE(line.WaitReady());
    const uint16_t metricsPort = testframes::FreePort();
    Child monitor({E2E_TAVREL, "--headless", "--quiet", "--metrics",
                   "127.0.0.1:" + std::to_string(metricsPort), config},
                  {"KESTRIX_PORT_DIR=" + line.Dir()}, (tmp.Path() / "out").string(),
                  (tmp.Path() / "err").string());

    const uint16_t prometheusPort = testframes::FreePort();
    const std::string scrapeConfig = (tmp.Path() / "prometheus.yml").string();
    std::ofstream(scrapeConfig) << "global:\n"
                                   "  scrape_interval: 1s\n"
                                   "  scrape_timeout: 1s\n"
                                   "scrape_configs:\n"
                                   "  - job_name: tavrel\n"
                                   "    static_configs:\n"
                                   "      - targets: ['127.0.0.1:"
                                << metricsPort << "']\n";
    Child prometheus(
        {"/usr/bin/prometheus", "--config.file=" + scrapeConfig,
         "--storage.tsdb.path=" + (tmp.Path() / "data").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"},
        {}, "", (tmp.Path() / "prometheus.err").string());
    ASSERT_TRUE(prometheus.Started());

    // The deadline is an upper bound: the first scrape comes within a second
    // of Prometheus's start.
    std::string answer;
    const bool polled = e2e::Eventually(
        [&] {
            answer = Query(prometheusPort, "tavrel_device_polls_total%7Bdevice%3D%221%22%7D");
            return FirstValue(answer) > 0;
        },
        15s);
    ASSERT_TRUE(polled) << answer << "\n"
                        << e2e::ReadFile(tmp.Path() / "prometheus.err") << "\n"
                        << e2e::ReadFile(tmp.Path() / "err");
    EXPECT_NE(answer.find(R"("line":"line")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("job":"tavrel")"), std::string::npos) << answer;
    // The histogram as Prometheus reads it: a median within its buckets.
    answer =
        Query(prometheusPort,
              "histogram_quantile(0.5%2Csum%20by%20(le)(tavrel_device_response_seconds_bucket))");
    const double median = FirstValue(answer);
    EXPECT_GT(median, 0) << answer;
    EXPECT_LE(median, 10) << answer;
    // Every scrape so far went well.
    answer = Query(prometheusPort, "min_over_time(up%7Bjob%3D%22tavrel%22%7D%5B1m%5D)");
    EXPECT_EQ(FirstValue(answer), 1) << answer;
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(10s), 0);
}

}  // namespace
