// A libmodbus RTU master and slave talk through linesim's relay; Kestrix
// listens on the relay's taps, as on a Y-cable. The relay paces the bytes in
// real time, and a busy machine can stall it mid-frame for longer than the
// silence: so the silence timers run on a clock that stands still until the
// test has seen a response reach its tap whole.
#include <gtest/gtest.h>
#include <modbus.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrix.h"
#include "serial_link.h"
#include "support/frame_queue.h"
#include "support/linesim_process.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using Window = tsupport::FrameQueue;

uint16_t Crc16(const Bytes& b, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool CrcOk(const Bytes& b) {
    if (b.size() < 4) return false;
    const uint16_t crc = Crc16(b, b.size() - 2);
    return b[b.size() - 2] == (crc & 0xFF) && b[b.size() - 1] == (crc >> 8);
}

// The frame sizes the capture readers report after each read, per connection.
struct Heard : kx::serial::ReaderObserver {
    std::mutex m;
    std::condition_variable cv;
    std::map<int32_t, int32_t> counts;

    static Heard& Get() {
        static Heard heard;
        return heard;
    }
    void OnReaderEvent(int32_t handle, kx::serial::ReaderEvent event, int32_t count) override {
        if (event != kx::serial::ReaderEvent::Gathered) return;
        {
            std::lock_guard lock(m);
            counts[handle] = count;
        }
        cv.notify_all();
    }
    // True once the frame of `handle` holds `count` bytes or more.
    bool WaitFor(int32_t handle, int32_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return counts[handle] >= count; });
    }
    void Clear() {
        std::lock_guard lock(m);
        counts.clear();
    }
};

// Stands still until the test moves it.
struct StillClock {
    static std::atomic<int64_t>& Ns() {
        static std::atomic<int64_t> ns{0};
        return ns;
    }
    static std::chrono::steady_clock::time_point Now() {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(Ns().load()));
    }
    static void Advance(std::chrono::nanoseconds by) { Ns() += by.count(); }
};

// A capture connection posting `message` to the window; closed at the latest
// at the end of the scope, so that no reader outlives the window.
class Capture {
public:
    Capture(kx::serial::SerialTable& table, Window& window, int32_t port, uint32_t message,
            const SerialSettings& settings)
        : m_table(table),
          m_handle(table.Open(&window, port, MODE_RTU, static_cast<uint32_t>(port), &settings)) {
        if (m_handle != -1) table.SetNotification(m_handle, message);
    }
    ~Capture() {
        if (m_handle != -1) m_table.Close(m_handle);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int32_t Handle() const { return m_handle; }
    // The table's Close result.
    bool Close() { return m_table.Close(std::exchange(m_handle, -1)); }

private:
    kx::serial::SerialTable& m_table;
    int32_t m_handle = -1;
};

struct ModbusFree {
    void operator()(modbus_t* ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    void operator()(modbus_mapping_t* map) const { modbus_mapping_free(map); }
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusFree>;
using ModbusMapping = std::unique_ptr<modbus_mapping_t, ModbusFree>;

TEST(LibmodbusTap, MasterAndSlaveTransactionsAreCapturedInOrder) {
    tsupport::LinesimProcess relay(
        LINESIM_EXE, {"relay", "--baud", "19200", "--master-tap", "1", "--slave-tap", "2"},
        "kestrix-tap");
    ASSERT_TRUE(relay.WaitReady());
    setenv("KESTRIX_PORT_DIR", relay.Dir().c_str(), 1);

    Window window;
    Heard::Get().Clear();
    kx::serial::SerialTable table(&StillClock::Now, &Heard::Get());
    SerialSettings s{};
    s.baudRate = 19200;
    s.dataBits = 8;
    Capture masterTap(table, window, 1, WM_MASTER_FRAME, s);
    Capture slaveTap(table, window, 2, WM_SLAVE_FRAME, s);
    ASSERT_NE(masterTap.Handle(), -1);
    ASSERT_NE(slaveTap.Handle(), -1);

    uint16_t registers[300] = {};
    for (int i = 0; i < 300; ++i) registers[i] = static_cast<uint16_t>(1000 + i);
    ModbusMapping map(modbus_mapping_new_start_address(0, 0, 0, 0, 0, 300, 0, 0));
    ASSERT_NE(map, nullptr);
    std::copy(std::begin(registers), std::end(registers), map->tab_registers);
    std::latch slaveOpen(1);
    // Joined when the test ends, also by a failed assertion.
    std::jthread slave([&](std::stop_token stop) {
        ModbusContext ctx(modbus_new_rtu(relay.Path("slave").c_str(), 19200, 'N', 8, 1));
        modbus_set_slave(ctx.get(), 1);
        modbus_set_indication_timeout(ctx.get(), 0, 100000);
        modbus_connect(ctx.get());
        slaveOpen.count_down();
        uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop.stop_requested()) {
            const int n = modbus_receive(ctx.get(), req);
            if (n <= 0) continue;
            // The monitor hears the whole poll before the slave answers, as
            // the time the poll spends on the wire would make sure of; the
            // response starting on the other tap then ends the poll.
            Heard::Get().WaitFor(masterTap.Handle(), n, 1s);
            modbus_reply(ctx.get(), req, n, map.get());
        }
    });
    slaveOpen.wait();

    ModbusContext master(modbus_new_rtu(relay.Path("master").c_str(), 19200, 'N', 8, 1));
    modbus_set_slave(master.get(), 1);
    modbus_set_response_timeout(master.get(), 2, 0);
    EXPECT_EQ(modbus_connect(master.get()), 0);
    const int quantities[] = {10, 1, 125};
    for (int q : quantities) {
        Heard::Get().Clear();
        uint16_t got[125] = {};
        const int read = modbus_read_registers(master.get(), 100, q, got);
        EXPECT_EQ(read, q) << modbus_strerror(errno);
        if (read != q) break;
        EXPECT_EQ(got[0], 1100);
        // Once its tap has heard the whole response, the silence ends it.
        Heard::Get().WaitFor(slaveTap.Handle(), 5 + 2 * q, 2s);
        StillClock::Advance(1s);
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
    master.reset();
    slave.request_stop();
    slave.join();
    EXPECT_TRUE(masterTap.Close());
    EXPECT_TRUE(slaveTap.Close());
}

}  // namespace
