#include "metrics_server.h"

#include <arpa/inet.h>
#include <civetweb.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace metrics {

namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

void Answer(mg_connection* connection, int status, const char* reason, const std::string& body,
            const char* contentType, const char* extraHeaders = "") {
    mg_printf(connection,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s"
              "Connection: close\r\n\r\n",
              status, reason, contentType, body.size(), extraHeaders);
    mg_write(connection, body.data(), body.size());
}

// One connection to the listening socket, so that civetweb's accepting
// thread, which looks at its stop flag between polls of 2 s, looks now.
void Knock(const ListenAddress& address) {
    sockaddr_storage peer{};
    socklen_t length = 0;
    if (address.host.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(address.port);
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!address.host.empty()) inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
        if (in4->sin_addr.s_addr == htonl(INADDR_ANY))
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    }
    const int fd = socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    connect(fd, reinterpret_cast<sockaddr*>(&peer), length);
    close(fd);
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    ListenAddress address;
    std::string_view port = text;
    if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
        if (bracketed) host = host.substr(1, host.size() - 2);
        unsigned char bytes[sizeof(in6_addr)];
        address.host = std::string(host);
        const bool literal = bracketed ? inet_pton(AF_INET6, address.host.c_str(), bytes) == 1
                                       : inet_pton(AF_INET, address.host.c_str(), bytes) == 1;
        if (!literal) return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, fault] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || fault != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535 || port.front() == '+')
        return std::nullopt;
    address.port = static_cast<uint16_t>(value);
    return address;
}

std::string ListenText(const ListenAddress& a) {
    const std::string port = std::to_string(a.port);
    if (a.host.empty()) return "*:" + port;
    if (a.host.find(':') != std::string::npos) return "[" + a.host + "]:" + port;
    return a.host + ":" + port;
}

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Start(const ListenAddress& address, Body body, const ServerLimits& limits,
                          std::string& error) {
    Stop();
    m_body = std::move(body);
    m_address = address;
    // "+PORT" is civetweb's every address of both families.
    const std::string ports =
        address.host.empty() ? "+" + std::to_string(address.port) : ListenText(address);
    const std::string threads = std::to_string(limits.threads);
    const std::string timeout = std::to_string(limits.requestTimeoutMs);
    const char* options[] = {"listening_ports", ports.c_str(), "num_threads", threads.c_str(),
                             "request_timeout_ms", timeout.c_str(), "enable_keep_alive", "no",
                             // Nothing but GET /metrics goes past OnRequest.
                             "max_request_size", "8192", nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = &MetricsServer::OnRequest;
    // civetweb's own messages would go to stderr in its words; the reason
    // of a failed start comes back through mg_start2.
    callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
    mg_init_library(0);
    char text[256] = "";
    unsigned code = 0;
    mg_error_data failure{&code, text, sizeof text};
    mg_init_data init{&callbacks, this, options};
    m_context = mg_start2(&init, &failure);
    if (m_context == nullptr) {
        mg_exit_library();
        error = text[0] != '\0' ? text : "the server could not start";
        return false;
    }
    return true;
}

void MetricsServer::Stop() {
    if (m_context == nullptr) return;
    std::atomic<bool> stopped{false};
    std::thread stopper([this, &stopped] {
        mg_stop(m_context);
        stopped = true;
    });
    // Until the flag is seen: a knock before mg_stop set it is only a request.
    while (!stopped) {
        Knock(m_address);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopper.join();
    m_context = nullptr;
    mg_exit_library();
}

int MetricsServer::OnRequest(mg_connection* connection) {
    const mg_request_info* request = mg_get_request_info(connection);
    auto* self = static_cast<MetricsServer*>(mg_get_user_data(mg_get_context(connection)));
    const bool metrics = std::strcmp(request->local_uri, "/metrics") == 0;
    if (!metrics) {
        Answer(connection, 404, "Not Found", "Not found: only /metrics is served.\n",
               "text/plain; charset=utf-8");
    } else if (std::strcmp(request->request_method, "GET") != 0) {
        Answer(connection, 405, "Method Not Allowed", "Only GET is answered.\n",
               "text/plain; charset=utf-8", "Allow: GET\r\n");
    } else if (const std::optional<std::string> body = self->m_body()) {
        Answer(connection, 200, "OK", *body, kContentType);
    } else {
        Answer(connection, 503, "Service Unavailable", "No counts yet.\n",
               "text/plain; charset=utf-8");
    }
    return 1;
}

}  // namespace metrics
