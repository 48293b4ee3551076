// The publisher against a real mosquitto broker: topics, retained values,
// expiry, a broker that goes away and comes back, the will, credentials.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <optional>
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
using mqtttest::Settings;
using mqtttest::Sorted;

// An engine whose point database goes to a publisher.
struct Line : testframes::EngineFixture {
    // Start only begins the work: a broker that is down or refuses the session does not make it
    // fail, so started says nothing about being connected. Tests that need a session wait on
    // Online().
    explicit Line(mqtt::ClientSettings settings) : publisher(std::move(settings)) {
        std::string error;
        started = publisher.Start(error);
        engine.SetPointObserver(publisher.Observer());
    }
    // Returns false if no connection shows up within the default wait, so the result has to be
    // asserted.
    bool Online() {
        return Eventually([&] { return publisher.Counts().connected; });
    }
    // Counts accumulate over the publisher's life, reconnects included, and a clear of a retained
    // value counts like a value. The status message is not counted. More than n passes too, so a
    // test that needs an exact number compares Counts() afterwards.
    bool Published(uint64_t n) {
        return Eventually([&] { return publisher.Counts().published >= n; });
    }
    // Feeds one poll and its answer for a bit table. The address is the zero-based one on the
    // wire, and the packed bits are read from the lowest bit up: address 99 with 0b101 and count 3
    // gives points 100, 101 and 102 the values 1, 0 and 1.
    void ReadBits(uint8_t device, uint8_t function, uint16_t address,
                  const testframes::Bytes& packed, uint16_t count) {
        Master(testframes::ReadPoll(device, function, address, count), 1000);
        // The third byte is the number of data bytes that follow, not the number of bits.
        testframes::Bytes body{device, function, static_cast<uint8_t>(packed.size())};
        body.insert(body.end(), packed.begin(), packed.end());
        Slave(body, 1020);
    }
    mqtt::Publisher publisher;
    bool started = false;
};

TEST(MqttPublisher, ValuesArriveRetainedOnTheirTopicsAndOnlyOnChange) {
    Broker broker;
    Line line(Settings(broker.Port()));
    ASSERT_TRUE(line.started);
    ASSERT_TRUE(line.Online());
    line.ReadRegisters(1, 0, {10, 65535});                // holding 1..2
    line.ReadBits(7, 1, 99, {0b101}, 3);                  // coils 100..102
    line.Master(testframes::ReadPoll(2, 4, 9, 1), 2000);  // input register 10
    line.Slave(testframes::RegisterResponse(2, 4, {42}), 2020);
    // Two holding registers, three coils and one input register make six; the uncounted status is
    // the seventh retained message below.
    ASSERT_TRUE(line.Published(6));
    const std::vector<std::string> want = {
        "1 plant/line1/1/holding/1 10", "1 plant/line1/1/holding/2 65535",
        "1 plant/line1/2/input/10 42",  "1 plant/line1/7/coil/100 1",
        "1 plant/line1/7/coil/101 0",   "1 plant/line1/7/coil/102 1",
        "1 plant/line1/status online",
    };
    // Messages arrive in no promised order, so both sides are compared sorted. The leading 1 is
    // the retain flag.
    EXPECT_EQ(Sorted(Retained(broker.Port(), "plant/#", 7)), want);
    // The same values again publish nothing; one changed value publishes one.
    line.ReadRegisters(1, 0, {10, 65535});
    // Register 2 keeps 65535 and only register 1 goes from 10 to 11, which brings the count from 6
    // to 7.
    line.ReadRegisters(1, 0, {11, 65535});
    ASSERT_TRUE(line.Published(7));
    EXPECT_EQ(Retained(broker.Port(), "plant/line1/1/holding/1", 1),
              std::vector<std::string>{"1 plant/line1/1/holding/1 11"});
    // Published(7) would also accept eight, so the exact count is what shows that the repeated
    // read sent nothing.
    EXPECT_EQ(line.publisher.Counts().published, 7u);
    EXPECT_EQ(line.publisher.Counts().dropped, 0u);
}

