// MQTT publishing at the rate a 38400-baud RTU line can carry and at ten
// times that: the monitor's publisher against a plain libmosquitto publisher
// (its own network thread, no bound) as the reference, in the same run, to a
// mosquitto broker of its own on a loopback port. Then a line whose values
// seldom change with frames on, to a broker that stalls for the middle half of
// the run: what a small queue drops of values and of frames, as a subscriber
// sees it. Run by hand:
//   bench_mqtt [seconds per run, default 3] [values changed a read in the
//              stalled run, default 10] [its queue bound, default 180]
#include <fcntl.h>
#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_broker.h"
#include "mqtt_client.h"
#include "point_block.h"
#include "support/net.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// RTU at 38400 baud, 11 bits a character: 3490.9 characters a second. The
// most points a second come from the largest reads with 3.5 characters of
// silence after each frame: a poll is 8 characters, the answer 5 + data.
constexpr double kCharsPerSecond = 38400.0 / 11.0;
double PointsPerSecond(int points, int dataBytes) {
    const double transaction = 8 + 3.5 + 5 + dataBytes + 3.5;
    return kCharsPerSecond / transaction * points;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using benchbroker::Broker;

struct Result {
    uint64_t offered = 0, published = 0, dropped = 0;
    double wallSeconds = 0;           // until the last message was acknowledged (or gave up)
    double cpuUsPerMessage = 0;       // the whole process: producer and network thread
    double producerUsPerMessage = 0;  // on the thread that feeds it (the engine's, for ours)
};

// Calls feed(refresh number) at refreshesPerSecond for seconds.
template <typename Feed>
double Paced(double refreshesPerSecond, double seconds, Feed feed) {
    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / refreshesPerSecond);
    double producer = 0;
    for (uint64_t n = 0;; ++n) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * n);
        if (due - start > std::chrono::duration<double>(seconds)) break;
        std::this_thread::sleep_until(due);
        const auto before = Clock::now();
        feed(n);
        producer += std::chrono::duration<double>(Clock::now() - before).count();
    }
    return producer;
}

