// The /metrics endpoint: what it answers, the --metrics address, clients
// that stall or dribble, and the hand-over of snapshots between threads.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_get.h"
#include "metrics_server.h"
#include "snapshot_exchange.h"
#include "support/net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct AddressCase {
    const char* text;
    bool good;
    const char* host;
    uint16_t port;
};

TEST(MetricsAddress, TheOptionsForms) {
    const AddressCase cases[] = {
        {"9100", true, "", 9100},
        {"127.0.0.1:9100", true, "127.0.0.1", 9100},
        {"[::1]:9100", true, "::1", 9100},
        {"[::]:1", true, "::", 1},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"0", false, "", 0},
        {"65536", false, "", 0},
        {"+9100", false, "", 0},  // civetweb's own prefixes and suffixes stay out
        {"9100s", false, "", 0},
        {"9100r", false, "", 0},
        {"1.2.3:9100", false, "", 0},
        {"::1:9100", false, "", 0},  // IPv6 only in brackets
        {"[127.0.0.1]:9100", false, "", 0},
        {"localhost:9100", false, "", 0},
        {"127.0.0.1:9100,127.0.0.1:9200", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"", false, "", 0},
    };
    for (const AddressCase& c : cases) {
        const std::optional<metrics::ListenAddress> got = metrics::ParseListenAddress(c.text);
        ASSERT_EQ(got.has_value(), c.good) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->host, c.host) << c.text;
        EXPECT_EQ(got->port, c.port) << c.text;
    }
    EXPECT_EQ(metrics::ListenText({"::1", 9100}), "[::1]:9100");
    EXPECT_EQ(metrics::ListenText({"", 9100}), "*:9100");
}

using metricstest::Ask;
using metricstest::Get;

struct Served {
    explicit Served(metrics::ServerLimits limits = {}) {
        port = tsupport::FreePort();
        std::string error;
        started = server.Start(
            {"127.0.0.1", port},
            [this]() -> std::optional<std::string> {
                ++scrapes;
                if (!ready) return std::nullopt;
                return std::string("tavrel_frames_total{line=\"l\"} 1\n");
            },
            limits, error);
        EXPECT_TRUE(started) << error;
    }
    uint16_t port = 0;
    bool started = false;
    std::atomic<bool> ready{true};
    std::atomic<int> scrapes{0};
    metrics::MetricsServer server;
};

struct AnswerCase {
    std::string request;
    const char* status;
};

TEST(MetricsServer, OnlyGetMetricsGetsTheBody) {
    Served s;
    const AnswerCase cases[] = {
        {Get("/metrics"), "HTTP/1.1 200 OK"},
        {Get("/metrics?x=1"), "HTTP/1.1 200 OK"},
        {Get("/"), "HTTP/1.1 404 Not Found"},
        {Get("/metrics/"), "HTTP/1.1 404 Not Found"},
        {Get("/../etc/passwd"), "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"PUT /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
    };
    for (const AnswerCase& c : cases) {
        const std::string answer = Ask(s.port, c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << "\n" << answer;
        const bool body = answer.find("tavrel_frames_total") != std::string::npos;
        EXPECT_EQ(body, std::string(c.status) == "HTTP/1.1 200 OK") << c.request;
    }
    const std::string answer = Ask(s.port, Get("/metrics"));
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << answer;
    s.ready = false;
    EXPECT_EQ(Ask(s.port, Get("/metrics")).rfind("HTTP/1.1 503", 0), 0u);
}

TEST(MetricsServer, AnAddressInUseIsRefusedWithTheReason) {
    Served first;
    metrics::MetricsServer second;
    std::string error;
    EXPECT_FALSE(second.Start(
        {"127.0.0.1", first.port}, [] { return std::string(); }, {}, error));
    EXPECT_NE(error, "");
}

// More silent and dribbling clients than threads: each gives its thread back
// once its request time is up, and a scrape behind them is answered.
TEST(MetricsServer, StalledAndDribblingClientsDontKeepTheThreads) {
    metrics::ServerLimits limits;
    limits.threads = 2;
    limits.requestTimeoutMs = 300;
    Served s(limits);
    std::vector<int> idle, dribbling;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(tsupport::ConnectLoopback(s.port));
        dribbling.push_back(tsupport::ConnectLoopback(s.port));
        send(idle.back(), "GET /metr", 9, MSG_NOSIGNAL);
    }
    // A byte every 20 ms from each dribbler, until the scrape is answered.
    std::atomic<bool> done{false};
    std::thread dribbler([&] {
        while (!done) {
            for (int fd : dribbling) send(fd, "G", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = Clock::now();
    // The bound: the stalled ones' time, twice over (they are served two
    // at a time), and room for a loaded machine.
    const std::string answer = Ask(s.port, Get("/metrics"), 5s);
    const auto took = Clock::now() - start;
    done = true;
    dribbler.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    EXPECT_LT(took, 5s);
    for (int fd : idle) close(fd);
    for (int fd : dribbling) close(fd);
}

// The owner's side of the exchange as the headless loop runs it.
class Owner {
public:
    explicit Owner(metrics::SnapshotExchange& exchange) : m_exchange(exchange) {
        m_thread = std::thread([this] {
            int served = 0;
            while (!m_stop) {
                pollfd p{m_exchange.Fd(), POLLIN, 0};
                if (poll(&p, 1, 20) != 1 || !m_exchange.TakeRequests()) continue;
                metrics::Snapshot s;
                s.line = "serve " + std::to_string(++served);
                m_exchange.Serve(std::move(s));
            }
        });
    }
    ~Owner() {
        m_stop = true;
        m_thread.join();
    }

private:
    metrics::SnapshotExchange& m_exchange;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(SnapshotExchange, EachRequestGetsASnapshotTakenAfterIt) {
    metrics::SnapshotExchange exchange;
    ASSERT_GE(exchange.Fd(), 0);
    // Nothing served yet, and no wait: nothing.
    EXPECT_EQ(exchange.Request(0ms), nullptr);
    Owner owner(exchange);
    // The bound is an upper limit only: the owner answers at once.
    const auto first = exchange.Request(10s);
    ASSERT_NE(first, nullptr);
    const auto second = exchange.Request(10s);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->line, second->line);
}

TEST(SnapshotExchange, WithoutTheOwnerTheLastSnapshotComes) {
    metrics::SnapshotExchange exchange;
    exchange.Request(0ms);
    ASSERT_TRUE(exchange.TakeRequests());
    metrics::Snapshot s;
    s.line = "old";
    exchange.Serve(std::move(s));
    EXPECT_FALSE(exchange.TakeRequests());
    // The owner is away: no wait, the last one.
    const auto last = exchange.Request(0ms);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->line, "old");
    // Closed: even a long wait ends at once.
    exchange.Close();
    const auto start = Clock::now();
    EXPECT_EQ(exchange.Request(60s)->line, "old");
    EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
