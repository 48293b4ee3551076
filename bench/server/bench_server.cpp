// 16 clients on loopback, each with one read of 125 holding registers
// outstanding at a time, against the link library's server and a select
// loop on libmodbus serving the same values. Prints requests per second,
// p50 and p99 latency and the ratio, with one registered block and with 250.
//   bench_server [seconds per measurement, default 2]
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "support/net.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 16;
constexpr int kRegisters = 125;
constexpr size_t kResponseSize = 9 + 2 * kRegisters;

using tsupport::FreePort;

int Connect(uint16_t port) {
    // The server may still be starting.
    const int fd = tsupport::DialLoopback(port, 500, std::chrono::milliseconds(10), true);
    if (fd >= 0) return fd;
    std::fprintf(stderr, "cannot connect to port %u\n", port);
    std::exit(1);
}

struct Result {
    double perSecond;
    double p50Us;
    double p99Us;
    double serverCpuUs;  // CPU time of the server thread per request
};

// User plus system time, in seconds, of this process's thread named `name`.
double ThreadCpuSeconds(const char* name) {
    DIR* tasks = opendir("/proc/self/task");
    double seconds = 0;
    while (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        // Fields after the command's closing parenthesis; utime and stime
        // are the 12th and 13th of them.
        const char* p = std::strrchr(stat.c_str(), ')');
        unsigned long long utime = 0, stime = 0;
        if (p != nullptr &&
            std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) == 2) {
            seconds +=
                static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    if (tasks != nullptr) closedir(tasks);
    return seconds;
}

// Runs the clients against a server on `port` for `seconds`.
Result Measure(uint16_t port, double seconds, const char* serverThread) {
    std::vector<int> sockets;
    for (int i = 0; i < kClients; ++i) sockets.push_back(Connect(port));  // in turn
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<bool> measuring{false};
    std::vector<std::vector<uint32_t>> latencies(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            const int fd = sockets[c];
            uint8_t request[12] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, kRegisters};
            uint8_t response[600];
            latencies[c].reserve(1 << 20);
            for (uint16_t transaction = 0; !stop.load(std::memory_order_relaxed); ++transaction) {
                request[0] = static_cast<uint8_t>(transaction >> 8);
                request[1] = static_cast<uint8_t>(transaction);
                const auto start = Clock::now();
                if (send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
                    failed = true;
                    return;
                }
                size_t got = 0;
                while (got < kResponseSize) {
                    const ssize_t n = recv(fd, response + got, sizeof response - got, 0);
                    if (n <= 0) {
                        failed = true;
                        return;
                    }
                    got += static_cast<size_t>(n);
                }
                if (response[7] != 3 || response[1] != request[1]) {
                    failed = true;
                    return;
                }
                if (measuring.load(std::memory_order_relaxed)) {
                    latencies[c].push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
                            .count()));
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm-up
    const double cpuBefore = ThreadCpuSeconds(serverThread);
    measuring = true;
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    const double cpu = ThreadCpuSeconds(serverThread) - cpuBefore;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    stop = true;
    for (auto& t : threads) t.join();
    for (int fd : sockets) close(fd);
    if (failed) {
        std::fprintf(stderr, "a client failed\n");
        std::exit(1);
    }
    std::vector<uint32_t> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
        return all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))] / 1000.0;
    };
    return {static_cast<double>(all.size()) / elapsed, at(0.50), at(0.99),
            cpu * 1e6 / static_cast<double>(all.size())};
}

// A libmodbus server: select over the listening socket and the clients,
// modbus_receive and modbus_reply on a mapping with the same values.
class LibmodbusServer {
public:
    LibmodbusServer(uint16_t port, const uint16_t* values) : m_port(port) {
        m_ctx = modbus_new_tcp("127.0.0.1", port);
        m_mapping = modbus_mapping_new(0, 0, kRegisters, 0);
        for (int i = 0; i < kRegisters; ++i) m_mapping->tab_registers[i] = values[i];
        m_listen = modbus_tcp_listen(m_ctx, kClients);
        if (m_listen < 0 || pipe(m_stop) != 0) {
            std::fprintf(stderr, "libmodbus server: %s\n", modbus_strerror(errno));
            std::exit(1);
        }
        m_thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "modbus-server");
            Run();
        });
    }
    uint16_t Port() const { return m_port; }
    ~LibmodbusServer() {
        [[maybe_unused]] ssize_t n = write(m_stop[1], "x", 1);
        m_thread.join();
        close(m_stop[0]);
        close(m_stop[1]);
        close(m_listen);
        modbus_mapping_free(m_mapping);
        modbus_free(m_ctx);
    }