TEST(MqttPublisher, TheLastAddressHasOneTopicWhicheverBlockCarriesIt) {
    Broker broker;
    Line line(Settings(broker.Port()));
    ASSERT_TRUE(line.Online());
    // A point number is its address plus one, so address 65535 becomes point 65536, one more than
    // 16 bits can hold.
    line.ReadRegisters(1, 65534, {5, 6});                     // points 65535..65536
    // A poll with a different start and length makes a second block, so point 65536 is now carried
    // by two blocks with the same value.
    line.Master(testframes::ReadPoll(1, 3, 65535, 1), 3000);  // point 65536 alone
    line.Slave(testframes::RegisterResponse(1, 3, {6}), 3020);
    ASSERT_TRUE(line.Published(2));
    EXPECT_EQ(Sorted(Retained(broker.Port(), "plant/line1/1/#", 2)),
              (std::vector<std::string>{"1 plant/line1/1/holding/65535 5",
                                        "1 plant/line1/1/holding/65536 6"}));
    EXPECT_EQ(line.publisher.Counts().published, 2u) << "the same value under the same topic";
}

TEST(MqttPublisher, ExpiryClearsTheBlocksRetainedValues) {
    Broker broker;
    Line line(Settings(broker.Port()));
    ASSERT_TRUE(line.Online());
    line.doc.m_staleSeconds = 5;
    line.ReadRegisters(1, 0, {1, 2, 3});  // points 1..3
    line.now += 3;
    // Address 2 is point 3, which already went out with value 3. Only point 4 is new, so the count
    // goes from 3 to 4.
    line.ReadRegisters(1, 2, {3, 4});  // points 3..4, younger
    ASSERT_TRUE(line.Published(4));
    // The blocks are now 6 and 3 seconds old against a limit of 5.
    line.now += 3;  // the first block is past its stale time, the second is not
    // Points 1 and 2 are cleared by one message each, taking the count from 4 to 6.
    line.engine.OnStaleTimer();
    // Point 3 is still served by the younger block: it stays.
    ASSERT_TRUE(line.Published(6));
    EXPECT_EQ(
        Sorted(Retained(broker.Port(), "plant/line1/1/#", 2)),
        (std::vector<std::string>{"1 plant/line1/1/holding/3 3", "1 plant/line1/1/holding/4 4"}));
    // The younger block is now 13 seconds old; clearing points 3 and 4 takes the count to 8.
    line.now += 10;
    line.engine.OnStaleTimer();
    ASSERT_TRUE(line.Published(8));
    // Nothing retained under the device any more: a bare wait is the only way to see none.
    EXPECT_EQ(Retained(broker.Port(), "plant/line1/1/#", 1, 1), std::vector<std::string>{});
    // A refresh after expiry publishes again, though the value is the same.
    line.ReadRegisters(1, 2, {3, 4});
    // Both values count again, 8 + 2. If expiry left the last sent value remembered, the unchanged
    // refresh would be suppressed and this wait would fail.
    ASSERT_TRUE(line.Published(10));
}

struct RestartCase {
    // The most messages the queue holds; with 40 points and a bound of 10, 30 are dropped.
    size_t bound;
    size_t points;  // refreshed while the broker is down, one message each
    uint64_t dropped;
    // The broker hangs first and dies later: what was sent but never
    // acknowledged must be sent again.
    bool hangsFirst = false;
};

TEST(MqttPublisher, ABrokerRestartGetsEveryValueAgainWhateverTheBoundDropped) {
    for (const RestartCase& c : {RestartCase{1000, 40, 0}, RestartCase{10, 40, 30},
                                 RestartCase{1000, mqtt::kInflightWindow + 20, 0, true}}) {
        SCOPED_TRACE(::testing::Message() << c.bound << (c.hangsFirst ? " hangs first" : ""));
        Broker broker;
        Line line(Settings(broker.Port(), c.bound));
        ASSERT_TRUE(line.Online());
        if (!c.hangsFirst) {
            broker.Kill();
            // The loss has to be noticed before the reads start, or some values could go out on
            // the dying connection instead of into the queue, and the drop count would vary.
            ASSERT_TRUE(Eventually([&] { return !line.publisher.Counts().connected; }));
        } else {
            broker.Freeze();
        }
        // Each read covers one address of its own, so each makes a separate block and a separate
        // message: address 0 becomes point 1 with value 1000.
        for (size_t i = 0; i < c.points; ++i)
            line.ReadRegisters(3, static_cast<uint16_t>(i), {static_cast<uint16_t>(1000 + i)});
        if (c.hangsFirst) {
            // A window's worth went out unacknowledged; the rest waits.
            ASSERT_TRUE(Eventually([&] { return line.publisher.Counts().queued == 20; }));
            // Only acknowledged messages count as published, so a full window sent to a hung
            // broker still counts as zero.
            EXPECT_EQ(line.publisher.Counts().published, 0u);
            broker.Kill();
        }
        EXPECT_EQ(line.publisher.Counts().dropped, c.dropped);
        ASSERT_TRUE(broker.Start());
        // With a bound of 10 only ten messages were left in the queue, so reaching 40 takes the
        // current values being sent anew, not just the queue being emptied.
        ASSERT_TRUE(line.Published(c.points));
        // The retained state goes again whole: what the queue dropped too.
        std::vector<std::string> want = {"1 plant/line1/status online"};
        for (size_t i = 0; i < c.points; ++i)
            want.push_back("1 plant/line1/3/holding/" + std::to_string(i + 1) + " " +
                           std::to_string(1000 + i));
        // The names sort as text, with 10 before 2, so the expected list is sorted the same way
        // instead of being kept in numeric order.
        EXPECT_EQ(Sorted(Retained(broker.Port(), "plant/#", static_cast<int>(want.size()))),
                  Sorted(want));
        EXPECT_EQ(line.publisher.Counts().queued, 0u);
    }
}

