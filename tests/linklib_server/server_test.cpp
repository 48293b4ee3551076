#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "mbap_server.h"
#include "registry.h"
#include "support/net.h"

namespace {

using kx::server::Server;

constexpr uint32_t kWait = 5000;  // generous: CI machines are loaded
constexpr uint32_t WM_MBAP_FAILED = 1027;

using Bytes = std::vector<uint8_t>;

using tsupport::FreePort;

// The owner window: records what is posted to it.
struct RecordingWindow {
    KxWindow window{&Post};
    std::mutex lock;
    std::condition_variable posted;
    std::vector<uint32_t> messages;

    static void Post(KxWindow* w, uint32_t message, uintptr_t, intptr_t) {
        auto* self = reinterpret_cast<RecordingWindow*>(w);
        std::lock_guard guard(self->lock);
        self->messages.push_back(message);
        self->posted.notify_all();
    }
    bool WaitFor(uint32_t message) {
        std::unique_lock guard(lock);
        return posted.wait_for(guard, std::chrono::milliseconds(kWait), [&] {
            for (uint32_t m : messages) {
                if (m == message) return true;
            }
            return false;
        });
    }
};

class Client {
public:
    explicit Client(uint16_t port) {
        m_fd = tsupport::ConnectLoopback(port, /*noDelay=*/true);
        m_connected = m_fd >= 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_connected; }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    void Send(const Bytes& bytes) {
        ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One response: header first, then what its length announces. Empty on
    // time-out or when the server closed the connection.
    Bytes Receive(int timeoutMs = static_cast<int>(kWait)) {
        Bytes out;
        size_t want = 7;
        while (out.size() < want) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1) return {};
            uint8_t buffer[600];
            const ssize_t n = recv(m_fd, buffer, want - out.size(), 0);
            if (n <= 0) return {};
            out.insert(out.end(), buffer, buffer + n);
            if (out.size() >= 6) want = 6 + static_cast<size_t>(out[4] << 8 | out[5]);
        }
        return out;
    }
    // True when the server closes the connection within the wait.
    bool ClosedByServer() {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kWait)) != 1) return false;
        uint8_t byte;
        return recv(m_fd, &byte, 1, 0) <= 0;
    }
    // True when nothing at all is waiting on the connection now.
    bool Quiet() {
        uint8_t byte;
        return recv(m_fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

Bytes ReadRequest(uint16_t transaction, uint8_t unit, uint8_t function, uint16_t address,
                  uint16_t quantity) {
    return {static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction),
            0,
            0,
            0,
            6,
            unit,
            function,
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address),
            static_cast<uint8_t>(quantity >> 8),
            static_cast<uint8_t>(quantity)};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint16_t Transaction(const Bytes& response) {
    return response.size() < 2 ? 0xFFFF : static_cast<uint16_t>(response[0] << 8 | response[1]);
}

// What the server thread reports, for tests to wait on.
class Observer : public kx::server::ServerObserver {
public:
    void OnListening() override {
        Changed([this] { ++m_listens; });
    }
    void OnSlotChanged(int slot, bool connected) override {
        Changed([&] {
            const auto bit = static_cast<uint16_t>(1u << slot);
            m_usedSlots = static_cast<uint16_t>(connected ? m_usedSlots | bit : m_usedSlots & ~bit);
        });
    }
    void OnIdleCheck() override {
        Changed([this] { ++m_idleChecks; });
    }
    void OnRequestTaken() override {
        Changed([this] { ++m_framesTaken; });
    }
    void OnFailurePost() override {
        void (*hold)() = m_failureHold.load();
        if (hold != nullptr) hold();
    }

    // Bit i set while client slot i is connected.
    uint16_t UsedSlots() { return Get(m_usedSlots); }
    uint32_t IdleChecks() { return Get(m_idleChecks); }
    // Complete requests taken from clients (answered or not).
    uint32_t FramesTaken() { return Get(m_framesTaken); }
    uint32_t Listens() { return Get(m_listens); }
    // Wait (up to timeoutMs) until the slots in use are exactly `mask`,
    // until `count` idle checks have run or requests have been taken, or
    // until the server has started listening `count` times.
    bool WaitForSlots(uint16_t mask, uint32_t timeoutMs) {
        return WaitFor([&] { return m_usedSlots == mask; }, timeoutMs);
    }
    bool WaitForIdleChecks(uint32_t count, uint32_t timeoutMs) {
        return WaitFor([&] { return m_idleChecks >= count; }, timeoutMs);
    }
    bool WaitForFrames(uint32_t count, uint32_t timeoutMs) {
        return WaitFor([&] { return m_framesTaken >= count; }, timeoutMs);
    }
    bool WaitForListens(uint32_t count, uint32_t timeoutMs) {
        return WaitFor([&] { return m_listens >= count; }, timeoutMs);
    }
    // Called on the server thread just before a failure is posted.
    void SetFailureHold(void (*hold)()) { m_failureHold.store(hold); }

private:
    template <typename F>
    void Changed(F change) {
        {
            std::lock_guard guard(m_lock);
            change();
        }
        m_changed.notify_all();
    }
    template <typename T>
    T Get(const T& field) {
        std::lock_guard guard(m_lock);
        return field;
    }
    template <typename Predicate>
    bool WaitFor(Predicate done, uint32_t timeoutMs) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    uint16_t m_usedSlots = 0;
    uint32_t m_idleChecks = 0;
    uint32_t m_framesTaken = 0;
    uint32_t m_listens = 0;
    std::atomic<void (*)()> m_failureHold{nullptr};
};

// Registers 1..10 of unit 1 answer 100 + point; coils 1..16 of unit 1.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint16_t i = 0; i < 10; ++i) m_registers[i] = static_cast<uint16_t>(101 + i);
        for (uint16_t i = 0; i < 16; ++i) m_coils[i] = i % 2;
        ASSERT_EQ(m_registry.Define(1, HOLDING_REGISTER, 1, 10, m_registers), 1);
        ASSERT_EQ(m_registry.Define(1, COIL_STATUS, 1, 16, m_coils), 2);
        MakeServer();
        if (m_openServer) Open();
    }
    // A server of its own on the test's registry and observer.
    void MakeServer(kx::server::TickSource tick = nullptr, kx::server::ServerTimings timings = {}) {
        m_server.reset();
        m_server = std::make_unique<Server>(m_registry, tick, timings, &m_observer);
    }
    void Open() {
        m_port = FreePort();
        const uint32_t listens = m_observer.Listens();
        ASSERT_EQ(m_server->Open(&m_owner.window, WM_MBAP_FAILED, m_port), MBAP_SERVER_HANDLE);
        ASSERT_TRUE(m_observer.WaitForListens(listens + 1, kWait));
    }
    // A connected client that the server has taken into a slot and served.
    void ExpectServed(Client& client, uint16_t transaction) {
        ASSERT_TRUE(client.Connected());
        client.Send(ReadRequest(transaction, 1, 3, 0, 1));
        const Bytes response = client.Receive();
        ASSERT_EQ(response,
                  (Bytes{static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
                         0, 0, 0, 5, 1, 3, 2, 0, 101}));
    }

    bool m_openServer = true;
    uint16_t m_port = 0;
    RecordingWindow m_owner;
    uint16_t m_registers[10];
    uint16_t m_coils[16];
    kx::Registry m_registry;
    Observer m_observer;
    std::unique_ptr<Server> m_server;  // stopped before the registry and observer go
};