Result Ours(uint16_t port, uint8_t type, int points, double refreshesPerSecond, double seconds) {
    mqtt::ClientSettings s;
    s.broker = {false, "127.0.0.1", port};
    s.base = "bench/line";
    s.everyTime = true;
    mqtt::Publisher publisher(s);
    std::string error;
    publisher.Start(error);
    while (!publisher.Counts().connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PointBlock block(1, type, 1, points);
    block.AllocateValues();
    Result r;
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    const double producer = Paced(refreshesPerSecond, seconds, [&](uint64_t n) {
        for (int32_t i = 0; i < points; ++i)
            block.StoreValue(i, static_cast<uint16_t>(type < 3 ? (n + i) & 1 : n + i));
        publisher.Refreshed(block);
        r.offered += static_cast<uint64_t>(points);
    });
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const mqtt::PublisherCounts c = publisher.Counts();
        if (c.published + c.dropped >= r.offered || Clock::now() > giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const mqtt::PublisherCounts c = publisher.Counts();
    r.published = c.published;
    r.dropped = c.dropped;
    r.cpuUsPerMessage =
        (CpuSeconds() - cpu0) * 1e6 / static_cast<double>(std::max<uint64_t>(r.published, 1));
    r.producerUsPerMessage = producer * 1e6 / static_cast<double>(r.offered);
    publisher.Stop();
    return r;
}

// The reference: libmosquitto's own thread, each point published as it comes.
Result Plain(uint16_t port, uint8_t type, int points, double refreshesPerSecond, double seconds) {
    static std::atomic<uint64_t> acked;
    acked = 0;
    mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_publish_callback_set(client, [](mosquitto*, void*, int) { ++acked; });
    mosquitto_connect(client, "127.0.0.1", port, 30);
    mosquitto_loop_start(client);
    const char* types[] = {"", "coil", "discrete", "holding", "input"};
    Result r;
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    const double producer = Paced(refreshesPerSecond, seconds, [&](uint64_t n) {
        for (int32_t i = 0; i < points; ++i) {
            const std::string topic =
                std::string("bench/plain/1/") + types[type] + "/" + std::to_string(i + 1);
            const std::string payload =
                std::to_string(static_cast<uint16_t>(type < 3 ? (n + i) & 1 : n + i));
            mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, true);
        }
        r.offered += static_cast<uint64_t>(points);
    });
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (acked < r.offered && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.published = acked;
    r.cpuUsPerMessage =
        (CpuSeconds() - cpu0) * 1e6 / static_cast<double>(std::max<uint64_t>(r.published, 1));
    r.producerUsPerMessage = producer * 1e6 / static_cast<double>(r.offered);
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return r;
}

// What a subscriber to the line's topics received, values and frames apart.
struct Received {
    std::atomic<uint64_t> values{0}, frames{0};
};

struct StallResult {
    uint64_t values = 0, frames = 0;  // offered
    uint64_t valuesReceived = 0, framesReceived = 0;
    uint64_t droppedValues = 0, droppedFrames = 0;  // as the publisher counted them
};

// 125 registers a read at the line's maximum, changed of them per read, every
// frame published too; the broker frozen from a quarter to three quarters of
// the run, the queue bound small so that the stall overflows it.
StallResult Stalled(const Broker& broker, int changed, size_t bound, double seconds) {
    constexpr int kPoints = 125;
    const std::string frame(400, 'f');  // about the size of a decoded request or answer
    Received received;
    mosquitto* sub = mosquitto_new(nullptr, true, &received);
    mosquitto_message_callback_set(sub, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* r = static_cast<Received*>(self);
        const std::string topic = m->topic;
        // Only what was sent while subscribed, and not the status.
        if (m->retain || topic.find("/status") != std::string::npos) return;
        ++(topic.find("/frames") != std::string::npos ? r->frames : r->values);
    });
    mosquitto_connect(sub, "127.0.0.1", broker.Port(), 30);
    mosquitto_subscribe(sub, nullptr, "stall/line/#", 1);
    mosquitto_loop_start(sub);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a bench: let it subscribe

    mqtt::ClientSettings s;
    s.broker = {false, "127.0.0.1", broker.Port()};
    s.base = "stall/line";
    s.frames = true;
    s.queueBound = bound;
    mqtt::Publisher publisher(s);
    std::string error;
    publisher.Start(error);
    while (!publisher.Counts().connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PointBlock block(1, 3, 1, kPoints);
    block.AllocateValues();
    StallResult r;
    const double reads = PointsPerSecond(kPoints, 2 * kPoints) / kPoints;
    const uint64_t total = static_cast<uint64_t>(reads * seconds);
    bool frozen = false, thawed = false;
    Paced(reads, seconds, [&](uint64_t n) {
        if (!frozen && n >= total / 4) {
            broker.Freeze(true);
            frozen = true;
        }
        if (frozen && !thawed && n >= 3 * total / 4) {
            broker.Freeze(false);
            thawed = true;
        }
        publisher.Frame(frame);  // the poll
        for (int32_t i = 0; i < changed; ++i)
            block.StoreValue((static_cast<int32_t>(n) * changed + i) % kPoints,
                             static_cast<uint16_t>(n + 1));
        publisher.Refreshed(block);
        publisher.Frame(frame);  // the answer
        r.frames += 2;
    });
    if (!thawed) broker.Freeze(false);
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < giveUp) {
        const mqtt::PublisherCounts c = publisher.Counts();
        if (c.queued == 0 && received.values + received.frames >= c.published) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last deliveries
    const mqtt::PublisherCounts c = publisher.Counts();
    publisher.Stop();
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    r.values = c.published + c.dropped - r.frames;
    r.valuesReceived = received.values;
    r.framesReceived = received.frames;
    r.droppedValues = c.droppedValues;
    r.droppedFrames = c.droppedFrames;
    return r;
}

void Print(const char* who, const Result& r, double seconds) {
    std::printf(
        "  %-22s offered %8.0f/s  published %9llu (%8.0f/s)  dropped %8llu  "
        "done after %5.2f s  CPU %5.2f us/msg  feeder %5.2f us/msg\n",
        who, static_cast<double>(r.offered) / seconds, static_cast<unsigned long long>(r.published),
        static_cast<double>(r.published) / r.wallSeconds,
        static_cast<unsigned long long>(r.dropped), r.wallSeconds, r.cpuUsPerMessage,
        r.producerUsPerMessage);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    mosquitto_lib_init();
    Broker broker("tavrel-bench-mqtt");
    struct Load {
        const char* name;
        uint8_t type;
        int points, dataBytes;
        double times;
    };
    const Load loads[] = {
        {"125 registers a read, line maximum", 3, 125, 250, 1},
        {"2000 coils a read, line maximum", 1, 2000, 250, 1},
        {"2000 coils a read, 10x the line", 1, 2000, 250, 10},
    };
    for (const Load& l : loads) {
        const double points = PointsPerSecond(l.points, l.dataBytes) * l.times;
        const double refreshes = points / l.points;
        std::printf("%s: %.0f values/s (%.1f reads/s), every value published, %.0f s\n", l.name,
                    points, refreshes, seconds);
        Print("tavrel publisher", Ours(broker.Port(), l.type, l.points, refreshes, seconds),
              seconds);
        Print("plain libmosquitto", Plain(broker.Port(), l.type, l.points, refreshes, seconds),
              seconds);
    }
    const int changed = argc > 2 ? std::atoi(argv[2]) : 10;
    const size_t bound = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 180;
    std::printf(
        "125 registers a read, line maximum, %d changed a read, frames on, queue %zu, "
        "broker stalled for the middle half of %.0f s\n",
        changed, bound, seconds);
    const StallResult r = Stalled(broker, changed, bound, seconds);
    std::printf(
        "  tavrel publisher       values offered %6llu received %6llu lost %6llu  "
        "frames offered %6llu received %6llu lost %6llu  (counted dropped: values %llu, frames "
        "%llu)\n",
        static_cast<unsigned long long>(r.values),
        static_cast<unsigned long long>(r.valuesReceived),
        static_cast<unsigned long long>(r.values - std::min(r.values, r.valuesReceived)),
        static_cast<unsigned long long>(r.frames),
        static_cast<unsigned long long>(r.framesReceived),
        static_cast<unsigned long long>(r.frames - std::min(r.frames, r.framesReceived)),
        static_cast<unsigned long long>(r.droppedValues),
        static_cast<unsigned long long>(r.droppedFrames));
    mosquitto_lib_cleanup();
    return 0;
}