TEST(MqttPublisher, ABrokerThatForgotGetsUnchangedValuesAgainAtTheirNextRefresh) {
    Broker broker;  // without persistence: a restart loses the retained values
    Line line(Settings(broker.Port()));
    ASSERT_TRUE(line.Online());
    line.ReadRegisters(5, 0, {1, 2});
    ASSERT_TRUE(line.Published(2));
    broker.Kill();
    // Without this wait, Online() below could return at once on the old connection, before the
    // loss was noticed.
    ASSERT_TRUE(Eventually([&] { return !line.publisher.Counts().connected; }));
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(line.Online());
    line.ReadRegisters(5, 0, {1, 2});
    // The two messages from before the restart still count, so two more make four.
    ASSERT_TRUE(line.Published(4));
    EXPECT_EQ(
        Sorted(Retained(broker.Port(), "plant/line1/5/#", 2)),
        (std::vector<std::string>{"1 plant/line1/5/holding/1 1", "1 plant/line1/5/holding/2 2"}));
}

TEST(MqttPublisher, NoBrokerFillsTheQueueToItsBoundAndCountsTheRest) {
    // Nothing listens on this port, yet Start has to succeed: connecting is retried in the
    // background.
    const uint16_t nobody = tsupport::FreePort();
    Line line(Settings(nobody, 5));
    ASSERT_TRUE(line.started);
    // Twelve registers are twelve points and so twelve messages, even though all carry the value
    // 7. The bound keeps 5 and the other 7 are dropped.
    line.ReadRegisters(1, 0, std::vector<uint16_t>(12, 7));
    // Read once without waiting, since the values are queued or dropped by the time ReadRegisters
    // returns.
    const mqtt::PublisherCounts counts = line.publisher.Counts();
    EXPECT_FALSE(counts.connected);
    EXPECT_EQ(counts.queued, 5u);
    EXPECT_EQ(counts.dropped, 7u);
    EXPECT_EQ(counts.published, 0u);
}

TEST(MqttPublisher, FramesGiveWayToValuesWhileTheBrokerHangs) {
    Broker broker;
    broker.Freeze();  // takes the connection, never accepts the session
    mqtt::ClientSettings s = Settings(broker.Port(), 5);
    s.frames = true;
    Line line(s);
    for (int i = 0; i < 3; ++i) line.publisher.Frame("{\"poll\":" + std::to_string(i) + "}");
    // Three frames and four values are two over the bound of 5, so two frames make room and one
    // frame stays with the four values.
    line.ReadRegisters(4, 0, {1, 2, 3, 4});
    // The queue is full, so each new frame costs one frame, never a value. That makes 2 + 3 = 5
    // dropped frames, and the ten messages split into 5 queued and 5 dropped.
    for (int i = 0; i < 3; ++i) line.publisher.Frame("{\"answer\":" + std::to_string(i) + "}");
    mqtt::PublisherCounts counts = line.publisher.Counts();
    EXPECT_EQ(counts.queued, 5u);
    EXPECT_EQ(counts.droppedFrames, 5u);
    EXPECT_EQ(counts.droppedValues, 0u);
    EXPECT_EQ(counts.dropped, 5u);
    broker.Thaw();
    // The five are the four values and the one frame that survived; the list below shows the
    // values and the status.
    ASSERT_TRUE(line.Published(5));
    EXPECT_EQ(
        Sorted(Retained(broker.Port(), "plant/#", 5)),
        (std::vector<std::string>{"1 plant/line1/4/holding/1 1", "1 plant/line1/4/holding/2 2",
                                  "1 plant/line1/4/holding/3 3", "1 plant/line1/4/holding/4 4",
                                  "1 plant/line1/status online"}));
}

