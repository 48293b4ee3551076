// The publisher's pure part: broker URLs, safe topic levels, point messages
// on change or every time and on expiry, the bounded queue, the back-off.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt_publish.h"

namespace {

using mqtt::Message;

// Good URLs are compared field by field and bad ones by their whole error text, so a change to the
// wording of a reason fails here as surely as a change to the parsing.
TEST(MqttUrl, GoodAndBadUrls) {
    struct Good {
        const char* url;
        bool tls;
        const char* host;
        uint16_t port;
    };
    for (const Good& c :
         std::vector<Good>{{"mqtt://broker", false, "broker", 1883},
                           {"mqtts://broker.plant.local/", true, "broker.plant.local", 8883},
                           {"mqtt://10.0.0.5:1884", false, "10.0.0.5", 1884},
                           {"mqtts://[::1]:65535", true, "::1", 65535},
                           {"mqtt://[fe80::1]", false, "fe80::1", 1883}}) {
        std::string error;
        const auto broker = mqtt::ParseBrokerUrl(c.url, error);
        // This has to stop the test, because the lines below dereference the result.
        ASSERT_TRUE(broker.has_value()) << c.url << ": " << error;
        EXPECT_EQ(broker->tls, c.tls) << c.url;
        EXPECT_EQ(broker->host, c.host) << c.url;
        EXPECT_EQ(broker->port, c.port) << c.url;
    }
    // The brackets come back when the host itself holds colons; without them the port would read
    // as one more group of the address.
    EXPECT_EQ(mqtt::BrokerUrlText({true, "::1", 8883}), "mqtts://[::1]:8883");
    // Some entries could fail for more than one reason and fix which one is reported:
    // user:pw@broker is a matter of credentials, not of a bad port. The large ports guard against
    // wrapping, since 65536 cut to 16 bits would be 0 and 99999999999 would be 59391, which looks
    // like a usable port.
    const std::vector<std::pair<const char*, const char*>> bad = {
        {"tcp://broker", "must start with mqtt:// or mqtts://"},
        {"broker:1883", "must start with mqtt:// or mqtts://"},
        {"mqtt://user:pw@broker",
         "must not hold a user or password (use --mqtt-user and --mqtt-password-file)"},
        {"mqtt://broker/plant", "must not have a path"},
        {"mqtt://", "needs a host name or address"},
        {"mqtt://bro ker", "needs a host name or address"},
        {"mqtt://broker:", "has an empty port"},
        {"mqtt://broker:0", "has a port that is not 1 to 65535"},
        {"mqtt://broker:65536", "has a port that is not 1 to 65535"},
        {"mqtt://broker:99999999999", "has a port that is not 1 to 65535"},
        {"mqtt://broker:1x", "has a port that is not 1 to 65535"},
        {"mqtt://[::1", "has an unclosed ["},
        {"mqtt://[::1]x", "has text after ]"},
    };
    for (const auto& [url, reason] : bad) {
        std::string error;
        EXPECT_FALSE(mqtt::ParseBrokerUrl(url, error).has_value()) << url;
        EXPECT_EQ(error, reason) << url;
    }
}

// A level is refused when it is empty, starts with $, or holds a slash, a wildcard, a space, a
// control character or a byte outside ASCII. The $ matters only in front, so x$ passes while $SYS
// does not.
TEST(MqttTopics, OutsideTextNeverAddsLevelsOrWildcards) {
    for (const char* good : {"line1", "Line-2_east", "a.b", "x$"})
        EXPECT_TRUE(mqtt::IsSafeTopicLevel(good)) << good;
    for (const char* bad : {"", "a/b", "a+", "#", "$SYS", "sp ace", "tab\t", "\xc3\xa9"})
        EXPECT_FALSE(mqtt::IsSafeTopicLevel(bad)) << bad;
    // The length is given because a plain literal would end at the zero byte and test only the
    // harmless "a".
    EXPECT_FALSE(mqtt::IsSafeTopicLevel(std::string("a\0b", 3)));
    // A prefix may have several levels, but each must pass by itself, so a slash at either end or
    // two in a row fails for the empty level it makes.
    for (const char* good : {"tavrel", "site/hall-3/modbus"})
        EXPECT_TRUE(mqtt::IsSafeTopicPrefix(good)) << good;
    for (const char* bad : {"", "/a", "a/", "a//b", "a/+/b", "a/#", "$SYS/x"})
        EXPECT_FALSE(mqtt::IsSafeTopicPrefix(bad)) << bad;
    // Each unsafe byte turns into one underscore, not each character: the accented letter is two
    // bytes in UTF-8, so it leaves two. An empty text has nothing to replace and becomes "line".
    const std::vector<std::pair<std::string, std::string>> made = {
        {"line1", "line1"}, {"a/b+c#d", "a_b_c_d"},          {"$SYS", "_SYS"},
        {"", "line"},       {std::string("n\0l", 3), "n_l"}, {"caf\xc3\xa9", "caf__"}};
    for (const auto& [text, level] : made) {
        EXPECT_EQ(mqtt::SafeTopicLevel(text), level);
        // Whatever SafeTopicLevel makes must also pass IsSafeTopicLevel, so the two sets of rules
        // have to be changed together.
        EXPECT_TRUE(mqtt::IsSafeTopicLevel(mqtt::SafeTopicLevel(text)));
    }
}

// Writes a message as topic=payload, then " r" only if it is retained, then its QoS. The messages
// stay in the vector, so a test must clear it before the next step.
std::vector<std::string> Texts(const std::vector<Message>& messages) {
    std::vector<std::string> texts;
    for (const Message& m : messages)
        texts.push_back(m.topic + "=" + m.payload + (m.retain ? " r" : "") + " q" +
                        std::to_string(m.qos));
    return texts;
}

// The same two registers are refreshed twice, {5, 6} and then {5, 7}, from address 1. On change
// only address 2 goes out the second time; with everyTime both do.
TEST(MqttTopics, PointMessagesOnChangeOrEveryTime) {
    const std::vector<uint16_t> first = {5, 6}, second = {5, 7};
    struct Case {
        bool everyTime;
        std::vector<std::string> second;
    };
    for (const Case& c : {Case{false, {"p/l/9/holding/2=7 r q1"}},
                          Case{true, {"p/l/9/holding/1=5 r q1", "p/l/9/holding/2=7 r q1"}}}) {
        // Each case needs its own object, because the last values sent are remembered in it and
        // would decide what counts as a change.
        mqtt::PointTopics topics("p/l", c.everyTime);
        std::vector<Message> out;
        topics.Refreshed(9, 3, 1, first.data(), 2, out);
        EXPECT_EQ(Texts(out),
                  (std::vector<std::string>{"p/l/9/holding/1=5 r q1", "p/l/9/holding/2=6 r q1"}));
        out.clear();
        topics.Refreshed(9, 3, 1, second.data(), 2, out);
        EXPECT_EQ(Texts(out), c.second) << c.everyTime;
    }
    mqtt::PointTopics topics("p/l", false);
    std::vector<Message> out;
    const uint16_t bit = 1;
    // Types 1 to 4 map to coil, discrete, holding and input, and type 5 publishes nothing, hence
    // four lines from five calls. Address 65535 is the last one: the end of the block, 65536, no
    // longer fits in 16 bits.
    for (int type = 1; type <= 5; ++type)
        topics.Refreshed(247, static_cast<uint8_t>(type), 65535, &bit, 1, out);
    EXPECT_EQ(Texts(out), (std::vector<std::string>{
                              "p/l/247/coil/65535=1 r q1", "p/l/247/discrete/65535=1 r q1",
                              "p/l/247/holding/65535=1 r q1", "p/l/247/input/65535=1 r q1"}));
    // After Republish the same values go out again, once.
    out.clear();
    topics.Republish();
    topics.Refreshed(247, 3, 65535, &bit, 1, out);
    topics.Refreshed(247, 3, 65535, &bit, 1, out);
    EXPECT_EQ(Texts(out), std::vector<std::string>{"p/l/247/holding/65535=1 r q1"});
    EXPECT_EQ(topics.StatusTopic(), "p/l/status");
    EXPECT_EQ(topics.FramesTopic(), "p/l/frames");
}

// Blocks may overlap, so a point is cleared only when the last fresh block over it expires. A
// clear is a retained message with an empty payload, which makes an MQTT broker drop the value it
// keeps for that topic.
TEST(MqttTopics, ExpiryClearsOnlyPointsNoLiveBlockCovers) {
    mqtt::PointTopics topics("p/l", false);
    std::vector<Message> out;
    const std::vector<uint16_t> values = {1, 2, 3, 4};
    topics.Refreshed(1, 3, 10, values.data(), 4, out);      // 10..13
    topics.Refreshed(1, 3, 12, values.data() + 2, 2, out);  // 12..13: same values, nothing new
    topics.Refreshed(2, 3, 10, values.data(), 1, out);      // another device
    topics.Refreshed(1, 4, 10, values.data(), 1, out);      // another type
    // Four from the first block, none from the overlapping one, and one each for the other device
    // and the other type.
    EXPECT_EQ(out.size(), 6u);
    out.clear();
    // Block 10..13 goes, but 12..13 is still covered by the second block, so only 10 and 11 are
    // cleared.
    topics.Expired(1, 3, 10, 4, out);
    EXPECT_EQ(Texts(out),
              (std::vector<std::string>{"p/l/1/holding/10= r q1", "p/l/1/holding/11= r q1"}));
    out.clear();
    topics.Expired(1, 3, 10, 4, out);  // gone already
    EXPECT_TRUE(out.empty());
    // Now the last block over 12 and 13 is gone, and their clears follow.
    topics.Expired(1, 3, 12, 2, out);
    EXPECT_EQ(Texts(out),
              (std::vector<std::string>{"p/l/1/holding/12= r q1", "p/l/1/holding/13= r q1"}));
    out.clear();
    // Cleared points publish again on the next refresh, whatever the value.
    topics.Refreshed(1, 3, 12, values.data() + 2, 1, out);
    EXPECT_EQ(Texts(out), std::vector<std::string>{"p/l/1/holding/12=3 r q1"});
}

// A value message: the fields left out keep their defaults, which do not mark it as a frame.
Message M(int n) { return {"t", std::to_string(n)}; }
// A frame message: QoS 0, not retained, and marked as a frame by the last field, which is what
// lets the queue drop it first. The f in the payload tells it from a value once drained.
Message F(int n) { return {"f", "f" + std::to_string(n), 0, false, true}; }

// Pops until the queue is empty, so it shows the order in which messages go out and leaves nothing
// for a later check.
std::vector<std::string> Drain(mqtt::PublishQueue& queue) {
    std::vector<std::string> payloads;
    while (auto m = queue.Pop()) payloads.push_back(m->payload);
    return payloads;
}

// With a bound of 3, pushing 1 to 5 drops 1 and 2 and leaves 3, 4, 5.
TEST(MqttQueue, TheBoundDropsTheOldestAndCountsThem) {
    mqtt::PublishQueue queue(3);
    for (int i = 1; i <= 5; ++i) queue.Push(M(i));
    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_EQ(queue.Dropped(), 2u);
    // Taken, not delivered, handed back: in front, and the bound holds.
    auto taken = queue.Pop();
    queue.Push(M(6));
    // The queue is full again with 4, 5, 6 when 3 returns to the front. It is then the oldest of
    // four, so it is the one dropped, and the count rises to 3.
    queue.Requeue({*taken});
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"4", "5", "6"}));
    EXPECT_EQ(queue.Dropped(), 3u);
    queue.Push(M(7));
    // Two handed back plus one waiting just fill the bound: nothing is lost, and 1 and 2 keep
    // their order ahead of 7.
    queue.Requeue({M(1), M(2)});
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"1", "2", "7"}));
    EXPECT_EQ(mqtt::PublishQueue(0).Size(), 0u);  // a bound of 0 holds one
}

