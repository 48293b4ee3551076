// Loopback TCP helpers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace tsupport {

// Whether a server could bind every address at this port now, even one
// that doesn't reuse addresses (so no connection lingers on it either).
inline bool PortBindable(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

// A port for a test's server that no other test process is given. The
// kernel's pick for port 0 is only free a moment: a parallel test may be
// handed the same one, or a client's outgoing connection may take it, and
// then a test talks to another test's server. So the port comes from below
// the ephemeral range (32768 and up), and a lock file keeps it for this
// process until it exits.
inline uint16_t FreePort() {
    constexpr int kFirst = 20000, kCount = 12000;
    static std::mutex guard;
    const std::lock_guard<std::mutex> lock(guard);
    static std::minstd_rand pick(static_cast<unsigned>(std::random_device{}()) ^
                                 static_cast<unsigned>(getpid()));
    const std::string dir = "/tmp/tavrel-test-ports";
    mkdir(dir.c_str(), 01777);
    const int start = static_cast<int>(pick() % kCount);
    for (int i = 0; i < kCount; ++i) {
        const auto port = static_cast<uint16_t>(kFirst + (start + i) % kCount);
        const std::string path = dir + "/" + std::to_string(port);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // Without the folder (another user's), the range alone must do.
        if (fd < 0) {
            if (PortBindable(port)) return port;
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !PortBindable(port)) {
            close(fd);
            continue;
        }
        return port;  // fd stays open: the lock ends with the process
    }
    return 0;
}

// One connect to 127.0.0.1:port; the socket, or -1.
inline int ConnectLoopback(uint16_t port, bool noDelay = false) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (noDelay) {
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

// Retries the connect while a server may still be starting; -1 if it never answers.
inline int DialLoopback(uint16_t port, int attempts, std::chrono::milliseconds pause,
                        bool noDelay = false) {
    for (int i = 0; i < attempts; ++i) {
        const int fd = ConnectLoopback(port, noDelay);
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(pause);
    }
    return -1;
}

// A listening socket on every address at this port, as another program
// holding it would be; -1 when the port can't be had. The caller closes it.
inline int HoldPort(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace tsupport