TEST(MqttPublisher, StatusIsOfflineAfterACleanStopAndAsTheWillOfALostMonitor) {
    Broker broker;
    {
        mqtt::Publisher publisher(Settings(broker.Port()));
        std::string error;
        ASSERT_TRUE(publisher.Start(error));
        ASSERT_TRUE(Eventually([&] { return publisher.Counts().connected; }));
        // An orderly stop has to say offline itself, because a broker discards the will when a
        // client disconnects normally.
        publisher.Stop();
    }
    EXPECT_EQ(Retained(broker.Port(), "plant/line1/status", 1),
              std::vector<std::string>{"1 plant/line1/status offline"});
    // A monitor that dies without a word: the broker sends its will.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mqtt::Publisher publisher(Settings(broker.Port()));
        std::string error;
        // _exit skips the exit handlers and buffered output inherited from the test process.
        if (!publisher.Start(error)) _exit(1);
        // The child must never leave this block: it would go on running the parent's tests, and
        // the publisher's destructor could end the session in an orderly way.
        for (;;) pause();
    }
    // The topic still holds offline from the clean stop, so online has to be seen first; otherwise
    // the final check could pass on the old message. The result is kept, not asserted here, so
    // that the child is killed and reaped even when it is false.
    const bool online = Eventually([&] {
        return Retained(broker.Port(), "plant/line1/status", 1) ==
               std::vector<std::string>{"1 plant/line1/status online"};
    });
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(online);
    EXPECT_TRUE(Eventually([&] {
        return Retained(broker.Port(), "plant/line1/status", 1) ==
               std::vector<std::string>{"1 plant/line1/status offline"};
    }));
}

TEST(MqttPublisher, TheBrokerTakesTheRightPasswordOnly) {
    tsupport::ScopedTempDir dir("tavrel-mqtt-pw");
    const std::string passwords = (dir.Path() / "passwords").string();
    { std::ofstream(passwords).close(); }
    // Without -c the tool edits an existing file, which is why an empty one is created first.
    e2e::Child make({"/usr/bin/mosquitto_passwd", "-b", passwords, "meter", "s3cret"}, {}, "", "");
    ASSERT_EQ(make.Wait(10s), 0);
    Broker broker("allow_anonymous false\npassword_file " + passwords + "\n");
    for (const auto& [password, accepted] :
         std::vector<std::pair<std::string, bool>>{{"s3cret", true}, {"wrong", false}}) {
        mqtt::ClientSettings s = Settings(broker.Port());
        s.user = "meter";
        s.password = password;
        mqtt::Publisher publisher(s);
        std::string error;
        // Start succeeds with the wrong password too: the broker judges it only when the session
        // is opened.
        ASSERT_TRUE(publisher.Start(error));
        // A refusal is only seen as never connecting: give it a few attempts.
        const bool connected =
            Eventually([&] { return publisher.Counts().connected; }, accepted ? 10s : 300ms);
        EXPECT_EQ(connected, accepted) << password;
        if (accepted) continue;
        // Said once, however often it is tried, and counted each time.
        ASSERT_TRUE(Eventually([&] { return publisher.Counts().failedConnects >= 3; }));
        EXPECT_EQ(
            publisher.TakeNotices(),
            std::vector<std::string>{"MQTT: broker 127.0.0.1:" + std::to_string(broker.Port()) +
                                     " refused the user name or password"});
    }
}

}  // namespace

