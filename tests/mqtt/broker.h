// A mosquitto broker of the test's own on a free loopback port, and
// mosquitto_sub as the outside client.
#pragma once

#include <poll.h>
#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "mqtt_client.h"
#include "support/net.h"

namespace mqtttest {

using namespace std::chrono_literals;

class Broker {
public:
    // extraConfig: more lines for mosquitto.conf (a password file, say).
    explicit Broker(const std::string& extraConfig = "")
        : m_dir("tavrel-mqtt"), m_port(tsupport::FreePort()) {
        std::ofstream conf(Path("mosquitto.conf"));
        conf << "listener " << m_port << " 127.0.0.1\n"
             << "persistence false\n"
             // Started as root it would become user mosquitto, who can't read our folder.
             << "user " << getpwuid(geteuid())->pw_name << "\n"
             << (extraConfig.empty() ? "allow_anonymous true\n" : extraConfig);
        conf.close();
        Start();
    }
    // Starts it (again, on the same port); true once it takes connections.
    bool Start() {
        m_child = std::make_unique<e2e::Child>(
            std::vector<std::string>{"/usr/sbin/mosquitto", "-c", Path("mosquitto.conf")},
            std::vector<std::string>{}, Path("out.log"), Path("err.log"));
        const int fd = tsupport::DialLoopback(m_port, 500, 10ms);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }
    // Ends it at once, as a crash or a pulled cable would.
    void Kill() {
        m_child->Signal(SIGKILL);
        m_child->Wait(5s);
    }
    // Stops it answering, as a broker that hangs: connections stay open.
    void Freeze() { m_child->Signal(SIGSTOP); }
    void Thaw() { m_child->Signal(SIGCONT); }
    uint16_t Port() const { return m_port; }
    std::string Path(const std::string& name) const { return (m_dir.Path() / name).string(); }

private:
    tsupport::ScopedTempDir m_dir;
    uint16_t m_port;
    std::unique_ptr<e2e::Child> m_child;
};

// "R TOPIC PAYLOAD" per message, R the retained flag (1 or 0) as published.
class Subscriber {
public:
    // Subscribes to filter and ends after count messages or limit seconds.
    Subscriber(uint16_t port, const std::string& filter, int count, int limitSeconds = 10,
               bool retainedOnly = false) {
        std::vector<std::string> args = {"/usr/bin/mosquitto_sub",
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(port),
                                         "-V",
                                         "mqttv5",
                                         "--retain-as-published",
                                         "-t",
                                         filter,
                                         "-C",
                                         std::to_string(count),
                                         "-W",
                                         std::to_string(limitSeconds),
                                         "-F",
                                         "%r %t %p"};
        if (retainedOnly) args.push_back("--retained-only");
        m_child = std::make_unique<e2e::Child>(args, std::vector<std::string>{}, "", "", true);
    }
    // Reads up to a line equal to line; nothing may follow it yet.
    bool WaitForLine(const std::string& line, std::chrono::milliseconds limit = 10s) {
        return m_child->WaitForLine(line, limit);
    }
    // Its lines once it ended.
    std::vector<std::string> Lines(std::chrono::milliseconds limit = 15s) {
        std::string text;
        m_child->ReadAll(&text, limit);
        m_child->Wait(limit);
        std::vector<std::string> lines;
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

private:
    std::unique_ptr<e2e::Child> m_child;
};

// The retained messages under filter, as a new subscriber gets them: count of
// them expected (it waits at most limitSeconds for them).
inline std::vector<std::string> Retained(uint16_t port, const std::string& filter, int count,
                                         int limitSeconds = 5) {
    return Subscriber(port, filter, count, limitSeconds, true).Lines();
}

// Waits until condition holds or limit passes.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto end = e2e::Clock::now() + limit;
    while (!condition()) {
        if (e2e::Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace mqtttest

namespace mqtttest {

// A broker host that takes no connection, as one behind a firewall that drops
// them: a loopback listener whose backlog is full, so the kernel drops each
// new SYN and a connect waits out its own time-out.
class BlackHole {
public:
    BlackHole() : m_port(tsupport::FreePort()) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 0);
        // Connections nobody accepts fill the backlog; the first that hangs shows it full.
        for (int i = 0; i < 16; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 500) != 1) {
                close(fd);
                break;
            }
            m_fillers.push_back(fd);
        }
    }
    ~BlackHole() {
        for (int fd : m_fillers) close(fd);
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    // Whether a connect to it is waiting for an answer (SYN_SENT) now.
    bool Dialled() const {
        std::ifstream tcp("/proc/net/tcp");
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", m_port);
        for (std::string line; std::getline(tcp, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (remote.size() > 5 && remote.substr(remote.size() - 5) == port && state == "02")
                return true;
        }
        return false;
    }

private:
    uint16_t m_port;
    int m_listener = -1;
    std::vector<int> m_fillers;
};

// A publisher's settings for the test's broker on 127.0.0.1, under plant/line1,
// reconnecting quickly.
inline mqtt::ClientSettings Settings(uint16_t port, size_t bound = 1000,
                                     uint32_t maxBackoffMs = 100) {
    mqtt::ClientSettings s;
    s.broker = {false, "127.0.0.1", port};
    s.base = "plant/line1";
    s.queueBound = bound;
    s.firstBackoffMs = 10;
    s.maxBackoffMs = maxBackoffMs;
    return s;
}

inline std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace mqtttest
