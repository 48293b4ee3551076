// Named values on their topics: what a refresh publishes, what expiry
// clears, and both against a real mosquitto broker beside the raw topics.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "e2e_support.h"
#include "engine_fixture.h"
#include "line_fixture.h"
#include "mqtt_client.h"
#include "named_topics.h"

namespace {

using namespace std::chrono_literals;
using mqtttest::Broker;
using mqtttest::Eventually;
using mqtttest::Retained;

constexpr uint8_t kHolding = 3;

std::shared_ptr<const profile::Profile> Boiler() {
    std::string error;
    auto p = profile::ParseProfile(R"(devices:
  - device: 1
    name: boiler
    points:
      - {name: flow, table: holding, address: 0, type: int16, scale: 0.1, unit: "°C"}
      - {name: energy, table: holding, address: 1, type: uint32, order: CDAB}
  - device: 2
    points:
      - {name: speed, table: holding, address: 0}
)",
                                   "line.yaml", error);
    EXPECT_TRUE(p) << error;
    return std::make_shared<const profile::Profile>(std::move(*p));
}

std::vector<std::string> Texts(std::vector<mqtt::Message>& messages) {
    std::vector<std::string> texts;
    for (const mqtt::Message& m : messages)
        texts.push_back(m.topic + " " + m.payload + (m.retain ? "" : " (not retained)"));
    messages.clear();
    return texts;
}

using mqtttest::Sorted;

TEST(NamedTopics, ChangesGoOutAndExpiryClearsWhatLostAFreshWord) {
    for (const bool everyTime : {false, true}) {
        SCOPED_TRACE(everyTime);
        mqtt::NamedTopics topics("plant/line1", everyTime, Boiler());
        std::vector<mqtt::Message> out;
        const uint16_t first[] = {234, 0x86A0};  // addresses 0..1
        const uint16_t second[] = {0x0001};      // address 2
        topics.Refreshed(1, kHolding, 1, first, 2, out);
        EXPECT_EQ(Texts(out), std::vector<std::string>{"plant/line1/boiler/flow 23.4"});
        topics.Refreshed(1, kHolding, 3, second, 1, out);
        EXPECT_EQ(Texts(out), std::vector<std::string>{"plant/line1/boiler/energy 100000"});
        // The same values again: only with every refresh.
        topics.Refreshed(1, kHolding, 1, first, 2, out);
        EXPECT_EQ(Texts(out).size(), everyTime ? 2u : 0u);
        // A device without a name is its address.
        topics.Refreshed(2, kHolding, 1, first, 1, out);
        EXPECT_EQ(Texts(out), std::vector<std::string>{"plant/line1/2/speed 234"});
        // The block of one word of energy expires: energy is cleared, flow stays.
        topics.Expired(1, kHolding, 3, 1, out);
        EXPECT_EQ(Texts(out), std::vector<std::string>{"plant/line1/boiler/energy "});
        topics.Expired(1, kHolding, 1, 2, out);
        EXPECT_EQ(Texts(out), std::vector<std::string>{"plant/line1/boiler/flow "});
        // Back again: published though the value is the one it had.
        topics.Refreshed(1, kHolding, 1, first, 2, out);
        EXPECT_EQ(Texts(out), std::vector<std::string>{"plant/line1/boiler/flow 23.4"});
        // After Republish, the next refresh publishes all it carries; Current all that are fresh.
        topics.Republish();
        topics.Refreshed(1, kHolding, 1, first, 2, out);
        EXPECT_EQ(Texts(out), std::vector<std::string>{"plant/line1/boiler/flow 23.4"});
        topics.Current(out);
        EXPECT_EQ(Texts(out), (std::vector<std::string>{"plant/line1/boiler/flow 23.4",
                                                        "plant/line1/2/speed 234"}));
    }
}