namespace {

TEST(MqttPublisher, TlsTakesOnlyABrokerWhoseCertificateAndNameCheckOut) {
    tsupport::ScopedTempDir dir("tavrel-mqtt-tls");
    struct Case {
        const char* what;
        const char* certifiedName;  // the broker's certificate is for this
        bool ownCa;                 // else the system's CAs
        bool accepted;
        const char* notice;  // what the operator reads
    };
    // Each refused case breaks one condition only: the second has the right name but an unknown
    // issuer, the third a known issuer but the wrong name.
    for (const Case& c : std::vector<Case>{
             {"its own CA", "IP:127.0.0.1", true, true, "connected to broker"},
             {"the system's CAs", "IP:127.0.0.1", false, false, "certificate not trusted"},
             {"another name", "DNS:other.invalid", true, false,
              "certificate is not for the host name 127.0.0.1"}}) {
        const std::string key = (dir.Path() / "key.pem").string();
        const std::string cert = (dir.Path() / "cert.pem").string();
        // With -x509 the certificate signs itself, so the same file can serve as its own CA. The
        // client connects by address, so a matching certificate needs an IP entry, not a DNS one.
        e2e::Child make({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=tavrel-test",
                         "-addext", std::string("subjectAltName=") + c.certifiedName},
                        {}, "/dev/null", "/dev/null");
        ASSERT_EQ(make.Wait(30s), 0);
        Broker broker("allow_anonymous true\ncertfile " + cert + "\nkeyfile " + key + "\n");
        mqtt::ClientSettings s = Settings(broker.Port());
        s.broker.tls = true;
        if (c.ownCa) s.caFile = cert;
        mqtt::Publisher publisher(s);
        std::string error;
        ASSERT_TRUE(publisher.Start(error)) << c.what << ": " << error;
        if (c.accepted) {
            EXPECT_TRUE(Eventually([&] { return publisher.Counts().connected; }, 10s)) << c.what;
        } else {
            // The refused attempt is waited out, not abandoned: a handshake
            // still running when the process exits would race OpenSSL's own
            // cleanup.
            ASSERT_TRUE(Eventually([&] { return publisher.Counts().connectsEnded >= 1; }, 20s))
                << c.what;
            EXPECT_FALSE(publisher.Counts().connected) << c.what;
        }
        std::vector<std::string> notices;
        // TakeNotices hands over what has gathered and empties it, so the results of repeated
        // calls are collected until something arrives.
        ASSERT_TRUE(Eventually([&] {
            for (std::string& n : publisher.TakeNotices()) notices.push_back(std::move(n));
            return !notices.empty();
        })) << c.what;
        ASSERT_EQ(notices.size(), 1u) << c.what;
        EXPECT_NE(notices[0].find(c.notice), std::string::npos) << notices[0];
    }
    // A CA file that can't be read is refused at start.
    mqtt::ClientSettings s = Settings(tsupport::FreePort());
    s.broker.tls = true;
    s.caFile = (dir.Path() / "missing.pem").string();
    mqtt::Publisher publisher(s);
    std::string error;
    EXPECT_FALSE(publisher.Start(error));
    EXPECT_EQ(error, "cannot set up TLS (is the CA file readable?)");
}

}  // namespace

namespace {

TEST(MqttPublisher, StopIsPromptWhateverTheBrokerDoes) {
    enum class Hang { kConnect, kSession, kOnline };
    struct Case {
        const char* what;
        Hang hang;
    };
    for (const Case& c :
         std::vector<Case>{{"the host drops the connect", Hang::kConnect},
                           {"takes the connection, never the session", Hang::kSession},
                           {"hangs once online", Hang::kOnline}}) {
        // Only the peer that the case needs is created. Both are declared before the publisher, so
        // they outlive it.
        std::optional<mqtttest::BlackHole> hole;
        std::optional<Broker> broker;
        if (c.hang == Hang::kConnect) {
            hole.emplace();
        } else {
            broker.emplace();
            // Frozen before the publisher starts, so the session is never accepted; the online
            // case freezes only after the session is up.
            if (c.hang == Hang::kSession) broker->Freeze();
        }
        mqtt::Publisher publisher(Settings(hole ? hole->Port() : broker->Port()));
        std::string error;
        ASSERT_TRUE(publisher.Start(error));
        if (c.hang == Hang::kConnect) {
            // Stop has to meet a connect already under way; called earlier, it might find nothing
            // to interrupt.
            ASSERT_TRUE(Eventually([&] { return hole->Dialled(); }));
        }
        if (c.hang == Hang::kOnline) {
            ASSERT_TRUE(Eventually([&] { return publisher.Counts().connected; }));
            broker->Freeze();
        }
        const auto before = std::chrono::steady_clock::now();
        publisher.Stop();
        const auto took = std::chrono::steady_clock::now() - before;
        // A dropped connect alone would wait about two minutes, a hung broker
        // forever; a loaded machine gets slack over the second for "offline".
        EXPECT_LT(took, 5s) << c.what << ": " << std::chrono::duration<double>(took).count()
                            << " s";
        if (broker) broker->Thaw();
    }
}

}  // namespace
