// Sixteen Modbus/TCP clients read at full speed while the engine creates,
// refreshes and expires point blocks every few milliseconds. Every register
// a client gets must be one the engine wrote for that device, type and
// address; the alternative is exception 2. TAVREL_SOAK_SECONDS sets the
// length (10 s by default).
#include <modbus.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "event_queue.h"
#include "fault_support.h"
#include "frames.h"
#include "monitor_engine.h"

namespace {

using testframes::Frame;
using testframes::ReadPoll;
using testframes::RegisterResponse;
using testframes::Rtu;

constexpr int kDevices = 8;
constexpr int kClients = 16;
constexpr uint16_t kSpan = 20;  // polls cover addresses 0..9 or 0..19

uint8_t FunctionOf(int device) { return device % 2 == 0 ? 3 : 4; }

// The value the engine learns for (device, address) in a given generation:
// the low byte tells the device and address, bit 15 the point type, the
// rest the generation, so any register read can be checked on its own. The
// low byte is never 0 for these devices and addresses: a 0 would be a word
// of a new block served before the response's values were written into it.
uint16_t Encode(int device, int address, uint32_t generation) {
    const unsigned signature =
        (static_cast<unsigned>(address) + 37u * static_cast<unsigned>(device)) & 0xFFu;
    const unsigned kind = FunctionOf(device) == 4 ? 0x8000u : 0u;
    return static_cast<uint16_t>(kind | (generation & 0x7Fu) << 8 | signature);
}

bool Plausible(int device, int address, uint16_t word) {
    return (word & 0x80FFu) == (Encode(device, address, 0) & 0x80FFu);
}

int SoakSeconds() {
    const char* env = std::getenv("TAVREL_SOAK_SECONDS");
    const int s = env != nullptr ? std::atoi(env) : 0;
    return s > 0 ? s : 10;
}

struct Tally {
    std::atomic<long> answers{0};
    std::atomic<long> exceptions{0};
    std::mutex lock;
    std::vector<std::string> failures;
    void Fail(std::string what) {
        std::lock_guard guard(lock);
        if (failures.size() < 10) failures.push_back(std::move(what));
    }
};

void Reader(uint16_t port, unsigned seed, const std::atomic<bool>& stop, Tally& tally) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 5, 0);
    bool connected = false;
    for (int i = 0; i < 300 && !connected; ++i) {
        connected = modbus_connect(ctx) == 0;
        if (!connected) usleep(10'000);  // the server binds on its own thread
    }
    if (!connected) {
        tally.Fail("could not connect");
        modbus_free(ctx);
        return;
    }
    std::mt19937 random(seed);
    while (!stop) {
        const int device = 1 + static_cast<int>(random() % kDevices);
        const int address = static_cast<int>(random() % 16);
        const int count = 1 + static_cast<int>(random() % 5);
        uint16_t words[5];
        modbus_set_slave(ctx, device);
        const int rc = FunctionOf(device) == 3
                           ? modbus_read_registers(ctx, address, count, words)
                           : modbus_read_input_registers(ctx, address, count, words);
        if (rc == count) {
            for (int j = 0; j < count; ++j) {
                if (!Plausible(device, address + j, words[j])) {
                    tally.Fail("device " + std::to_string(device) + " address " +
                               std::to_string(address + j) + ": " + std::to_string(words[j]));
                }
            }
            ++tally.answers;
        } else if (rc < 0 && errno == EMBXILADD) {
            ++tally.exceptions;
        } else {
            tally.Fail(std::string("read failed: ") + modbus_strerror(errno));
            break;
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

void DropPost(KxWindow*, uint32_t, uintptr_t, intptr_t) {}

TEST(Soak, ReadersSeeOnlyWrittenValuesWhileBlocksChurn) {
    AppState app;
    CTavrelDoc doc(app, "/nonexistent/tavrel-soak.cfg");
    doc.m_staleSeconds = 2;
    int64_t now = 1'700'000'000;
    KxWindow window{DropPost};
    MonitorEngine engine(doc, app, &window, [&now] { return now; });
    engine.SetMessageSink([](std::unique_ptr<MonitorMessage>) {});

    const uint16_t port = faults::FreePort();
    ASSERT_EQ(OpenTCPConnection(&window, 0, port), MBAP_SERVER_HANDLE);

    Tally tally;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i)
        readers.emplace_back(Reader, port, 1000u + static_cast<unsigned>(i), std::cref(stop),
                             std::ref(tally));

    // Devices 1..4 are refreshed all the time; 5..8 only every few stale
    // periods, so their blocks keep expiring and coming back under new handles.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
    uint32_t generation = 0;
    uint32_t refreshes[kDevices + 1] = {};
    uint32_t tick = 0;
    size_t largestDatabase = 0;
    for (long step = 0; std::chrono::steady_clock::now() < end; ++step) {
        const int device = step % 2 == 0
                               ? 1 + static_cast<int>(step / 2 % 4)
                               : (step % 41 == 1 ? 5 + static_cast<int>(step / 41 % 4) : 0);
        if (device != 0) {
            ++generation;
            const uint16_t quantity = ++refreshes[device] % 2 == 0 ? kSpan : kSpan / 2;
            std::vector<uint16_t> values;
            for (int a = 0; a < quantity; ++a) values.push_back(Encode(device, a, generation));
            const uint8_t function = FunctionOf(device);
            engine.HandleMessage(
                WM_MASTER_FRAME, 0,
                Frame(Rtu(ReadPoll(static_cast<uint8_t>(device), function, 0, quantity)),
                      tick += 5));
            engine.HandleMessage(
                WM_SLAVE_FRAME, 0,
                Frame(Rtu(RegisterResponse(static_cast<uint8_t>(device), function, values)),
                      tick += 20));
        }
        if (step % 10 == 0) {
            ++now;  // a second of calendar time every ten steps
            engine.OnStaleTimer();
        }
        if (step % 100 == 0) engine.Snapshot();  // the Data command, now and then
        largestDatabase = std::max(largestDatabase, engine.m_pointDatabase.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pace: a block every few ms
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    CloseConnection(MBAP_SERVER_HANDLE);

    std::printf("soak %d s: %ld answers, %ld exceptions, %u generations, at most %zu blocks\n",
                SoakSeconds(), tally.answers.load(), tally.exceptions.load(), generation,
                largestDatabase);
    for (const std::string& f : tally.failures) ADD_FAILURE() << f;
    EXPECT_GT(tally.answers.load(), 0);
    EXPECT_GT(tally.exceptions.load(), 0) << "no block was ever seen expired";
    EXPECT_LE(largestDatabase, 2u * kDevices);
}

}  // namespace
