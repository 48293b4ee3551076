// One engine over a document and an application state with an injected
// calendar clock; frames go in through HandleMessage as the library posts them.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <modbus.h>

#include "event_queue.h"
#include "frames.h"
#include "monitor_engine.h"
#include "support/net.h"

namespace testframes {

using tsupport::FreePort;

class EngineFixture {
public:
    explicit EngineFixture(int mode = MODE_RTU)
        : doc(app, "/nonexistent/tavrel-test.cfg"),
          engine(doc, app, &queue, [this] { return ++clockReads, now; }) {
        doc.m_mode = mode;
        app.m_timeBase.m_startTime = 1'700'000'000;
        app.m_timeBase.m_startTick = 0;
        engine.SetMessageSink(
            [this](std::unique_ptr<MonitorMessage> m) { shown.push_back(std::move(m)); });
    }

    int Mode() const { return doc.m_mode; }
    void Master(const Bytes& body, uint32_t tick) {
        engine.HandleMessage(WM_MASTER_FRAME, 0, Frame(Encode(Mode(), body), tick));
    }
    void Slave(const Bytes& body, uint32_t tick) {
        engine.HandleMessage(WM_SLAVE_FRAME, 0, Frame(Encode(Mode(), body), tick));
    }
    // Raw bytes, no check appended: for corrupted frames.
    void MasterRaw(const Bytes& bytes, uint32_t tick) {
        engine.HandleMessage(WM_MASTER_FRAME, 0, Frame(bytes, tick));
    }
    void SlaveRaw(const Bytes& bytes, uint32_t tick) {
        engine.HandleMessage(WM_SLAVE_FRAME, 0, Frame(bytes, tick));
    }
    // One read transaction of holding registers.
    void ReadRegisters(uint8_t device, uint16_t address, const std::vector<uint16_t>& values,
                       uint32_t tick = 1000) {
        Master(ReadPoll(device, 3, address, static_cast<uint16_t>(values.size())), tick);
        Slave(RegisterResponse(device, 3, values), tick + 20);
    }
    const MessageStatistics& Stats() const { return app.m_stats; }
    PointBlock* Find(uint8_t device, uint8_t type, uint16_t first, int32_t count) {
        for (const std::unique_ptr<PointBlock>& b : engine.m_pointDatabase)
            if (b->m_device == device && b->m_pointType == type && b->m_firstPoint == first &&
                b->m_pointCount == count)
                return b.get();
        return nullptr;
    }
    std::vector<uint16_t> Values(const PointBlock* b) {
        std::vector<uint16_t> v;
        for (int32_t i = 0; i < b->m_pointCount; ++i) v.push_back(b->LoadValue(i));
        return v;
    }

    AppState app;
    CTavrelDoc doc;
    EventQueue queue;
    int64_t now = 1'700'000'000;
    int clockReads = 0;
    std::vector<std::unique_ptr<MonitorMessage>> shown;
    MonitorEngine engine;
};

// A libmodbus TCP client on the engine's server.
class TcpClient {
public:
    explicit TcpClient(uint16_t port) : m_ctx(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_response_timeout(m_ctx, 2, 0);
    }
    ~TcpClient() {
        modbus_close(m_ctx);
        modbus_free(m_ctx);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // The server binds on its own thread: retry the connect for a while.
    bool Connect() {
        for (int i = 0; i < 200; ++i) {
            if (modbus_connect(m_ctx) == 0) return true;
            usleep(10'000);
        }
        return false;
    }
    // Registers of a unit; an empty result and Errno() on failure.
    std::vector<uint16_t> Registers(int unit, int address, int count, bool input = false) {
        modbus_set_slave(m_ctx, unit);
        std::vector<uint16_t> v(static_cast<size_t>(count));
        const int rc = input ? modbus_read_input_registers(m_ctx, address, count, v.data())
                             : modbus_read_registers(m_ctx, address, count, v.data());
        m_errno = rc < 0 ? errno : 0;
        if (rc < 0) v.clear();
        return v;
    }
    std::vector<uint8_t> Bits(int unit, int address, int count, bool input = false) {
        modbus_set_slave(m_ctx, unit);
        std::vector<uint8_t> v(static_cast<size_t>(count));
        const int rc = input ? modbus_read_input_bits(m_ctx, address, count, v.data())
                             : modbus_read_bits(m_ctx, address, count, v.data());
        m_errno = rc < 0 ? errno : 0;
        if (rc < 0) v.clear();
        return v;
    }
    int Errno() const { return m_errno; }
    modbus_t* Context() { return m_ctx; }

private:
    modbus_t* m_ctx;
    int m_errno = 0;
};

// EMBXILADD: Modbus exception 2, illegal data address.
constexpr int kIllegalAddress = EMBXILADD;

}  // namespace testframes