private:
    void Run() {
        fd_set all;
        FD_ZERO(&all);
        FD_SET(m_listen, &all);
        FD_SET(m_stop[0], &all);
        int top = std::max(m_listen, m_stop[0]);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            fd_set ready = all;
            if (select(top + 1, &ready, nullptr, nullptr, nullptr) < 0) continue;
            if (FD_ISSET(m_stop[0], &ready)) break;
            for (int fd = 0; fd <= top; ++fd) {
                if (!FD_ISSET(fd, &ready) || fd == m_stop[0]) continue;
                if (fd == m_listen) {
                    const int client = accept(m_listen, nullptr, nullptr);
                    if (client >= 0) {
                        const int yes = 1;
                        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                        FD_SET(client, &all);
                        top = std::max(top, client);
                    }
                    continue;
                }
                modbus_set_socket(m_ctx, fd);
                const int rc = modbus_receive(m_ctx, query);
                if (rc > 0) {
                    modbus_reply(m_ctx, query, rc, m_mapping);
                } else if (rc == -1) {
                    close(fd);
                    FD_CLR(fd, &all);
                }
            }
        }
        for (int fd = 0; fd <= top; ++fd) {
            if (FD_ISSET(fd, &all) && fd != m_listen && fd != m_stop[0]) close(fd);
        }
    }

    uint16_t m_port;
    modbus_t* m_ctx;
    modbus_mapping_t* m_mapping;
    int m_listen;
    int m_stop[2];
    std::thread m_thread;
};

// The floor: one thread, epoll, one recv and one send of a ready-made
// answer per request, no Modbus at all. What no server on this machine can
// beat with these clients.
class FloorServer {
public:
    explicit FloorServer(uint16_t port) : m_port(port) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listen, kClients) != 0 || pipe(m_stop) != 0) {
            std::fprintf(stderr, "floor server: %s\n", std::strerror(errno));
            std::exit(1);
        }
        m_thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "floor-server");
            Run();
        });
    }
    uint16_t Port() const { return m_port; }
    ~FloorServer() {
        [[maybe_unused]] ssize_t n = write(m_stop[1], "x", 1);
        m_thread.join();
        close(m_stop[0]);
        close(m_stop[1]);
        close(m_listen);
    }

private:
    void Run() {
        const int ep = epoll_create1(0);
        const auto watch = [ep](int fd) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event);
        };
        watch(m_listen);
        watch(m_stop[0]);
        uint8_t answer[kResponseSize] = {0, 0, 0, 0, 0, kResponseSize - 6, 1, 3, 2 * kRegisters};
        uint8_t request[600];
        std::vector<int> clients;
        for (;;) {
            epoll_event events[kClients + 2];
            const int ready = epoll_wait(ep, events, kClients + 2, -1);
            for (int e = 0; e < ready; ++e) {
                const int fd = events[e].data.fd;
                if (fd == m_stop[0]) {
                    for (int c : clients) close(c);
                    close(ep);
                    return;
                }
                if (fd == m_listen) {
                    const int client = accept(m_listen, nullptr, nullptr);
                    const int yes = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    watch(client);
                    clients.push_back(client);
                    continue;
                }
                if (recv(fd, request, sizeof request, 0) >= 2) {
                    answer[0] = request[0];
                    answer[1] = request[1];
                    send(fd, answer, sizeof answer, MSG_NOSIGNAL);
                }
            }
        }
    }

    uint16_t m_port;
    int m_listen;
    int m_stop[2];
    std::thread m_thread;
};

void Compare(const char* title, double seconds, const uint16_t* values) {
    const uint16_t kestrixPort = FreePort();
    if (OpenTCPConnection(nullptr, 0, kestrixPort) != MBAP_SERVER_HANDLE) {
        std::fprintf(stderr, "OpenTCPConnection failed\n");
        std::exit(1);
    }
    const Result kestrix = Measure(kestrixPort, seconds, "kestrix-mbap");
    CloseConnection(MBAP_SERVER_HANDLE);

    Result reference;
    {
        LibmodbusServer server(FreePort(), values);
        reference = Measure(server.Port(), seconds, "modbus-server");
    }
    Result floor;
    {
        FloorServer server(FreePort());
        floor = Measure(server.Port(), seconds, "floor-server");
    }
    std::printf("%s\n", title);
    const auto print = [](const char* name, const Result& r) {
        std::printf("  %-10s %10.0f req/s  p50 %7.1f us  p99 %7.1f us  server CPU %5.1f us/req\n",
                    name, r.perSecond, r.p50Us, r.p99Us, r.serverCpuUs);
    };
    print("kestrix", kestrix);
    print("libmodbus", reference);
    print("floor", floor);
    std::printf("  ratio      %10.2f x req/s, p99 %.2f x, server CPU per request %.2f x\n",
                kestrix.perSecond / reference.perSecond, kestrix.p99Us / reference.p99Us,
                kestrix.serverCpuUs / reference.serverCpuUs);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    static uint16_t values[kRegisters];
    for (int i = 0; i < kRegisters; ++i) values[i] = static_cast<uint16_t>(i * 257);

    DefineDataBlock(1, HOLDING_REGISTER, 1, kRegisters, values);
    Compare("one registered block", seconds, values);

    // 249 blocks of the same unit and type that do not cover the request,
    // the served block in the last entry.
    RemoveDataBlock(1);
    static uint16_t other[10];
    for (int i = 0; i < MAX_DATA_BLOCKS - 1; ++i) {
        DefineDataBlock(1, HOLDING_REGISTER, 1000 + 10 * i, 10, other);
    }
    if (DefineDataBlock(1, HOLDING_REGISTER, 1, kRegisters, values) != MAX_DATA_BLOCKS) {
        std::fprintf(stderr, "served block is not the last entry\n");
        return 1;
    }
    Compare("250 registered blocks, served block last", seconds, values);
    return 0;
}
