// The headless monitor publishing a replayed line: the options end to end,
// the password file, the statistics, and "offline" at the end.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "e2e_support.h"
#include "line_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::ReadFile;
using mqtttest::Broker;
using mqtttest::Retained;

struct ReplayRun {
    ReplayRun()
        : tmp("tavrel-mqtt-run"), monitor(e2e::PrepareMonitor(tmp.Path(), 19200, MODE_RTU)) {
        recording = tmp.Path() / "line.pcapng";
        capfix::WriteConversation(recording);
        passwords = tmp.Path() / "password";
        std::ofstream(passwords) << "s3cret\n";
    }
    std::vector<std::string> Args(uint16_t brokerPort) const {
        return {monitor.exe.string(),
                "--headless",
                "--replay",
                recording.string(),
                "--speed",
                "max",
                "--serve",
                "--mqtt",
                "mqtt://127.0.0.1:" + std::to_string(brokerPort),
                "--mqtt-user",
                "meter",
                "--mqtt-password-file",
                passwords.string(),
                "--mqtt-frames",
                "on",
                "--mqtt-backoff",
                "10",
                monitor.config.string()};
    }
    tsupport::ScopedTempDir tmp;
    e2e::MonitorSetup monitor;
    std::filesystem::path recording, passwords;
};

TEST(HeadlessMqtt, AReplayedLineIsPublishedUnderTheConfigurationsName) {
    ReplayRun run;
    chmod(run.passwords.c_str(), 0600);
    const std::string brokerPasswords = (run.tmp.Path() / "broker-passwords").string();
    std::ofstream(brokerPasswords).close();
    Child make({"/usr/bin/mosquitto_passwd", "-b", brokerPasswords, "meter", "s3cret"}, {}, "", "");
    ASSERT_EQ(make.Wait(10s), 0);
    // Anonymous readers, but a user who names himself must give the right password.
    Broker broker("allow_anonymous true\npassword_file " + brokerPasswords + "\n");
    // A reader of the frames, known to be subscribed once it has the retained
    // marker, which stands outside the monitor's topics.
    Child mark({"/usr/bin/mosquitto_pub", "-p", std::to_string(broker.Port()), "-t",
                "mark/monitor/frames/ready", "-r", "-m", "ready"},
               {}, "", "");
    ASSERT_EQ(mark.Wait(10s), 0);
    mqtttest::Subscriber frames(broker.Port(), "+/monitor/frames/#", 13);
    ASSERT_TRUE(frames.WaitForLine("1 mark/monitor/frames/ready ready"));
    const std::filesystem::path out = run.tmp.Path() / "out", err = run.tmp.Path() / "err";
    Child monitor(run.Args(broker.Port()),
                  {"KESTRIX_PORT_DIR=" + (run.tmp.Path() / "none").string()}, out.string(),
                  err.string());
    // Values of three reads (2 registers, 1 input register, 16 coils); the
    // spoiled answer gives none.
    std::vector<std::string> retained;
    ASSERT_TRUE(mqtttest::Eventually(
        [&] {
            retained = Retained(broker.Port(), "tavrel/monitor/#", 25);
            return retained.size() == 25;
        },
        20s))
        << ReadFile(err) << ::testing::PrintToString(retained);
    EXPECT_NE(std::find(retained.begin(), retained.end(), "1 tavrel/monitor/1/holding/2 200"),
              retained.end());
    EXPECT_NE(std::find(retained.begin(), retained.end(), "1 tavrel/monitor/7/input/11 7"),
              retained.end());
    EXPECT_NE(std::find(retained.begin(), retained.end(), "1 tavrel/monitor/9/coil/16 1"),
              retained.end());
    EXPECT_NE(std::find(retained.begin(), retained.end(), "1 tavrel/monitor/status online"),
              retained.end());
    // The five devices that answered (device 2 with an exception), and not
    // device 4, whose one answer was spoiled.
    for (const int device : {1, 2, 3, 7, 9})
        EXPECT_NE(std::find(retained.begin(), retained.end(),
                            "1 tavrel/monitor/" + std::to_string(device) + "/availability online"),
                  retained.end())
            << device;
    ASSERT_TRUE(mqtttest::Eventually(
        [&] { return ReadFile(err).find("replay finished") != std::string::npos; }, 20s));
    monitor.Signal(SIGTERM);
    ASSERT_EQ(monitor.Wait(20s), 0) << ReadFile(err);
    // 19 values, 5 devices online and the 12 frames, and on a slow run the
    // values sent again before they expire; the password shows nowhere.
    const std::string stats = ReadFile(out);
    const size_t published = stats.find("MQTT Messages Published: ");
    ASSERT_NE(published, std::string::npos) << stats;
    EXPECT_GE(std::stoul(stats.substr(published + 25)), 36u) << stats;
    EXPECT_NE(stats.find("\nMQTT Messages Dropped: 0\nMQTT Values Dropped: 0\n"
                         "MQTT Frames Dropped: 0\nMQTT Failed Connects: 0\n",
                         published),
              std::string::npos)
        << stats;
    EXPECT_NE(ReadFile(err).find("tavrel: publishing to mqtt://127.0.0.1:" +
                                 std::to_string(broker.Port()) + " under tavrel/monitor/"),
              std::string::npos)
        << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("tavrel: MQTT: connected to broker 127.0.0.1:" +
                                 std::to_string(broker.Port()) + " (MQTT 5)\n"),
              std::string::npos)
        << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("tavrel: device 2 online\n"), std::string::npos) << ReadFile(err);
    EXPECT_EQ((ReadFile(out) + ReadFile(err)).find("s3cret"), std::string::npos);
    // The frames in order, not retained, each the decoder's JSON object.
    const std::vector<std::string> frameLines = frames.Lines();
    ASSERT_EQ(frameLines.size(), 12u);
    for (const std::string& line : frameLines)
        EXPECT_EQ(line.rfind("0 tavrel/monitor/frames {", 0), 0u) << line;
    EXPECT_NE(frameLines[1].find("\"device\":1"), std::string::npos) << frameLines[1];
    EXPECT_EQ(Retained(broker.Port(), "tavrel/monitor/status", 1),
              std::vector<std::string>{"1 tavrel/monitor/status offline"});
}

TEST(HeadlessMqtt, APasswordFileOthersCanReadStopsTheRun) {
    ReplayRun run;
    chmod(run.passwords.c_str(), 0644);
    const std::filesystem::path err = run.tmp.Path() / "err";
    Child monitor(run.Args(tsupport::FreePort()), {}, "", err.string());
    EXPECT_EQ(monitor.Wait(20s), 1);
    EXPECT_NE(
        ReadFile(err).find("tavrel: cannot use the MQTT password file " + run.passwords.string() +
                           ": can be read or written by any user (chmod o-rw it)\n"),
        std::string::npos)
        << ReadFile(err);
}

}  // namespace
