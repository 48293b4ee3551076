// Publishing the point database to an MQTT broker: the pure part. Topic
// names, payloads, "only on change", the bounded queue and the reconnection
// schedule are plain values and functions; mqtt_client.h is the network side.
//
// Topics:
//   <prefix>/<line>/<device>/<type>/<point>  one point's value, retained
//   <prefix>/<line>/status                   "online", or "offline" (the will)
//   <prefix>/<line>/frames                   every decoded frame as JSON (optional)
//   <prefix>/<line>/<device>/availability    "online" or "offline", retained; also
//                                            under the device's name where it has one
// <device> is the slave address in decimal. <type> is "coil" (function 1),
// "discrete" (2), "holding" (3) or "input" (4). <point> is the 1-based point
// number the point database and its Modbus/TCP server use (the Modbus
// address + 1), in decimal. A value is its decimal text ("0"/"1" for bits);
// an empty retained message clears a point whose block expired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace mqtt {

constexpr uint16_t kDefaultPort = 1883;
constexpr uint16_t kDefaultTlsPort = 8883;
constexpr const char* kDefaultPrefix = "tavrel";
constexpr size_t kDefaultQueueBound = 10000;
constexpr size_t kQueueBoundMax = 1000000;
constexpr uint32_t kDefaultFirstBackoffMs = 1000;
constexpr uint32_t kMaxBackoffMs = 60000;
constexpr uint32_t kFirstBackoffMinMs = 10;
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";

struct BrokerAddress {
    bool tls = false;
    std::string host;
    uint16_t port = kDefaultPort;
};

// mqtt://host[:port] or mqtts://host[:port], an optional "/" at the end; an
// IPv6 host in brackets. Refused (with the reason in error): other schemes,
// a path, and user or password in the URL (they go in their own options, so
// that no password stands on a command line).
std::optional<BrokerAddress> ParseBrokerUrl(std::string_view url, std::string& error);
// The URL again, with its port written out.
std::string BrokerUrlText(const BrokerAddress& broker);

// One level of a topic taken from outside (the line name): not empty, only
// printable ASCII, no '/', '+' or '#', and not starting with '$' (the
// broker's own topics).
bool IsSafeTopicLevel(std::string_view level);
// A prefix: one or more safe levels joined by '/'.
bool IsSafeTopicPrefix(std::string_view prefix);
// A safe level made from any text (a file name, say): unsafe bytes become
// '_'; empty text gives "line".
std::string SafeTopicLevel(std::string_view text);

// "coil", "discrete", "holding", "input" for functions 1 to 4; "" otherwise.
std::string_view PointTypeName(uint8_t pointType);

struct Message {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = true;
    bool frame = false;    // a decoded frame: dropped before any value or clear
    bool expires = false;  // a point's value: expires on the broker at the stale time (MQTT 5)
};

// The point messages for one line: what a refreshed block publishes (every
// point, or only those whose value changed since it was last published) and
// what an expired block clears. A point that another live block of the same
// device and type still covers is not cleared: the server still answers it.
class PointTopics {
public:
    // base: "<prefix>/<line>".
    PointTopics(std::string base, bool everyTime);

    std::string StatusTopic() const { return m_base + "/status"; }
    std::string FramesTopic() const { return m_base + "/frames"; }
    std::string PointTopic(uint8_t device, uint8_t pointType, int32_t point) const;
    // level: the device's number, or its name.
    std::string AvailabilityTopic(std::string_view level) const {
        return m_base + "/" + std::string(level) + "/availability";
    }

    // Appends the messages of a block just refreshed with these values;
    // points count from 1 (address 65535 is point 65536).
    void Refreshed(uint8_t device, uint8_t pointType, int32_t firstPoint, const uint16_t* values,
                   int32_t count, std::vector<Message>& out);
    // Appends an empty retained message for each point of the expired block
    // that no other live block covers; a later refresh publishes them anew.
    void Expired(uint8_t device, uint8_t pointType, int32_t firstPoint, int32_t count,
                 std::vector<Message>& out);

    // Forgets what was published, so that each point goes out again at its
    // next refresh: for a broker that lost its retained values (restarted
    // without persistence, say).
    void Republish() { m_published.clear(); }

private:
    using BlockKey = std::tuple<uint8_t, uint8_t, int32_t, int32_t>;  // device, type, first, count
    using PointKey = std::tuple<uint8_t, uint8_t, int32_t>;           // device, type, point
    bool Covered(uint8_t device, uint8_t pointType, int32_t point) const;

