// bench_profile [ROUNDS] [REFRESHES]
//   1. The cost per response frame of --decode and --json output without a
//      profile and with one of 1,000 named points (ten devices of 80 scaled
//      int16 and 20 float32 CDAB values over 120 registers): the named values
//      a refresh carries, their lines or JSON, beside the decoding every
//      frame gets already.
//   2. MQTT messages a second to a mosquitto broker of its own, every refresh
//      published: a block of 120 registers raw, then the same with the
//      profile's 100 named values of its device on their topics as well.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_broker.h"
#include "frame_decode.h"
#include "frames.h"
#include "mqtt_client.h"
#include "named_values.h"
#include "point_block.h"
#include "support/net.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace testframes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDevices = 10;
constexpr int kRegisters = 120;

std::shared_ptr<const profile::Profile> Thousand() {
    std::vector<profile::NamedDevice> devices;
    for (int d = 1; d <= kDevices; ++d) {
        profile::NamedDevice device{static_cast<uint8_t>(d), "dev" + std::to_string(d), {}};
        for (int i = 0; i < 80; ++i) {
            profile::NamedPoint p;
            p.name = "t" + std::to_string(i);
            p.address = static_cast<uint16_t>(i);
            p.type = profile::ValueType::Int16;
            p.scale = 0.1;
            p.unit = "°C";
            device.points.push_back(p);
        }
        for (int i = 0; i < 20; ++i) {
            profile::NamedPoint p;
            p.name = "f" + std::to_string(i);
            p.address = static_cast<uint16_t>(80 + 2 * i);
            p.type = profile::ValueType::Float32;
            p.order = profile::WordOrder::CDAB;
            p.unit = "kW";
            device.points.push_back(p);
        }
        devices.push_back(std::move(device));
    }
    return std::make_shared<const profile::Profile>(std::move(devices));
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void DecodeCost(long rounds) {
    const auto thousand = Thousand();
    std::printf("profile: %zu named points on %d devices\n", thousand->PointCount(), kDevices);
    struct Response {
        Bytes bytes;
        std::vector<uint16_t> values;
        PendingPoll poll;
        std::unique_ptr<MonitorMessage> message;
    };
    std::vector<Response> responses;
    for (int d = 1; d <= kDevices; ++d) {
        std::vector<uint16_t> values(kRegisters);
        for (int i = 0; i < kRegisters; ++i) values[i] = static_cast<uint16_t>(d * 1000 + i * 37);
        responses.push_back({Encode(MODE_RTU, RegisterResponse(static_cast<uint8_t>(d), 3, values)),
                             values,
                             PendingPoll{true, static_cast<uint8_t>(d), 3, 0, kRegisters, 0},
                             std::make_unique<MonitorMessage>()});
        Response& r = responses.back();
        r.message->Attach(0, Frame(r.bytes, 10), TimeBase{1'700'000'000, 0, 0});
    }
    for (const bool json : {false, true}) {
        for (const bool named : {false, true}) {
            profile::NamedValues values(thousand);
            std::vector<profile::NamedValue> carried;
            size_t sink = 0;
            const auto start = Clock::now();
            for (long r = 0; r < rounds; ++r) {
                for (Response& response : responses) {
                    response.values[0] = static_cast<uint16_t>(r);  // a changing value
                    const DecodedFrame frame =
                        DecodeFrame(response.bytes.data(), response.bytes.size(), MODE_RTU,
                                    FrameSide::Slave, &response.poll, 10);
                    std::string out =
                        json ? FrameJson(frame, *response.message) : DecodedText(frame);
                    if (named) {
                        values.Refreshed(response.poll.device, 3, 1, response.values.data(),
                                         kRegisters, carried);
                        if (json) {
                            out += profile::NamedJson(carried);
                        } else {
                            for (const profile::NamedValue& v : carried)
                                out += "    " + profile::NamedLine(v) + "\n";
                        }
                        carried.clear();
                    }
                    sink += out.size();
                }
            }
            const double ns =
                std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                static_cast<double>(rounds * kDevices);
            std::printf("%s, %s: %.0f ns a response frame (%zu bytes of output)\n",
                        json ? "json" : "decode", named ? "1,000 named points" : "no profile", ns,
                        sink / static_cast<size_t>(rounds * kDevices));
        }
    }
}

using benchbroker::Broker;

void MqttRate(int refreshes) {
    Broker broker("tavrel-bench-profile");
    for (const bool named : {false, true}) {
        mqtt::ClientSettings s;
        s.broker = {false, "127.0.0.1", broker.Port()};
        s.base = "bench/line";
        s.everyTime = true;
        s.queueBound = mqtt::kQueueBoundMax;
        if (named) s.profile = Thousand();
        mqtt::Publisher publisher(s);
        std::string error;
        publisher.Start(error);
        while (!publisher.Counts().connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        PointBlock block(1, 3, 1, kRegisters);
        block.AllocateValues();
        const uint64_t perRefresh = kRegisters + (named ? 100 : 0);
        const double cpu0 = CpuSeconds();
        const auto start = Clock::now();
        double producer = 0;
        for (int n = 0; n < refreshes; ++n) {
            for (int32_t i = 0; i < kRegisters; ++i)
                block.StoreValue(i, static_cast<uint16_t>(n + i));
            const auto before = Clock::now();
            publisher.Refreshed(block);
            producer += std::chrono::duration<double>(Clock::now() - before).count();
        }
        const uint64_t offered = perRefresh * static_cast<uint64_t>(refreshes);
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (publisher.Counts().published + publisher.Counts().dropped < offered &&
               Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const mqtt::PublisherCounts c = publisher.Counts();
        std::printf(
            "mqtt, %s: %llu of %llu messages in %.2f s: %.0f messages/s, %.1f us CPU a message, "
            "%.2f us a message on the engine's thread, %llu dropped\n",
            named ? "raw + 100 named a refresh" : "raw only",
            static_cast<unsigned long long>(c.published), static_cast<unsigned long long>(offered),
            wall, static_cast<double>(c.published) / wall,
            (CpuSeconds() - cpu0) * 1e6 / static_cast<double>(std::max<uint64_t>(c.published, 1)),
            producer * 1e6 / static_cast<double>(offered),
            static_cast<unsigned long long>(c.dropped));
        publisher.Stop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
    const int refreshes = argc > 2 ? std::atoi(argv[2]) : 2000;
    DecodeCost(rounds);
    MqttRate(refreshes);
    return 0;
}
