/*
 * Loads the server library at run time, starts its TCP server and talks to it over a loopback
 * socket, then unloads the library while the client is still connected. The same request is sent
 * three times: before a block is defined, after one is, and after the unload. All three go over
 * one connection, so the steps depend on their order.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "support/net.h"

namespace {

using tsupport::FreePort;

int ConnectTo(uint16_t port) { return tsupport::ConnectLoopback(port); }

std::vector<uint8_t> Ask(int fd, const std::vector<uint8_t>& request) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process; the request sent after the unload needs this.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<uint8_t> out(600);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return {};
    const ssize_t n = recv(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

template <typename F>
F Symbol(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

TEST(Unload, StopsTheRunningServerAndDropsItsClients) {
    void* library = dlopen(KESTRIX_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto open = Symbol<decltype(&OpenTCPConnection)>(library, "OpenTCPConnection");
    auto define = Symbol<decltype(&DefineDataBlock)>(library, "DefineDataBlock");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(define, nullptr);

    const uint16_t port = FreePort();
    ASSERT_EQ(open(nullptr, 0, port), MBAP_SERVER_HANDLE);
    // The port is bound on the server thread; a client retries meanwhile.
    int client = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((client = ConnectTo(port)) < 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(client, 0);

    const std::vector<uint8_t> request = {0, 9, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    // Loaded with an empty registry.
    EXPECT_EQ(Ask(client, request), (std::vector<uint8_t>{0, 9, 0, 0, 0, 3, 1, 0x83, 2}));
    uint16_t values[1] = {42};
    ASSERT_EQ(define(1, HOLDING_REGISTER, 1, 1, values), 1);
    EXPECT_EQ(Ask(client, request), (std::vector<uint8_t>{0, 9, 0, 0, 0, 5, 1, 3, 2, 0, 42}));

    ASSERT_EQ(dlclose(library), 0);
    // Unloading has joined the server thread: its sockets are closed.
    EXPECT_TRUE(Ask(client, request).empty());
    close(client);
    // Ask is also empty after five seconds of silence, so a failing new connection shows
    // separately that the listener is gone.
    EXPECT_LT(ConnectTo(port), 0);
}

}  // namespace