TEST_F(ServerTest, LibmodbusClientReadsAndIsRefusedWrites) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", m_port);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
    modbus_set_slave(ctx, 1);

    uint16_t words[10];
    ASSERT_EQ(modbus_read_registers(ctx, 2, 8, words), 8) << modbus_strerror(errno);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], 103 + i);

    uint8_t bits[16];
    ASSERT_EQ(modbus_read_bits(ctx, 0, 16, bits), 16) << modbus_strerror(errno);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bits[i], i % 2) << i;

    // A value the program rewrites is served on the next request.
    std::atomic_ref<uint16_t>(m_registers[0]).store(0xBEEF, std::memory_order_relaxed);
    ASSERT_EQ(modbus_read_registers(ctx, 0, 1, words), 1);
    EXPECT_EQ(words[0], 0xBEEF);

    struct Refused {
        const char* name;
        int result;
    };
    const Refused refused[] = {
        {"outside the block", modbus_read_registers(ctx, 9, 2, words)},
        {"input registers", modbus_read_input_registers(ctx, 0, 1, words)},
        {"discrete inputs", modbus_read_input_bits(ctx, 0, 1, bits)},
        {"write register", modbus_write_register(ctx, 0, 7)},
        {"write coil", modbus_write_bit(ctx, 0, 1)},
        {"write registers", modbus_write_registers(ctx, 0, 2, words)},
        {"write coils", modbus_write_bits(ctx, 0, 2, bits)},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(r.result, -1) << r.name;
    }
    // The last call's reason: the illegal data address exception.
    EXPECT_EQ(errno, EMBXILADD);

    modbus_set_slave(ctx, 2);
    EXPECT_EQ(modbus_read_registers(ctx, 0, 1, words), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(m_registers[1], 102);  // no write reached the array
    modbus_close(ctx);
    modbus_free(ctx);
}