// When the queue is over its bound, the oldest frame goes first, wherever it stands, and the
// oldest value only if no frame is left.
TEST(MqttQueue, FramesGoBeforeAnyValueOrClear) {
    struct Case {
        const char* what;
        size_t bound;
        std::vector<Message> pushed;
        std::vector<Message> requeued;  // after the pushes
        std::vector<std::string> left;  // in the order they go out
        uint64_t droppedValues, droppedFrames;
    };
    // An empty payload is a clear. It must count as a value, since losing it would leave an
    // outdated value on the broker.
    const Message clear{"t", ""};
    // In "values past the bound", 3 pushes out f2, and 4 then finds only values and pushes out 1,
    // so one of each is counted. In "a frame into values only" the newcomer is itself the only
    // frame and is dropped at once. In "taken back in front" the queue would be 1, f2, f3, 4, and
    // f2 goes as the oldest frame.
    const std::vector<Case> cases = {
        {"room for all: arrival order kept",
         5,
         {M(1), F(2), M(3), F(4)},
         {},
         {"1", "f2", "3", "f4"},
         0,
         0},
        {"frames make room for values",
         3,
         {F(1), M(2), F(3), M(4), M(5)},
         {},
         {"2", "4", "5"},
         0,
         2},
        {"a frame into values only", 2, {M(1), M(2), F(3)}, {}, {"1", "2"}, 0, 1},
        {"a clear is kept like a value", 2, {F(1), M(2), clear}, {}, {"2", ""}, 0, 1},
        {"values past the bound: the oldest", 2, {M(1), F(2), M(3), M(4)}, {}, {"3", "4"}, 1, 1},
        {"taken back in front, frames first out",
         3,
         {F(3), M(4)},
         {M(1), F(2)},
         {"1", "f3", "4"},
         0,
         1},
        {"taken back in their order", 4, {M(5)}, {F(1), M(2), F(3)}, {"f1", "2", "f3", "5"}, 0, 0},
    };
    for (const Case& c : cases) {
        mqtt::PublishQueue queue(c.bound);
        for (const Message& m : c.pushed) queue.Push(m);
        // The messages come back after all pushes, so they meet a queue that newer messages have
        // already filled in part.
        if (!c.requeued.empty()) queue.Requeue(c.requeued);
        EXPECT_EQ(queue.DroppedValues(), c.droppedValues) << c.what;
        EXPECT_EQ(queue.DroppedFrames(), c.droppedFrames) << c.what;
        EXPECT_EQ(queue.Dropped(), c.droppedValues + c.droppedFrames) << c.what;
        EXPECT_EQ(Drain(queue), c.left) << c.what;
    }
}

