// The /metrics endpoint over civetweb: a few worker threads, each request
// bounded in time, only GET /metrics answered with the body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct mg_context;
struct mg_connection;

namespace metrics {

struct ListenAddress {
    std::string host;  // an IPv4 or IPv6 literal (no brackets); empty: every address
    uint16_t port = 0;
};

// "[ADDRESS:]PORT": PORT 1 to 65535; ADDRESS an IPv4 literal or an IPv6
// literal in brackets. None for anything else.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);
// "127.0.0.1:9100", "[::1]:9100", or "*:9100" for every address.
std::string ListenText(const ListenAddress& address);

struct ServerLimits {
    int threads = 4;  // connections served at once; more wait to be accepted
    // A request must arrive whole, and its answer leave, within this: a
    // client that dribbles or stalls gives its thread back then.
    int requestTimeoutMs = 5000;
};

class MetricsServer {
public:
    // The scrape's body; called on a server thread, for each GET /metrics.
    // None: nothing to serve yet (503).
    using Body = std::function<std::optional<std::string>()>;

    MetricsServer() = default;
    ~MetricsServer();  // Stop()
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens; false with the reason when the address can't be had.
    bool Start(const ListenAddress& address, Body body, const ServerLimits& limits,
               std::string& error);
    // Waits for the threads to end; a scrape under way finishes first.
    void Stop();

    // Answers one request (civetweb's begin_request).
    static int OnRequest(mg_connection* connection);

private:
    Body m_body;
    ListenAddress m_address;
    mg_context* m_context = nullptr;
};

}  // namespace metrics