TEST_F(ServerTest, RequestInPiecesIsAnsweredOnceWhenComplete) {
    Client client(m_port);
    ASSERT_TRUE(client.Connected());
    const Bytes request = ReadRequest(0x0A0B, 1, 3, 0, 2);
    const uint32_t taken = m_observer.FramesTaken();
    client.Send(Bytes(request.begin(), request.begin() + 3));
    EXPECT_TRUE(client.Receive(30).empty());
    client.Send(Bytes(request.begin() + 3, request.begin() + 7));
    EXPECT_TRUE(client.Receive(30).empty());
    EXPECT_EQ(m_observer.FramesTaken(), taken);
    client.Send(Bytes(request.begin() + 7, request.end()));
    EXPECT_EQ(client.Receive(), (Bytes{0x0A, 0x0B, 0, 0, 0, 7, 1, 3, 4, 0, 101, 0, 102}));
    // No second answer to the same request: the next one belongs to the next request.
    client.Send(ReadRequest(0x0C0D, 1, 3, 0, 1));
    EXPECT_EQ(Transaction(client.Receive()), 0x0C0D);
}

// The answer to a read of one register at `address` (unit 1 answers 101 + address).
Bytes OneRegister(uint16_t transaction, uint16_t address) {
    return {static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction),
            0,
            0,
            0,
            5,
            1,
            3,
            2,
            0,
            static_cast<uint8_t>(101 + address)};
}

// Clients may have several requests outstanding, and TCP cuts where it
// likes: every whole request is answered in order, a cut one when its rest
// comes, and the stream stays in step afterwards.
TEST_F(ServerTest, PipelinedAndCutRequestsAreAllAnsweredInOrder) {
    Client client(m_port);
    ASSERT_TRUE(client.Connected());
    client.Send(ReadRequest(1, 1, 3, 0, 1) + ReadRequest(2, 1, 3, 1, 2));
    EXPECT_EQ(client.Receive(), OneRegister(1, 0));
    EXPECT_EQ(client.Receive(), (Bytes{0, 2, 0, 0, 0, 7, 1, 3, 4, 0, 102, 0, 103}));

    // A request and the transaction identifier of the next in one read: the
    // rest of that one, read alone, starts with a length field of 0x0103.
    const Bytes cut = ReadRequest(4, 1, 3, 4, 1);
    client.Send(ReadRequest(3, 1, 3, 3, 1) + Bytes(cut.begin(), cut.begin() + 2));
    EXPECT_EQ(client.Receive(), OneRegister(3, 3));  // the server has read the first piece
    client.Send(Bytes(cut.begin() + 2, cut.end()));
    EXPECT_EQ(client.Receive(), OneRegister(4, 4));

    int answered = 0;
    for (uint16_t t = 100; t < 130; ++t) {
        const uint16_t address = t % 10;
        client.Send(ReadRequest(t, 1, 3, address, 1));
        if (client.Receive() != OneRegister(t, address)) break;
        ++answered;
    }
    EXPECT_EQ(answered, 30);
}