// The wait is the first one doubled once per attempt: attempt 5 gives 32000, and attempt 6 would
// give 64000 and is held at 60000. The huge attempt numbers must reach the limit too, although
// doubling that often would overflow or shift past the width of the integer.
TEST(MqttBackoff, DoublesUpToItsLimit) {
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {0, 1000}, {1, 2000}, {5, 32000}, {6, 60000}, {40, 60000}, {4000000000u, 60000}};
    for (const auto& [attempt, ms] : cases)
        EXPECT_EQ(mqtt::BackoffMs(1000, 60000, attempt), ms) << attempt;
    EXPECT_EQ(mqtt::BackoffMs(10, 100, 3), 80u);
    EXPECT_EQ(mqtt::BackoffMs(10, 100, 4), 100u);
}

TEST(MqttPassword, FileModeAndContent) {
    // An empty text means that the file may be used. Group access is allowed, as 0640 shows; only
    // the read and write bits for others are refused, and 0602 shows that writing alone is enough.
    EXPECT_EQ(mqtt::PasswordFileProblem(S_IFREG | 0600), "");
    EXPECT_EQ(mqtt::PasswordFileProblem(S_IFREG | 0640), "");
    for (uint32_t mode : {0644u, 0602u, 0666u})
        EXPECT_EQ(mqtt::PasswordFileProblem(S_IFREG | mode),
                  "can be read or written by any user (chmod o-rw it)")
            << std::oct << mode;
    // Only the first line counts, without its line ending, be it \n or \r\n. Spaces belong to the
    // password, and an empty file or first line gives an empty one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s3cret\n", "s3cret"},
        {"s3cret\r\nmore\n", "s3cret"},
        {"pw with space", "pw with space"},
        {"", ""},
        {"\n", ""}};
    for (const auto& [content, password] : cases)
        EXPECT_EQ(mqtt::PasswordFromFile(content), password);
}