TEST(NamedTopics, ABrokerKeepsNamedValuesBesideTheRawOnesUntilTheyExpire) {
    Broker broker;
    mqtt::ClientSettings settings;
    settings.broker = {false, "127.0.0.1", broker.Port()};
    settings.base = "plant/line1";
    settings.firstBackoffMs = 10;
    settings.maxBackoffMs = 100;
    settings.profile = Boiler();
    testframes::EngineFixture line;
    mqtt::Publisher publisher(std::move(settings));
    std::string error;
    ASSERT_TRUE(publisher.Start(error)) << error;
    line.engine.SetPointObserver(publisher.Observer());
    ASSERT_TRUE(Eventually([&] { return publisher.Counts().connected; }));
    line.doc.m_staleSeconds = 5;
    line.ReadRegisters(1, 0, {234, 0x86A0, 0x0001});  // holding 1..3
    ASSERT_TRUE(Eventually([&] { return publisher.Counts().published >= 5; }));
    EXPECT_EQ(Sorted(Retained(broker.Port(), "plant/line1/1/#", 3)),
              (std::vector<std::string>{"1 plant/line1/1/holding/1 234",
                                        "1 plant/line1/1/holding/2 34464",
                                        "1 plant/line1/1/holding/3 1"}));
    EXPECT_EQ(Sorted(Retained(broker.Port(), "plant/line1/boiler/#", 2)),
              (std::vector<std::string>{"1 plant/line1/boiler/energy 100000",
                                        "1 plant/line1/boiler/flow 23.4"}));
    // Stale: every raw and named topic of the block is cleared.
    line.now += 10;
    line.engine.OnStaleTimer();
    ASSERT_TRUE(Eventually([&] { return publisher.Counts().published >= 10; }));
    EXPECT_EQ(Retained(broker.Port(), "plant/line1/boiler/#", 1, 1), std::vector<std::string>{});
    EXPECT_EQ(Retained(broker.Port(), "plant/line1/1/#", 1, 1), std::vector<std::string>{});
    publisher.Stop();
}

// The headless monitor with --profile and --mqtt on a replayed line: the
// named values of the profile on the broker, retained, beside the raw ones.
TEST(NamedTopics, TheHeadlessMonitorPublishesTheProfilesNamedValues) {
    tsupport::ScopedTempDir tmp("tavrel-mqtt-named");
    const e2e::MonitorSetup monitor = e2e::PrepareMonitor(tmp.Path(), 19200, MODE_RTU);
    const auto recording = tmp.Path() / "line.pcapng";
    capfix::WriteConversation(recording);
    // Device 1 answers 100, 200 from address 0; device 9's coils are 0x55, 0xAA.
    const auto profileFile = tmp.Path() / "line.yaml";
    std::ofstream(profileFile) << "devices:\n  - device: 1\n    name: boiler\n    points:\n"
                                  "      - {name: flow, table: holding, address: 0, scale: 0.1}\n"
                                  "  - device: 9\n    points:\n"
                                  "      - {name: pump, table: coil, address: 0}\n";
    Broker broker;
    const auto err = tmp.Path() / "err";
    e2e::Child child({monitor.exe.string(), "--headless", "--replay", recording.string(), "--serve",
                      "--speed", "max", "--profile", profileFile.string(), "--mqtt",
                      "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--mqtt-backoff", "10",
                      monitor.config.string()},
                     {"KESTRIX_PORT_DIR=" + (tmp.Path() / "none").string()},
                     (tmp.Path() / "out").string(), err.string());
    std::vector<std::string> named;
    EXPECT_TRUE(Eventually(
        [&] {
            // Availability shares the level: six topics for the five devices
            // that answered, boiler's by its name too.
            named = Sorted(Retained(broker.Port(), "tavrel/monitor/+/+", 8, 2));
            std::erase_if(named, [](const std::string& line) {
                return line.find("/availability ") != std::string::npos;
            });
            return named.size() == 2;
        },
        20s))
        << e2e::ReadFile(err);
    // Two levels under the line are the named values only: raw ones have three.
    EXPECT_EQ(named, (std::vector<std::string>{"1 tavrel/monitor/9/pump 1",
                                               "1 tavrel/monitor/boiler/flow 10"}));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(20s), 0) << e2e::ReadFile(err);
}

}  // namespace
