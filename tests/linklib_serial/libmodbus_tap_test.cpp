// A libmodbus RTU master and slave talk over pseudo-terminals; a relay taps
// each direction into the port Kestrix listens on, as a Y-cable would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "serial_link.h"
#include "support/frame_queue.h"
#include "support/pty_ports.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Window = tsupport::FrameQueue;

uint16_t Crc16(const Bytes& b, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool CrcOk(const Bytes& b) {
    if (b.size() < 4) return false;
    const uint16_t crc = Crc16(b, b.size() - 2);
    return b[b.size() - 2] == (crc & 0xFF) && b[b.size() - 1] == (crc >> 8);
}

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        int s = -1;
        termios raw{};
        cfmakeraw(&raw);  // no echo before a peer opens the slave side
        slave = tsupport::OpenPty(&master, &s, &raw);
        EXPECT_FALSE(slave.empty());
        close(s);
    }
    ~Pty() { close(master); }
};

// Reads seen by the capture readers, per handle: the relay waits for the
// tap's reader to see bytes before passing them on, as the time a frame
// spends on the wire would make sure of.
struct Reads : kx::serial::ReaderObserver {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int32_t, long>> counts;
    static Reads& Get() {
        static Reads r;
        return r;
    }
    void OnReaderEvent(int32_t handle, kx::serial::ReaderEvent event, int32_t) override {
        if (event != kx::serial::ReaderEvent::Gathered) return;
        auto& r = *this;
        {
            std::lock_guard lock(r.m);
            for (auto& [h, n] : r.counts)
                if (h == handle) ++n;
        }
        r.cv.notify_all();
    }
    long Count(int32_t handle) {
        std::lock_guard lock(m);
        for (auto& [h, n] : counts)
            if (h == handle) return n;
        return 0;
    }
    void WaitBeyond(int32_t handle, long seen) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(2), [&] {
            for (auto& [h, n] : counts)
                if (h == handle) return n > seen;
            return true;
        });
    }
};

void WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

TEST(LibmodbusTap, MasterAndSlaveTransactionsAreCapturedInOrder) {
    const std::string dir = tsupport::MakeTempDir("kestrix-tap");
    ASSERT_FALSE(dir.empty());
    setenv("KESTRIX_PORT_DIR", dir.c_str(), 1);
    Pty masterLine, slaveLine, masterTap, slaveTap;
    std::filesystem::create_symlink(masterTap.slave, dir + "/COM1");
    std::filesystem::create_symlink(slaveTap.slave, dir + "/COM2");

    Window window;
    kx::serial::SerialTable table(&std::chrono::steady_clock::now, &Reads::Get());
    SerialSettings s{};
    s.baudRate = 19200;
    s.dataBits = 8;
    const int32_t hm = table.Open(&window, 1, MODE_RTU, 1, &s);
    const int32_t hs = table.Open(&window, 2, MODE_RTU, 2, &s);
    ASSERT_NE(hm, -1);
    ASSERT_NE(hs, -1);
    table.SetNotification(hm, WM_MASTER_FRAME);
    table.SetNotification(hs, WM_SLAVE_FRAME);
    Reads::Get().counts = {{hm, 0}, {hs, 0}};

    std::atomic<bool> stop{false};
    std::thread relay([&] {
        pollfd fds[2] = {{masterLine.master, POLLIN, 0}, {slaveLine.master, POLLIN, 0}};
        uint8_t buf[512];
        while (!stop.load()) {
            if (poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) continue;
                // The monitor hears the bytes before the peer can answer them.
                const int32_t tap = i == 0 ? hm : hs;
                const long seen = Reads::Get().Count(tap);
                WriteAll(i == 0 ? masterTap.master : slaveTap.master, buf, static_cast<size_t>(n));
                Reads::Get().WaitBeyond(tap, seen);
                WriteAll(i == 0 ? slaveLine.master : masterLine.master, buf, static_cast<size_t>(n));
            }
        }
    });

    uint16_t registers[300] = {};
    for (int i = 0; i < 300; ++i) registers[i] = static_cast<uint16_t>(1000 + i);
    modbus_mapping_t* map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, 300, 0, 0);
    ASSERT_NE(map, nullptr);
    std::copy(std::begin(registers), std::end(registers), map->tab_registers);
    std::thread slave([&] {
        modbus_t* ctx = modbus_new_rtu(slaveLine.slave.c_str(), 19200, 'N', 8, 1);
        modbus_set_slave(ctx, 1);
        modbus_set_indication_timeout(ctx, 0, 100000);
        modbus_connect(ctx);
        uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop.load()) {
            const int n = modbus_receive(ctx, req);
            if (n > 0) modbus_reply(ctx, req, n, map);
        }
        modbus_close(ctx);
        modbus_free(ctx);
    });

    modbus_t* master = modbus_new_rtu(masterLine.slave.c_str(), 19200, 'N', 8, 1);
    modbus_set_slave(master, 1);
    modbus_set_response_timeout(master, 2, 0);
    EXPECT_EQ(modbus_connect(master), 0);
    const int quantities[] = {10, 1, 125};
    for (int q : quantities) {
        uint16_t got[125] = {};
        const int read = modbus_read_registers(master, 100, q, got);
        EXPECT_EQ(read, q) << modbus_strerror(errno);
        if (read != q) break;
        EXPECT_EQ(got[0], 1100);
        // Each poll is captured whole on the master side before its response.
        auto poll = window.Next();
        auto resp = window.Next();
        EXPECT_TRUE(poll && resp);
        if (!poll || !resp) break;
        EXPECT_EQ(poll->message, static_cast<uint32_t>(WM_MASTER_FRAME));
        EXPECT_EQ(poll->bytes, (Bytes{0x01, 0x03, 0x00, 0x64, 0x00, static_cast<uint8_t>(q),
                                      poll->bytes.size() > 6 ? poll->bytes[6] : uint8_t{0},
                                      poll->bytes.size() > 7 ? poll->bytes[7] : uint8_t{0}}));
        EXPECT_TRUE(CrcOk(poll->bytes));
        EXPECT_EQ(resp->message, static_cast<uint32_t>(WM_SLAVE_FRAME));
        EXPECT_EQ(resp->bytes.size(), static_cast<size_t>(5 + 2 * q));
        EXPECT_EQ(resp->bytes.size() > 2 ? resp->bytes[2] : 0, 2 * q);
        EXPECT_TRUE(CrcOk(resp->bytes));
    }
    modbus_close(master);
    modbus_free(master);
    stop = true;
    slave.join();
    relay.join();
    modbus_mapping_free(map);
    EXPECT_TRUE(table.Close(hm));
    EXPECT_TRUE(table.Close(hs));
    std::filesystem::remove_all(dir);
}

}  // namespace