    std::string m_base;
    bool m_everyTime;
    std::set<BlockKey> m_blocks;               // the live blocks
    std::map<PointKey, uint16_t> m_published;  // the last value published per point
};

// Messages waiting for the broker, at most bound of them, taken in the order
// they came. Past the bound the oldest frame is dropped, and only when no
// frame is left the oldest value or clear: frames never push out what the
// point topics keep. Each dropped message is counted by its kind.
class PublishQueue {
public:
    explicit PublishQueue(size_t bound) : m_bound(bound == 0 ? 1 : bound) {}

    void Push(Message message);
    // Messages taken earlier that did not reach the broker go back in front
    // of the rest, oldest first; the bound holds for them too.
    void Requeue(std::vector<Message> older);
    std::optional<Message> Pop();
    // Lets every value and clear go, uncounted: what a resend of the
    // retained state (RetainedMirror) stands for. Frames stay.
    void DiscardValues() { m_values.clear(); }
    size_t Size() const { return m_values.size() + m_frames.size(); }
    uint64_t Dropped() const { return m_droppedValues + m_droppedFrames; }
    uint64_t DroppedValues() const { return m_droppedValues; }  // values and clears
    uint64_t DroppedFrames() const { return m_droppedFrames; }

private:
    using Queued = std::pair<int64_t, Message>;  // arrival order, message
    void Trim();

    size_t m_bound;
    std::deque<Queued> m_values;  // values and clears
    std::deque<Queued> m_frames;
    int64_t m_nextBack = 0;    // the order of the next pushed message
    int64_t m_nextFront = -1;  // of the next requeued one, counting down
    uint64_t m_droppedValues = 0;
    uint64_t m_droppedFrames = 0;
};

// The retained state the broker should hold: the last retained message of
// each topic, an empty one for a topic cleared. A publisher that lost
// messages (the queue dropped some, a connection went) sends it all again,
// so that the broker ends up with what Modbus/TCP serves.
class RetainedMirror {
public:
    // Keeps a retained message; others are not state, and are ignored.
    void Note(const Message& message);
    // The first message after the topic after (from the first with none), in
    // topic order; with expiringOnly, only values that expire. Topics noted
    // while a walk goes on are met when they sort after where it stands.
    std::optional<Message> After(const std::string* after, bool expiringOnly) const;
    size_t Size() const { return m_messages.size(); }

private:
    std::map<std::string, Message> m_messages;
};

// Why a connection to the broker failed, or that it holds.
enum class ConnectProblem {
    None,           // connected
    Unreachable,    // no TCP connection (refused, no route, name not found)
    Closed,         // the broker closed it before it accepted it
    Credentials,    // refused the user name or password
    NotAuthorised,  // refused this client
    Refused,        // refused for another reason (its code)
    Untrusted,      // TLS: the certificate does not check against the CAs
    NameMismatch,   // TLS: the certificate is for another host name
    Tls,            // TLS: the handshake failed otherwise
    Lost,           // an accepted connection went
};
// The problem a refusing CONNACK code means, under MQTT 5 codes or 3.1.1's.
// withUser: a user name was given, so that "not authorised" (what mosquitto
// answers a wrong password with) is about the user name or password.
ConnectProblem ProblemOfConnack(int code, bool mqtt5, bool withUser);
// Whether a CONNACK code says the broker does not speak the version asked.
bool RefusesProtocolVersion(int code);
// The line for standard error: "MQTT: broker HOST:PORT refused the user name
// or password", "... not reachable, retrying in 4 s", "MQTT: connected to
// broker HOST:PORT (MQTT 5)". code: a refusal's; retryMs: the next wait.
std::string ConnectProblemText(const BrokerAddress& broker, ConnectProblem problem, int code,
                               uint32_t retryMs, bool mqtt5);

// The wait before reconnection attempt number attempt (0 for the first after
// a loss): first, doubled each time, at most max.
uint32_t BackoffMs(uint32_t firstMs, uint32_t maxMs, uint32_t attempt);

// The publisher's lines of the statistics, each "label value" and a newline:
// published, dropped in all, then dropped values (with clears) and frames,
// and the connect attempts that failed.
std::string PublisherReport(uint64_t published, uint64_t droppedValues, uint64_t droppedFrames,
                            uint64_t failedConnects);

// What the password file's permission bits refuse: a file that any user can
// read or write; "" when they are fine.
std::string PasswordFileProblem(uint32_t mode);
// The password: the file's first line without its line end.
std::string PasswordFromFile(std::string_view content);

}  // namespace mqtt
