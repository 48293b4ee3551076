// What an operator reads on the broker: device availability, the retained
// state after a restart or a stall, expiring values, the fallback to MQTT
// 3.1.1, and what the publisher says when a connect fails.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "engine_fixture.h"
#include "mqtt_client.h"

namespace {

using namespace std::chrono_literals;
using mqtttest::Broker;
using mqtttest::Eventually;
using mqtttest::Retained;
using mqtttest::Sorted;

// Reconnects within 10 ms: the tests restart and refuse brokers.
mqtt::ClientSettings Settings(uint16_t port, size_t bound = 1000) {
    return mqtttest::Settings(port, bound, 10);
}

// An engine whose points and device states go to a publisher.
struct Line : testframes::EngineFixture {
    explicit Line(mqtt::ClientSettings settings) : publisher(std::move(settings)) {
        std::string error;
        started = publisher.Start(error);
        engine.SetPointObserver(publisher.Observer());
        engine.SetAvailabilityObserver([this](const MonitorEngine::AvailabilityEvent& e) {
            publisher.AvailabilityChanged(e.change.device, e.change.state);
        });
    }
    bool Online() {
        return Eventually([&] { return publisher.Counts().connected; });
    }
    bool Offline() {
        return Eventually([&] { return !publisher.Counts().connected; });
    }
    // The retained messages a new subscriber gets, as "R TOPIC PAYLOAD".
    std::vector<std::string> WhatModbusTcpServes() {
        std::vector<std::string> lines;
        engine.ReadPoints([&](const std::vector<std::unique_ptr<PointBlock>>& blocks) {
            for (const std::unique_ptr<PointBlock>& b : blocks)
                for (int32_t i = 0; i < b->m_pointCount; ++i)
                    lines.push_back("1 plant/line1/" + std::to_string(b->m_device) + "/holding/" +
                                    std::to_string(b->FirstPointNumber() + i) + " " +
                                    std::to_string(b->LoadValue(i)));
        });
        return lines;
    }
    mqtt::Publisher publisher;
    bool started = false;
};

std::vector<std::string> Notices(mqtt::Publisher& publisher) { return publisher.TakeNotices(); }

TEST(MqttAvailability, EveryDevicesStateIsRetainedAgainAfterABrokerRestart) {
    Broker broker;  // without persistence: a restart loses every retained message
    mqtt::ClientSettings s = Settings(broker.Port());
    s.profile = std::make_shared<const profile::Profile>(
        std::vector<profile::NamedDevice>{{5, "boiler", {}}});
    Line line(s);
    ASSERT_TRUE(line.Online());
    line.ReadRegisters(5, 0, {42});
    // Device 6 never answers: offline at its third poll without an answer.
    for (const uint32_t t : {2000u, 3000u, 4000u, 5000u})
        line.Master(testframes::ReadPoll(6, 3, 0, 1), t);
    const std::vector<std::string> want = {
        "1 plant/line1/5/holding/1 42", "1 plant/line1/5/availability online",
        "1 plant/line1/boiler/availability online", "1 plant/line1/6/availability offline",
        "1 plant/line1/status online"};
    EXPECT_TRUE(Eventually([&] {
        return Sorted(Retained(broker.Port(), "plant/#", 5, 2)) == Sorted(want);
    })) << ::testing::PrintToString(Retained(broker.Port(), "plant/#", 5, 2));
    broker.Kill();
    ASSERT_TRUE(line.Offline());
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(line.Online());
    // Nothing changed on the line meanwhile, and the broker holds it all again.
    EXPECT_TRUE(Eventually([&] {
        return Sorted(Retained(broker.Port(), "plant/#", 5, 2)) == Sorted(want);
    })) << ::testing::PrintToString(Retained(broker.Port(), "plant/#", 5, 2));
    // A device that answers again is online again.
    line.ReadRegisters(6, 0, {1}, 6000);
    EXPECT_TRUE(Eventually([&] {
        return Retained(broker.Port(), "plant/line1/6/availability", 1) ==
               std::vector<std::string>{"1 plant/line1/6/availability online"};
    }));
}

TEST(MqttRetained, AfterAStallTheBrokerHoldsWhatModbusTcpServes) {
    Broker broker;
    Line line(Settings(broker.Port(), 20));
    ASSERT_TRUE(line.Online());
    line.ReadRegisters(2, 0, {7, 8});
    ASSERT_TRUE(Eventually([&] { return line.publisher.Counts().published >= 2; }));
    // The broker hangs while 125 registers change five times over: a window
    // goes out unacknowledged, and the bound drops most of the rest.
    broker.Freeze();
    std::vector<uint16_t> values(125);
    for (uint16_t round = 0; round < 5; ++round) {
        for (uint16_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<uint16_t>(round * 1000 + i);
        line.ReadRegisters(1, 0, values);
    }
    // Device 2's block goes stale meanwhile; the clear of its values is dropped too.
    line.now += 20;
    line.ReadRegisters(1, 0, values);
    line.engine.OnStaleTimer();
    for (uint16_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(9000 + i);
    line.ReadRegisters(1, 0, values);
    EXPECT_GT(line.publisher.Counts().droppedValues, 0u);
    broker.Thaw();
    std::vector<std::string> want = line.WhatModbusTcpServes();
    ASSERT_EQ(want.size(), 125u);
    want.insert(want.end(), {"1 plant/line1/1/availability online",
                             "1 plant/line1/2/availability online", "1 plant/line1/status online"});
    EXPECT_TRUE(Eventually([&] {
        return Sorted(Retained(broker.Port(), "plant/#", 128, 2)) == Sorted(want);
    })) << ::testing::PrintToString(Retained(broker.Port(), "plant/#", 128, 2));
    EXPECT_TRUE(Retained(broker.Port(), "plant/line1/2/holding/#", 1, 1).empty());
}

// "TOPIC PAYLOAD EXPIRY" of the retained messages under filter, over MQTT 5.
std::vector<std::string> RetainedWithExpiry(uint16_t port, const std::string& filter, int count) {
    e2e::Child sub(
        {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-V", "mqttv5",
         "-t", filter, "--retained-only", "-C", std::to_string(count), "-W", "5", "-F", "%t %p %E"},
        {}, "", "", true);
    std::string text;
    sub.ReadAll(&text, 10s);
    sub.Wait(10s);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return Sorted(lines);
}

TEST(MqttExpiry, ValuesExpireAtTheStaleTimeAndGoAgainWhileFresh) {
    Broker broker;
    mqtt::ClientSettings s = Settings(broker.Port());
    s.expirySeconds = 30;
    Line line(s);
    ASSERT_TRUE(line.Online());
    EXPECT_TRUE(line.publisher.Counts().mqtt5);
    line.ReadRegisters(3, 0, {5}, 1000);
    // The value expires; its device's state and the status do not.
    std::vector<std::string> got;
    ASSERT_TRUE(Eventually([&] {
        got = RetainedWithExpiry(broker.Port(), "plant/#", 3);
        return got.size() == 3;
    }));
    EXPECT_EQ(got[0], "plant/line1/3/availability online ");
    ASSERT_EQ(got[1].rfind("plant/line1/3/holding/1 5 ", 0), 0u) << got[1];
    const int left = std::stoi(got[1].substr(std::string("plant/line1/3/holding/1 5 ").size()));
    EXPECT_GT(left, 25);
    EXPECT_LE(left, 30);
    EXPECT_EQ(got[2], "plant/line1/status online ");
    line.publisher.Stop();

    // Within half the time the value goes again, unchanged on the line.
    s.expirySeconds = 1;
    Line quick(s);
    ASSERT_TRUE(quick.Online());
    quick.ReadRegisters(3, 0, {5}, 1000);
    ASSERT_TRUE(Eventually([&] { return quick.publisher.Counts().published >= 2; }));
    const uint64_t first = quick.publisher.Counts().published;
    EXPECT_TRUE(Eventually([&] { return quick.publisher.Counts().published >= first + 2; }, 3s));
    // Once its block went stale, nothing more keeps it.
    quick.now += 20;
    quick.engine.OnStaleTimer();
    EXPECT_TRUE(Eventually(
        [&] { return Retained(broker.Port(), "plant/line1/3/holding/#", 1, 1).empty(); }));
}

TEST(MqttFallback, ABrokerThatRefusesMqtt5GetsMqtt311WithoutExpiry) {
    const uint16_t port = tsupport::FreePort();
    e2e::Child broker({"/usr/bin/python3", MQTT311_BROKER_PY, std::to_string(port)}, {}, "", "",
                      true);
    ASSERT_TRUE(broker.WaitForLine("listening", 10s));
    mqtt::ClientSettings s = Settings(port);
    s.expirySeconds = 30;
    Line line(s);
    ASSERT_TRUE(line.Online());
    EXPECT_FALSE(line.publisher.Counts().mqtt5);
    line.ReadRegisters(3, 0, {9});
    ASSERT_TRUE(Eventually([&] { return line.publisher.Counts().published >= 2; }));
    EXPECT_EQ(line.publisher.Counts().failedConnects, 0u);
    EXPECT_EQ(Notices(line.publisher),
              std::vector<std::string>{
                  "MQTT: connected to broker 127.0.0.1:" + std::to_string(port) + " (MQTT 3.1.1)"});
    line.publisher.Stop();
    broker.Signal(SIGKILL);
    broker.Wait(5s);
    std::string text;
    broker.ReadAll(&text, 5s);
    // MQTT 5 refused, then 3.1.1; its publishes have no properties: the
    // payload is the value alone.
    EXPECT_EQ(text.find("connect 5\nconnect 4\npublish plant/line1/status online -\n"), 0u) << text;
    EXPECT_NE(text.find("\npublish plant/line1/3/holding/1 9 -\n"), std::string::npos) << text;
}

TEST(MqttNotices, EachChangeOfTheConnectionIsSaidOnce) {
    Broker broker;
    broker.Kill();
    mqtt::Publisher publisher(Settings(broker.Port()));
    std::string error;
    ASSERT_TRUE(publisher.Start(error));
    ASSERT_TRUE(Eventually([&] { return publisher.Counts().failedConnects >= 3; }));
    const std::string where = "MQTT: broker 127.0.0.1:" + std::to_string(broker.Port());
    EXPECT_EQ(Notices(publisher),
              std::vector<std::string>{where + " not reachable, retrying in 10 ms"});
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(Eventually([&] { return publisher.Counts().connected; }));
    // Counted from here: a slow broker start may have seen more failures. A
    // failure's notice is out before the next failure is counted.
    const uint64_t failed = publisher.Counts().failedConnects;
    broker.Kill();
    ASSERT_TRUE(Eventually([&] { return publisher.Counts().failedConnects >= failed + 3; }));
    EXPECT_EQ(Notices(publisher),
              (std::vector<std::string>{"MQTT: connected to broker 127.0.0.1:" +
                                            std::to_string(broker.Port()) + " (MQTT 5)",
                                        where + " connection lost, retrying in 10 ms",
                                        where + " not reachable, retrying in 10 ms"}));
    EXPECT_EQ(mqtt::PublisherReport(0, 0, 0, publisher.Counts().failedConnects)
                  .find("MQTT Failed Connects: 0"),
              std::string::npos);
}

}  // namespace