// All 16 clients connecting at once are taken and served together; none
// waits for a retransmitted SYN (a second or more) to get a slot.
TEST_F(ServerTest, SixteenSimultaneousConnectsAreServedAtOnce) {
    constexpr int kClients = kx::server::MAX_CLIENTS;
    struct Pending {
        int fd = -1;
        bool sent = false;
        Bytes answer;
    };
    Pending clients[kClients];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    const auto start = std::chrono::steady_clock::now();
    for (Pending& c : clients) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(c.fd, 0);
        const int yes = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        const int r = connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // Each sends its request as soon as it is connected and reads its answer.
    const auto deadline = start + std::chrono::milliseconds(kWait);
    int done = 0;
    while (done < kClients && std::chrono::steady_clock::now() < deadline) {
        pollfd polls[kClients];
        for (int i = 0; i < kClients; ++i) {
            const bool finished = clients[i].answer.size() == 11;
            polls[i] = {finished ? -1 : clients[i].fd,
                        static_cast<short>(clients[i].sent ? POLLIN : POLLOUT), 0};
        }
        ASSERT_GE(poll(polls, kClients, 100), 0);
        for (int i = 0; i < kClients; ++i) {
            Pending& c = clients[i];
            if (polls[i].revents == 0) continue;
            ASSERT_EQ(polls[i].revents & (POLLERR | POLLHUP), 0) << "client " << i;
            if (!c.sent) {
                const Bytes request = ReadRequest(static_cast<uint16_t>(i), 1, 3, 0, 1);
                ASSERT_EQ(send(c.fd, request.data(), request.size(), MSG_NOSIGNAL), 12);
                c.sent = true;
                continue;
            }
            uint8_t buffer[11];
            const ssize_t n = recv(c.fd, buffer, 11 - c.answer.size(), 0);
            ASSERT_GT(n, 0) << "client " << i;
            c.answer.insert(c.answer.end(), buffer, buffer + n);
            if (c.answer.size() == 11) ++done;
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("16 simultaneous connects served in %lld ms\n",
                static_cast<long long>(elapsed.count()));
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(clients[i].answer, OneRegister(static_cast<uint16_t>(i), 0)) << "client " << i;
        close(clients[i].fd);
    }
    // Usually a few milliseconds; a SYN retransmission alone takes a second.
    EXPECT_LT(elapsed.count(), 800);
}

TEST_F(ServerTest, ShortAndUnansweredRequestsKeepTheConnection) {
    Client client(m_port);
    ASSERT_TRUE(client.Connected());
    const uint32_t taken = m_observer.FramesTaken();
    client.Send({0, 1, 0, 0, 0, 4, 1, 3, 0, 0});  // read without its quantity
    ASSERT_TRUE(m_observer.WaitForFrames(taken + 1, kWait));
    client.Send({0, 2, 0, 0, 0, 6, 1, 8, 0, 0, 0, 0});  // diagnostics
    ASSERT_TRUE(m_observer.WaitForFrames(taken + 2, kWait));
    EXPECT_TRUE(client.Quiet());
    client.Send(ReadRequest(3, 1, 3, 0, 1));
    EXPECT_EQ(Transaction(client.Receive()), 3);
}

TEST_F(ServerTest, OversizeLengthFieldClosesOnlyThatClient) {
    Client bad(m_port), good(m_port);
    ExpectServed(good, 1);
    ASSERT_TRUE(bad.Connected());
    bad.Send({0, 1, 0, 0, 0x03, 0xE8, 1, 3, 0, 0, 0, 1});  // length 1000
    EXPECT_TRUE(bad.ClosedByServer());
    ExpectServed(good, 2);
}

TEST_F(ServerTest, SeventeenthClientIsClosedAndFreedSlotsAreReusedLowestFirst) {
    std::vector<std::unique_ptr<Client>> clients;
    for (uint16_t i = 0; i < kx::server::MAX_CLIENTS; ++i) {
        clients.push_back(std::make_unique<Client>(m_port));
        ExpectServed(*clients.back(), i);  // accepted in order: client i holds slot i
    }
    ASSERT_EQ(m_observer.UsedSlots(), 0xFFFF);

    Client surplus(m_port);
    ASSERT_TRUE(surplus.Connected());
    EXPECT_TRUE(surplus.ClosedByServer());

    clients[5]->Close();
    clients[2]->Close();
    ASSERT_TRUE(m_observer.WaitForSlots(0xFFDB, kWait));

    Client next(m_port);
    ExpectServed(next, 100);
    EXPECT_EQ(m_observer.UsedSlots(), 0xFFDF);  // slot 2 taken, 5 still free
    Client last(m_port);
    ExpectServed(last, 101);
    EXPECT_EQ(m_observer.UsedSlots(), 0xFFFF);
    for (auto& c : clients) {
        if (c->Connected() && c->Quiet()) ExpectServed(*c, 7);
    }
}

// A client that sends and never reads fills its connection: answers the
// socket cannot take are lost, and what the client gets to read is still a
// run of whole answers in order.
TEST_F(ServerTest, ClientThatDoesNotReadGetsOnlyWholeAnswers) {
    uint16_t wide[125] = {};
    ASSERT_TRUE(m_registry.Remove(1));
    ASSERT_TRUE(m_registry.Remove(2));
    ASSERT_EQ(m_registry.Define(1, HOLDING_REGISTER, 1, 125, wide), 1);
    kx::server::ServerTimings timings;
    timings.clientSendBuffer = 4096;  // full after some dozens of answers
    MakeServer(nullptr, timings);
    Open();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(m_observer.WaitForSlots(0x0001, kWait));

    // Answers of 259 bytes: the room left seldom fits a whole one.
    const uint32_t taken = m_observer.FramesTaken();
    uint16_t requests = 0;
    for (; requests < 300 && (m_observer.UsedSlots() & 1) != 0; ++requests) {
        const Bytes request = ReadRequest(requests, 1, 3, 0, 125);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(m_observer.WaitForFrames(taken + requests + 1u, kWait));
    }

    Bytes stream;
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        stream.insert(stream.end(), buffer, buffer + n);
    }
    close(fd);
    ASSERT_FALSE(stream.empty());
    EXPECT_LT(stream.size(), size_t{requests} * 259)
        << "nothing was lost: the connection never filled";
    ASSERT_EQ(stream.size() % 259, 0u) << "after " << requests << " requests";
    for (size_t at = 0, expected = 0; at < stream.size(); at += 259) {
        const size_t transaction = static_cast<size_t>(stream[at] << 8 | stream[at + 1]);
        ASSERT_GE(transaction, expected);
        ASSERT_EQ(stream[at + 5], 253);
        expected = transaction + 1;
    }
}

