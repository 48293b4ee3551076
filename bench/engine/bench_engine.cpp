// bench_engine [TRANSACTIONS]
//   1. frames per second from notification to ApplyResponse, 250 blocks held;
//   2. delay from a response's last byte on the slave tap to its value being
//      served over Modbus/TCP, RTU and ASCII at 9600 and 38400 baud (pseudo-terminal taps,
//      the monitor's loop on its own thread, a libmodbus client polling).
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <modbus.h>

#include "event_queue.h"
#include "frames.h"
#include "monitor_engine.h"
#include "support/net.h"
#include "support/pty_ports.h"

using namespace testframes;
using Clock = std::chrono::steady_clock;

namespace {

using tsupport::FreePort;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Throughput(long transactions) {
    AppState app;
    CTavrelDoc doc(app, "/nonexistent/bench.cfg");
    EventQueue queue;
    MonitorEngine engine(doc, app, &queue);
    std::vector<Bytes> polls, answers;
    for (uint16_t b = 0; b < MAX_DATA_BLOCKS; ++b) {
        std::vector<uint16_t> values(10);
        for (uint16_t i = 0; i < 10; ++i) values[i] = static_cast<uint16_t>(b * 10 + i);
        polls.push_back(Rtu(ReadPoll(1, 3, static_cast<uint16_t>(b * 10), 10)));
        answers.push_back(Rtu(RegisterResponse(1, 3, values)));
    }
    uint32_t tick = 1;
    auto run = [&](long count, bool lastOnly) {
        for (long k = 0; k < count; ++k) {
            const size_t b =
                lastOnly ? MAX_DATA_BLOCKS - 1 : static_cast<size_t>(k % MAX_DATA_BLOCKS);
            engine.HandleMessage(WM_MASTER_FRAME, 0, Frame(polls[b], tick));
            engine.HandleMessage(WM_SLAVE_FRAME, 0, Frame(answers[b], tick + 5));
            tick += 10;
        }
    };
    run(MAX_DATA_BLOCKS, false);
    std::printf("database: %zu blocks\n", engine.m_pointDatabase.size());
    for (bool lastOnly : {false, true}) {
        for (bool shown : {false, true}) {
            // A sink that formats every line, as the headless monitor does before printing.
            size_t chars = 0;
            engine.SetMessageSink(
                shown ? MonitorEngine::MessageSink([&chars](std::unique_ptr<MonitorMessage> m) {
                    chars += m->FormatLine().size();
                })
                      : MonitorEngine::MessageSink());
            const auto start = Clock::now();
            run(transactions, lastOnly);
            const double s = Seconds(Clock::now() - start);
            std::printf("%-28s %-14s %10.0f frames/s  %6.2f us per transaction\n",
                        lastOnly ? "always the 250th block" : "round the 250 blocks",
                        shown ? "lines formatted" : "no sink",
                        2.0 * static_cast<double>(transactions) / s,
                        1e6 * s / static_cast<double>(transactions));
            (void)chars;
        }
    }
}

void Latency(uint32_t baud, int mode, int samples) {
    tsupport::PtyPortPair ports("bench-engine");
    const uint16_t port = FreePort();
    std::atomic<bool> ready{false}, stop{false}, failed{false};
    std::thread loop([&] {
        AppState app = AppState::Start();
        CTavrelDoc doc(app, "/nonexistent/bench.cfg");
        doc.m_serial = SerialSettings{baud, 8, 0, 0, 0, 0, 0};
        doc.m_tcpPort = port;
        doc.m_mode = mode;
        EventQueue queue;
        MonitorEngine engine(doc, app, &queue);
        const auto result = engine.Connect();
        failed = !result.serialOpened || result.serverFailed;
        ready = true;
        PostedMessage m;
        while (!stop) {
            if (queue.WaitPop(m, std::chrono::milliseconds(20)))
                engine.HandleMessage(m.message, m.wParam, std::move(m.frame));
        }
        engine.Shutdown();
    });
    while (!ready) std::this_thread::yield();
    if (failed) {
        std::printf("%u baud: could not connect\n", baud);
        stop = true;
        loop.join();
        return;
    }
    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    for (int i = 0; i < 200 && modbus_connect(client) != 0; ++i) usleep(10'000);
    modbus_set_slave(client, 1);

    std::vector<double> delays;
    const Bytes poll = Encode(mode, ReadPoll(1, 3, 0, 10));
    for (int k = 1; k <= samples; ++k) {
        const uint16_t value = static_cast<uint16_t>(k);
        const Bytes answer = Encode(mode, RegisterResponse(1, 3, std::vector<uint16_t>(10, value)));
        (void)ports.Send(1, poll);
        usleep(30'000);  // the line's turnaround; the poll is delivered meanwhile
        (void)ports.Send(2, answer);
        const auto sent = Clock::now();
        uint16_t regs[10] = {};
        const auto limit = sent + std::chrono::seconds(2);
        while (Clock::now() < limit) {
            if (modbus_read_registers(client, 0, 10, regs) == 10 && regs[9] == value) break;
        }
        if (regs[9] == value) delays.push_back(1e3 * Seconds(Clock::now() - sent));
    }
    modbus_close(client);
    modbus_free(client);
    stop = true;
    loop.join();

    std::sort(delays.begin(), delays.end());
    if (delays.empty()) {
        std::printf("%u baud: no value was served\n", baud);
        return;
    }
    auto at = [&](double q) {
        return delays[static_cast<size_t>(q * static_cast<double>(delays.size() - 1))];
    };
    std::printf(
        "%-5s %5u baud: last byte -> served over TCP: min %.2f ms, median %.2f ms, p95 %.2f ms, "
        "max %.2f ms (%zu of %d)\n",
        mode == MODE_RTU ? "RTU" : "ASCII", baud, delays.front(), at(0.5), at(0.95), delays.back(),
        delays.size(), samples);
}

}  // namespace

int main(int argc, char** argv) {
    const long transactions = argc > 1 ? std::atol(argv[1]) : 200000;
    Throughput(transactions);
    for (int mode : {MODE_RTU, MODE_ASCII})
        for (uint32_t baud : {9600u, 38400u}) Latency(baud, mode, 50);
    return 0;
}