// Dropped messages are the sum of both kinds, 3 values and 4 frames making 7, and are not passed
// in separately.
TEST(MqttReport, PublishedAndDroppedValuesApartFromFrames) {
    EXPECT_EQ(mqtt::PublisherReport(12, 3, 4, 2),
              "MQTT Messages Published: 12\nMQTT Messages Dropped: 7\n"
              "MQTT Values Dropped: 3\nMQTT Frames Dropped: 4\nMQTT Failed Connects: 2\n");
}

}  // namespace

namespace {

// In these messages the fifth field marks a frame and the sixth a value that expires. The
// availability message leaves the sixth at its default, which is why the second walk passes over
// it.
TEST(MqttMirror, TheLastRetainedMessageOfEachTopicInTopicOrder) {
    mqtt::RetainedMirror mirror;
    mirror.Note({"l/2/holding/1", "5", 1, true, false, true});
    mirror.Note({"l/1/holding/1", "7", 1, true, false, true});
    mirror.Note({"l/1/availability", "online"});
    mirror.Note({"l/frames", "{}", 0, false, true});           // a frame is no state
    mirror.Note({"l/other", "x", 0, false});                   // nor is what is not retained
    mirror.Note({"l/2/holding/1", "", 1, true, false, true});  // cleared: the clear is kept
    mirror.Note({"l/1/holding/1", "8", 1, true, false, true});
    // Three topics remain from seven notes: later ones replace earlier ones, the cleared topic
    // still counts, and the frame and the unretained message were never taken in.
    EXPECT_EQ(mirror.Size(), 3u);
    // Walks the mirror by topic name: a null pointer asks for the first message, and each topic
    // found is the starting point for the next call, until nothing comes back. No position inside
    // the mirror is held between the steps.
    const auto walk = [&](bool expiringOnly) {
        std::vector<std::string> seen;
        std::optional<std::string> after;
        while (std::optional<mqtt::Message> m =
                   mirror.After(after ? &*after : nullptr, expiringOnly)) {
            seen.push_back(m->topic + "=" + m->payload);
            after = m->topic;
        }
        return seen;
    };
    EXPECT_EQ(walk(false), (std::vector<std::string>{"l/1/availability=online", "l/1/holding/1=8",
                                                     "l/2/holding/1="}));
    // A refresh before expiry: values that expire only, and no clear.
    EXPECT_EQ(walk(true), std::vector<std::string>{"l/1/holding/1=8"});
}

TEST(MqttConnectProblems, RefusalsAndTheirLines) {
    using P = mqtt::ConnectProblem;
    struct Case {
        int code;
        bool mqtt5, withUser;
        P problem;
    };
    // The same code can mean different things. Code 5 and 0x87 blame the credentials only if a
    // user name was sent, and are otherwise a lack of authorisation. 0x86 is known only to MQTT 5,
    // so on an older connection it is a plain refusal.
    for (const Case& c :
         {Case{4, false, true, P::Credentials}, Case{5, false, true, P::Credentials},
          Case{5, false, false, P::NotAuthorised}, Case{0x86, true, true, P::Credentials},
          Case{0x87, true, true, P::Credentials}, Case{0x87, true, false, P::NotAuthorised},
          Case{3, false, true, P::Refused}, Case{0x86, false, true, P::Refused}})
        EXPECT_EQ(mqtt::ProblemOfConnack(c.code, c.mqtt5, c.withUser), c.problem) << c.code;
    // A broker that does not speak the version answers 1 in MQTT 3.1.1 and 0x84 in MQTT 5; both
    // are recognised without saying which protocol was used.
    EXPECT_TRUE(mqtt::RefusesProtocolVersion(1));
    EXPECT_TRUE(mqtt::RefusesProtocolVersion(0x84));
    EXPECT_FALSE(mqtt::RefusesProtocolVersion(0x86));

    const mqtt::BrokerAddress broker{true, "10.0.0.5", 8883};
    // The last three arguments are the reason code, the wait in milliseconds and whether MQTT 5 is
    // spoken. The wait is named for unreachable, lost and refused connections, but not for
    // credentials or certificate problems, even though one is passed in.
    EXPECT_EQ(mqtt::ConnectProblemText(broker, P::Credentials, 4, 1000, false),
              "MQTT: broker 10.0.0.5:8883 refused the user name or password");
    EXPECT_EQ(mqtt::ConnectProblemText(broker, P::Unreachable, 0, 4000, true),
              "MQTT: broker 10.0.0.5:8883 not reachable, retrying in 4 s");
    // Waits of a second or more are written in seconds, with a fraction if needed; the 250 below
    // stays in milliseconds.
    EXPECT_EQ(mqtt::ConnectProblemText(broker, P::Lost, 0, 1500, true),
              "MQTT: broker 10.0.0.5:8883 connection lost, retrying in 1.5 s");
    EXPECT_EQ(mqtt::ConnectProblemText(broker, P::Untrusted, 0, 1000, true),
              "MQTT: broker 10.0.0.5:8883 certificate not trusted");
    EXPECT_EQ(mqtt::ConnectProblemText(broker, P::NameMismatch, 0, 1000, true),
              "MQTT: broker 10.0.0.5:8883 certificate is not for the host name 10.0.0.5");
    EXPECT_EQ(mqtt::ConnectProblemText(broker, P::Refused, 3, 250, false),
              "MQTT: broker 10.0.0.5:8883 refused the connection (reason 3), retrying in 250 ms");
    // No problem at all gives the line for a successful connection, with the IPv6 host in brackets
    // again.
    EXPECT_EQ(mqtt::ConnectProblemText({false, "::1", 1883}, P::None, 0, 0, true),
              "MQTT: connected to broker [::1]:1883 (MQTT 5)");
}

}  // namespace