std::atomic<uint32_t> g_fakeTick{0};
uint32_t FakeTick() { return g_fakeTick.load(); }

TEST_F(ServerTest, IdleClientsAreDroppedAfterTheLimit) {
    // Reopen with a quick check period and a clock the test moves; start
    // near the wrap to see that the difference is taken unsigned.
    g_fakeTick = 0xFFFFFFFFu - 1000;
    const uint32_t start = g_fakeTick;
    MakeServer(&FakeTick, {10, kx::server::kIdleLimitMs});
    Open();

    // Slots 0, 1 and 2, each taken before the next connects.
    Client silent(m_port);
    ASSERT_TRUE(m_observer.WaitForSlots(0x0001, kWait));
    Client partial(m_port);
    ASSERT_TRUE(m_observer.WaitForSlots(0x0003, kWait));
    Client active(m_port);
    ASSERT_TRUE(m_observer.WaitForSlots(0x0007, kWait));
    partial.Send({0, 1, 0, 0});

    g_fakeTick = start + 200000;
    ExpectServed(active, 1);  // a complete request counts as activity

    g_fakeTick = start + kx::server::kIdleLimitMs;
    uint32_t checks = m_observer.IdleChecks();
    ASSERT_TRUE(m_observer.WaitForIdleChecks(checks + 2, kWait));
    EXPECT_EQ(m_observer.UsedSlots(), 0x0007) << "exactly the limit is not yet idle";

    g_fakeTick = start + kx::server::kIdleLimitMs + 1;
    EXPECT_TRUE(m_observer.WaitForSlots(0x0004, kWait));
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(partial.ClosedByServer());
    ExpectServed(active, 2);
}

class ServerLifecycleTest : public ServerTest {
protected:
    ServerLifecycleTest() { m_openServer = false; }
};

