// Network clients that misbehave (connect and say nothing, dribble a request
// byte by byte, vanish with a reset, half-close) must not slow the others
// much, nor keep slots after they have gone.
#include <modbus.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "fault_support.h"
#include "kestrix.h"

namespace {

constexpr uint16_t kValues[10] = {11, 22, 33, 44, 55, 66, 77, 88, 99, 1010};

void IgnorePost(KxWindow*, uint32_t, uintptr_t, intptr_t) {}

int Dial(uint16_t port) { return tsupport::ConnectLoopback(port, true); }

// Read holding registers 0..9 of unit 1.
const faults::Bytes kRequest = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06,
                                0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};

// A connection the server has really taken: one whole request answered.
int DialServed(uint16_t port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = Dial(port);
        if (fd < 0) continue;
        uint8_t answer[64];
        pollfd p{fd, POLLIN, 0};
        if (send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(kRequest.size()) &&
            poll(&p, 1, 1000) == 1 && recv(fd, answer, sizeof answer, 0) == 29)
            return fd;
        close(fd);
    }
    return -1;
}

class BadClients : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = faults::FreePort();
        ASSERT_EQ(OpenTCPConnection(&m_window, 0, m_port), MBAP_SERVER_HANDLE);
        std::copy(std::begin(kValues), std::end(kValues), m_values);
        m_handle = DefineDataBlock(1, HOLDING_REGISTER, 1, 10, m_values);
        ASSERT_GT(m_handle, 0);
    }
    void TearDown() override {
        CloseConnection(MBAP_SERVER_HANDLE);
        RemoveDataBlock(m_handle);
    }

    modbus_t* Client() {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", m_port);
        modbus_set_response_timeout(ctx, 2, 0);
        for (int i = 0; i < 200; ++i) {
            if (modbus_connect(ctx) == 0) return ctx;
            usleep(10'000);  // the server binds on its own thread
        }
        modbus_free(ctx);
        return nullptr;
    }

    // Two clients reading as fast as they can for `seconds`: requests per second,
    // or -1 when any answer was wrong or missing.
    double GoodRate(double seconds) {
        std::atomic<long> done{0};
        std::atomic<bool> wrong{false};
        auto reader = [&] {
            modbus_t* ctx = Client();
            if (ctx == nullptr) {
                wrong = true;
                return;
            }
            modbus_set_slave(ctx, 1);
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (std::chrono::steady_clock::now() < end) {
                uint16_t got[10];
                if (modbus_read_registers(ctx, 0, 10, got) != 10 ||
                    !std::equal(got, got + 10, kValues)) {
                    wrong = true;
                    break;
                }
                ++done;
            }
            modbus_close(ctx);
            modbus_free(ctx);
        };
        std::thread a(reader), b(reader);
        a.join();
        b.join();
        return wrong ? -1.0 : static_cast<double>(done.load()) / seconds;
    }

    KxWindow m_window{IgnorePost};
    uint16_t m_port = 0;
    uint16_t m_values[10] = {};
    int32_t m_handle = 0;
};

TEST_F(BadClients, OthersAreServedAndSlotsComeBack) {
    const double baseline = GoodRate(0.7);
    ASSERT_GT(baseline, 0) << "no clean baseline";

    std::atomic<bool> stop{false};
    // Four that connect and say nothing.
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(Dial(m_port));
    // Two that send a request a byte every 100 ms, then want their answer.
    std::atomic<int> slowAnswered{0};
    auto slow = [&] {
        const int fd = DialServed(m_port);
        for (uint8_t b : kRequest) {
            if (send(fd, &b, 1, MSG_NOSIGNAL) != 1) break;
            usleep(100'000);
        }
        pollfd p{fd, POLLIN, 0};
        uint8_t answer[64];
        if (poll(&p, 1, 2000) == 1 && recv(fd, answer, sizeof answer, 0) == 29 && answer[1] == 0x07)
            ++slowAnswered;
        close(fd);
    };
    // One that keeps starting a request and vanishing with a reset.
    std::atomic<int> resets{0};
    auto vanisher = [&] {
        while (!stop) {
            const int fd = Dial(m_port);
            if (fd < 0) continue;
            send(fd, kRequest.data(), 5, MSG_NOSIGNAL);
            const linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(fd);
            ++resets;
            usleep(5'000);
        }
    };
    // One that sends half a request and closes its sending side only: the
    // server must let it go rather than wait for the rest.
    std::atomic<bool> halfClosedDropped{false};
    auto halfCloser = [&] {
        const int fd = DialServed(m_port);
        if (fd < 0) return;
        send(fd, kRequest.data(), 6, MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        uint8_t b;
        // A server that closes with our bytes unread resets instead of
        // sending FIN; either way the connection was let go.
        if (poll(&p, 1, 5000) == 1) {
            const ssize_t got = recv(fd, &b, 1, 0);
            halfClosedDropped = got == 0 || (got < 0 && errno == ECONNRESET);
        }
        close(fd);
    };
    std::thread s1(slow), s2(slow), v(vanisher), h(halfCloser);
    const double withBad = GoodRate(1.5);
    stop = true;
    s1.join();
    s2.join();
    v.join();
    h.join();
    for (int fd : silent) close(fd);

    std::printf("good clients: %.0f requests/s alone, %.0f with bad ones (%d resets)\n", baseline,
                withBad, resets.load());
    ASSERT_GT(withBad, 0) << "a good client got a wrong or no answer";
    EXPECT_GT(withBad, baseline / 5);
    EXPECT_EQ(slowAnswered.load(), 2);
    EXPECT_TRUE(halfClosedDropped);
    EXPECT_GT(resets.load(), 10);

    // Every bad client has gone: all 16 slots serve again.
    std::vector<modbus_t*> all;
    for (int i = 0; i < 16; ++i) {
        modbus_t* ctx = Client();
        ASSERT_NE(ctx, nullptr);
        all.push_back(ctx);
        modbus_set_slave(ctx, 1);
        uint16_t got[10];
        EXPECT_EQ(modbus_read_registers(ctx, 0, 10, got), 10)
            << "client " << i << ": " << modbus_strerror(errno);
    }
    for (modbus_t* ctx : all) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
}

}  // namespace