TEST_F(ServerLifecycleTest, BindFailureIsPostedAndALaterOpenSucceeds) {
    const uint16_t busy = FreePort();
    const int holder = tsupport::HoldPort(busy);
    ASSERT_GE(holder, 0);

    EXPECT_EQ(m_server->Open(&m_owner.window, WM_MBAP_FAILED, busy), MBAP_SERVER_HANDLE);
    EXPECT_TRUE(m_owner.WaitFor(WM_MBAP_FAILED));
    // The failure has closed the server: the owner may open again at once.
    Open();
    Client client(m_port);
    ExpectServed(client, 1);
    close(holder);
    EXPECT_EQ(m_owner.messages.size(), 1u);
}

TEST_F(ServerLifecycleTest, BindFailureWithMessageZeroPostsNothing) {
    const uint16_t busy = FreePort();
    const int holder = tsupport::HoldPort(busy);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(m_server->Open(&m_owner.window, 0, busy), MBAP_SERVER_HANDLE);
    m_server->Stop();  // waits for the thread, which ends after the failed bind
    EXPECT_TRUE(m_owner.messages.empty());
    close(holder);
}

// A failed start posts its failure from the server thread after it has
// marked the server closed. The thread is held at that point while the
// owner closes the server and then frees the window: the post must come
// before the close returns (under ASan a later one touches freed memory).
namespace held {
std::mutex lock;
std::condition_variable changed;
bool atPost = false;
bool closing = false;
std::atomic<bool> closeReturned{false};
std::atomic<int> posts{0}, latePosts{0};

void HoldFailurePost() {
    std::unique_lock guard(lock);
    atPost = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::milliseconds(kWait), [] { return closing; });
}

struct Owner {
    KxWindow window{&Post};
    uint32_t last = 0;
    static void Post(KxWindow* w, uint32_t message, uintptr_t, intptr_t) {
        if (closeReturned.load()) ++latePosts;
        ++posts;
        reinterpret_cast<Owner*>(w)->last = message;
    }
};
}  // namespace held

TEST_F(ServerLifecycleTest, CloseRightAfterAFailedStartLeavesNothingToPost) {
    const uint16_t busy = FreePort();
    const int holder = tsupport::HoldPort(busy);
    ASSERT_GE(holder, 0);

    held::atPost = held::closing = false;
    held::closeReturned = false;
    held::posts = held::latePosts = 0;
    auto lastOwner = std::make_unique<held::Owner>();
    m_observer.SetFailureHold(&held::HoldFailurePost);
    ASSERT_EQ(m_server->Open(&lastOwner->window, WM_MBAP_FAILED, busy), MBAP_SERVER_HANDLE);
    {
        std::unique_lock guard(held::lock);
        ASSERT_TRUE(held::changed.wait_for(guard, std::chrono::milliseconds(kWait),
                                           [] { return held::atPost; }));
        held::closing = true;
        held::changed.notify_all();
    }
    m_server->Stop();
    held::closeReturned = true;
    lastOwner.reset();
    m_observer.SetFailureHold(nullptr);
    EXPECT_EQ(held::posts.load(), 1);
    EXPECT_EQ(held::latePosts.load(), 0);
    close(holder);
}

TEST_F(ServerLifecycleTest, CloseDropsEveryClientAndTheServerReopensOnItsPort) {
    Open();
    EXPECT_EQ(m_server->Open(&m_owner.window, WM_MBAP_FAILED, m_port), -1);
    std::vector<std::unique_ptr<Client>> clients;
    for (uint16_t i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(m_port));
        ExpectServed(*clients.back(), i);
    }
    m_server->Stop();
    // Reopening at once waits for the old thread, then binds the same port
    // although the old connections may linger.
    const uint32_t listens = m_observer.Listens();
    ASSERT_EQ(m_server->Open(&m_owner.window, WM_MBAP_FAILED, m_port), MBAP_SERVER_HANDLE);
    for (auto& c : clients) EXPECT_TRUE(c->ClosedByServer());
    ASSERT_TRUE(m_observer.WaitForListens(listens + 1, kWait));
    Client again(m_port);
    ExpectServed(again, 9);
    EXPECT_TRUE(m_owner.messages.empty());
}

// The exports reach the library's own server.
TEST_F(ServerLifecycleTest, ServerHandleDispatch) {
    EXPECT_EQ(CloseConnection(MBAP_SERVER_HANDLE), 1);  // none open
    ASSERT_EQ(OpenTCPConnection(&m_owner.window, WM_MBAP_FAILED, FreePort()), MBAP_SERVER_HANDLE);
    EXPECT_EQ(OpenTCPConnection(&m_owner.window, WM_MBAP_FAILED, FreePort()), -1);
    EXPECT_EQ(CloseConnection(MBAP_SERVER_HANDLE), 1);
    EXPECT_EQ(CloseConnection(-1), 0);
    EXPECT_EQ(EnableNotification(nullptr, MBAP_SERVER_HANDLE, 4711), 1);
    EXPECT_EQ(EnableNotification(nullptr, -1, 4711), 0);
    int32_t first = 5, second = 6;
    EXPECT_EQ(SlaveStatus(MBAP_SERVER_HANDLE, &first, &second, 1), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    first = 5;
    EXPECT_EQ(SlaveStatus(-1, &first, &second, 0), 256);
    EXPECT_EQ(first, 5);
    // Either target may be left out.
    EXPECT_EQ(SlaveStatus(MBAP_SERVER_HANDLE, nullptr, nullptr, 0), 0);
    EXPECT_EQ(SlaveStatus(MBAP_SERVER_HANDLE, &first, nullptr, 1), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(SlaveStatus(-1, nullptr, nullptr, 0), 256);
    EXPECT_EQ(DLL_Revision(), 0x0101);
    // A window that is not the server's gets no server behaviour.
    KxWindow stranger{nullptr};
    EXPECT_EQ(MBAPWndProc(&stranger, kx::server::WM_MBAP_CLOSE, 0, 0), 0);
}

// The program's thread defines, removes and rewrites blocks while clients
// read on theirs: every answer is whole and self-consistent.
TEST_F(ServerTest, ConcurrentRewritesAndRemovalsWhileClientsRead) {
    constexpr int kClients = 4;
    constexpr int kBlocks = 8;
    std::vector<std::vector<uint16_t>> arrays(kBlocks, std::vector<uint16_t>(20));
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, refused{0}, broken{0};

    // Connected one after another, each taken into its slot before the
    // next.
    std::vector<modbus_t*> contexts;
    for (int r = 0; r < kClients; ++r) {
        contexts.push_back(modbus_new_tcp("127.0.0.1", m_port));
        ASSERT_EQ(modbus_connect(contexts.back()), 0) << modbus_strerror(errno);
        ASSERT_TRUE(m_observer.WaitForSlots(static_cast<uint16_t>((1u << (r + 1)) - 1), kWait));
        modbus_set_slave(contexts.back(), 9);
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < kClients; ++r) {
        readers.emplace_back([&, r] {
            modbus_t* ctx = contexts[r];
            uint16_t words[20];
            while (!stop.load()) {
                const int n = modbus_read_registers(ctx, r, 20 - r, words);
                if (n < 0) {
                    if (errno == EMBXILADD) {
                        ++refused;
                    } else {
                        ADD_FAILURE() << modbus_strerror(errno);
                        ++broken;
                    }
                    continue;
                }
                ++answered;
                // A block holds one generation g in every word: g*16 + index.
                for (int i = 1; i < n; ++i) {
                    if ((words[i] & 0xF) != ((words[0] & 0xF) + i) % 16) {
                        ADD_FAILURE() << r << " " << i << " " << words[0] << " " << words[i];
                        ++broken;
                    }
                }
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }

    int32_t handles[kBlocks] = {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    for (uint16_t generation = 0; std::chrono::steady_clock::now() < until || answered < 50;
         ++generation) {
        const int b = generation % kBlocks;
        if (handles[b] != 0) m_registry.Remove(handles[b]);
        handles[b] = 0;
        for (uint16_t i = 0; i < 20; ++i) {
            for (auto& a : arrays) {
                std::atomic_ref<uint16_t>(a[i]).store(
                    static_cast<uint16_t>(generation * 16 + i % 16), std::memory_order_relaxed);
            }
        }
        handles[b] = m_registry.Define(9, HOLDING_REGISTER, 1, 20, arrays[b].data());
        ASSERT_NE(handles[b], 0);
        if (std::chrono::steady_clock::now() > until + std::chrono::seconds(20)) break;
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    // Removing a block and freeing its array at once is safe: no lookup
    // reads it after Remove returns.
    for (int32_t h : handles) m_registry.Remove(h);
}

}  // namespace
