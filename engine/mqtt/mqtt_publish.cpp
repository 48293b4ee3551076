/*
 * Turns a broker URL and blocks of point values into checked addresses, topics and messages, and
 * keeps the messages until they can be sent. PointTopics compares each refreshed block with what
 * it last put out and appends messages to the caller's list; PublishQueue holds messages in
 * arrival order under a bound, and RetainedMirror keeps the latest retained message of each topic
 * so that the state can be sent again. The remaining functions turn connection results, waits and
 * counters into codes and text. Nothing here opens a socket or takes a lock, so objects shared
 * between threads need a lock held by the caller.
 */
#include "mqtt_publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace mqtt {

namespace {

// The colon is left out, so an IPv6 host passes only through the bracket branch of ParseBrokerUrl,
// which allows it separately.
bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Printable ASCII without the space; bytes past 0x7f are negative chars here.
bool IsSafeTopicChar(char c) { return c > ' ' && c < 0x7f && c != '/' && c != '+' && c != '#'; }

}  // namespace

std::optional<BrokerAddress> ParseBrokerUrl(std::string_view url, std::string& error) {
    BrokerAddress broker;
    constexpr std::string_view kPlain = "mqtt://", kTls = "mqtts://";
    if (url.substr(0, kPlain.size()) == kPlain) {
        url.remove_prefix(kPlain.size());
    } else if (url.substr(0, kTls.size()) == kTls) {
        url.remove_prefix(kTls.size());
        broker.tls = true;
        broker.port = kDefaultTlsPort;
    } else {
        error = "must start with mqtt:// or mqtts://";
        return std::nullopt;
    }
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // Tested before the path, so that a URL with both credentials and a path is told about the
    // credentials.
    if (url.find('@') != std::string_view::npos) {
        error = "must not hold a user or password (use --mqtt-user and --mqtt-password-file)";
        return std::nullopt;
    }
    if (url.find('/') != std::string_view::npos) {
        error = "must not have a path";
        return std::nullopt;
    }
    std::string_view port;
    if (!url.empty() && url.front() == '[') {
        const size_t close = url.find(']');
        if (close == std::string_view::npos) {
            error = "has an unclosed [";
            return std::nullopt;
        }
        // For "[::1]:1884" close is 4, so the host becomes "::1" and rest is ":1884". The brackets
        // are not kept in host; BrokerUrlText and ConnectProblemText put them back when they see a
        // colon.
        broker.host = std::string(url.substr(1, close - 1));
        const std::string_view rest = url.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            error = "has text after ]";
            return std::nullopt;
        }
        if (!rest.empty()) port = rest.substr(1);
        const bool ipv6 =
            !broker.host.empty() && std::all_of(broker.host.begin(), broker.host.end(),
                                                [](char c) { return IsHostChar(c) || c == ':'; });
        if (!ipv6) {
            error = "has a bad address in []";
            return std::nullopt;
        }
        if (!rest.empty() && port.empty()) {
            error = "has an empty port";
            return std::nullopt;
        }
    } else {
        // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" gives
        // host "fe80" and port ":1", which the digit check refuses.
        const size_t colon = url.find(':');
        broker.host = std::string(url.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = url.substr(colon + 1);
            if (port.empty()) {
                error = "has an empty port";
                return std::nullopt;
            }
        }
        if (broker.host.empty() ||
            !std::all_of(broker.host.begin(), broker.host.end(), IsHostChar)) {
            error = "needs a host name or address";
            return std::nullopt;
        }
    }
    if (!port.empty()) {
        uint32_t value = 0;
        for (char c : port) {
            // The range is tested before each multiplication, so value never exceeds 655359 and
            // can't wrap however long the text is. A bad character or too many digits resets it to
            // 0, which the check after the loop refuses along with a literal "0"; "65536" ends the
            // loop intact and is refused there as too large.
            if (c < '0' || c > '9' || value > 65535) {
                value = 0;
                break;
            }
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        if (value < 1 || value > 65535) {
            error = "has a port that is not 1 to 65535";
            return std::nullopt;
        }
        broker.port = static_cast<uint16_t>(value);
    }
    return broker;
}

std::string BrokerUrlText(const BrokerAddress& broker) {
    const bool ipv6 = broker.host.find(':') != std::string::npos;
    return std::string(broker.tls ? "mqtts://" : "mqtt://") + (ipv6 ? "[" : "") + broker.host +
           (ipv6 ? "]" : "") + ":" + std::to_string(broker.port);
}

bool IsSafeTopicLevel(std::string_view level) {
    return !level.empty() && level.front() != '$' &&
           std::all_of(level.begin(), level.end(), IsSafeTopicChar);
}

bool IsSafeTopicPrefix(std::string_view prefix) {
    if (prefix.empty() || prefix.front() == '$') return false;
    for (;;) {
        const size_t slash = prefix.find('/');
        // Each level must pass by itself, so "a//b" and "a/" fail on their empty level and "a/$b"
        // on its dollar sign. With no slash left, substr takes the whole remainder as the last
        // level.
        if (!IsSafeTopicLevel(prefix.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        prefix.remove_prefix(slash + 1);
    }
}

std::string SafeTopicLevel(std::string_view text) {
    std::string level;
    // Works on bytes, not characters: a letter that takes two bytes in UTF-8 becomes two
    // underscores. Different texts can therefore give the same level.
    for (char c : text) level += IsSafeTopicChar(c) ? c : '_';
    if (level.empty()) return "line";
    if (level.front() == '$') level.front() = '_';
    return level;
}

// The empty result doubles as the validity test: Refreshed ignores a block whose type has no name.
std::string_view PointTypeName(uint8_t pointType) {
    switch (pointType) {
        case 1: return "coil";
        case 2: return "discrete";
        case 3: return "holding";
        case 4: return "input";
        default: return "";
    }
}

PointTopics::PointTopics(std::string base, bool everyTime)
    : m_base(std::move(base)), m_everyTime(everyTime) {}

std::string PointTopics::PointTopic(uint8_t device, uint8_t pointType, int32_t point) const {
    std::string topic = m_base;
    topic += '/';
    topic += std::to_string(device);
    topic += '/';
    topic += PointTypeName(pointType);
    topic += '/';
    topic += std::to_string(point);
    return topic;
}

void PointTopics::Refreshed(uint8_t device, uint8_t pointType, int32_t firstPoint,
                            const uint16_t* values, int32_t count, std::vector<Message>& out) {
    if (PointTypeName(pointType).empty() || count <= 0) return;
    // Recorded even when no value changed, because Covered and Expired rely on the set of live
    // blocks. Refreshing the same block again leaves the set as it is.
    m_blocks.emplace(device, pointType, firstPoint, count);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t point = firstPoint + i;
        // try_emplace inserts only when the point has no entry, so a first value always goes out,
        // even 0. After {5, 7}, a refresh with {5, 8} appends only the second point unless
        // m_everyTime is set. The entry records what was appended to out, not what reached the
        // broker.
        const auto [entry, fresh] = m_published.try_emplace({device, pointType, point}, values[i]);
        if (!fresh) {
            if (!m_everyTime && entry->second == values[i]) continue;
            entry->second = values[i];
        }
        out.push_back({PointTopic(device, pointType, point), std::to_string(values[i])});
    }
}

bool PointTopics::Covered(uint8_t device, uint8_t pointType, int32_t point) const {
    // INT32_MIN in the last two fields sorts before any real block, so the walk starts at the
    // first block of this device and type. A block that ends too early does not stop the search,
    // since a later one may still reach the point. First 10 with count 5 covers 10 to 14.
    for (auto it = m_blocks.lower_bound({device, pointType, INT32_MIN, INT32_MIN});
         it != m_blocks.end() && std::get<0>(*it) == device && std::get<1>(*it) == pointType;
         ++it) {
        const int32_t first = std::get<2>(*it);
        if (first > point) break;  // ordered by first point
        if (point < first + std::get<3>(*it)) return true;
    }
    return false;
}

void PointTopics::Expired(uint8_t device, uint8_t pointType, int32_t firstPoint, int32_t count,
                          std::vector<Message>& out) {
    // The block must leave the set before the loop, or Covered would find it and nothing would be
    // cleared. Only an exact match of all four fields counts, so an unknown or already expired
    // block does nothing. With 1 to 10 and 6 to 15 live, expiring the first clears only 1 to 5.
    if (m_blocks.erase({device, pointType, firstPoint, count}) == 0) return;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t point = firstPoint + i;
        if (Covered(device, pointType, point)) continue;
        // Without this, a later refresh with the same value would look unchanged and the cleared
        // topic would stay empty.
        m_published.erase({device, pointType, point});
        out.push_back({PointTopic(device, pointType, point), std::string()});
    }
}

// Both deques number their messages from the same counter, which lets Pop restore the arrival
// order across them. When the queue is full of values, a pushed frame is the one Trim drops at
// once.
void PublishQueue::Push(Message message) {
    (message.frame ? m_frames : m_values).emplace_back(m_nextBack++, std::move(message));
    Trim();
}

void PublishQueue::Requeue(std::vector<Message> older) {
    // The newest first, each in front of the one after it.
    for (auto it = older.rbegin(); it != older.rend(); ++it)
        (it->frame ? m_frames : m_values).emplace_front(m_nextFront--, std::move(*it));
    Trim();
}

std::optional<Message> PublishQueue::Pop() {
    std::deque<Queued>* from = nullptr;
    // Each deque is ordered by number, so comparing the two fronts finds the oldest message. With
    // both empty this picks m_values, and the check below returns nothing.
    if (m_frames.empty() || (!m_values.empty() && m_values.front().first < m_frames.front().first))
        from = &m_values;
    else
        from = &m_frames;
    if (from->empty()) return std::nullopt;
    Message front = std::move(from->front().second);
    from->pop_front();
    return front;
}

void PublishQueue::Trim() {
    while (Size() > m_bound) {
        if (!m_frames.empty()) {
            m_frames.pop_front();
            ++m_droppedFrames;
        } else {
            m_values.pop_front();
            ++m_droppedValues;
        }
    }
}

// A clear replaces the value but keeps its topic in the map, so that a resend also repeats the
// clear.
void RetainedMirror::Note(const Message& message) {
    if (!message.retain || message.frame) return;
    m_messages.insert_or_assign(message.topic, message);
}

std::optional<Message> RetainedMirror::After(const std::string* after, bool expiringOnly) const {
    // upper_bound finds the next topic even if the given one is not in the map. A caller walks the
    // state by passing back the topic it last received. Cleared topics are skipped when
    // expiringOnly is set, as they have no value to keep alive.
    for (auto it = after == nullptr ? m_messages.begin() : m_messages.upper_bound(*after);
         it != m_messages.end(); ++it)
        if (!expiringOnly || (it->second.expires && !it->second.payload.empty())) return it->second;
    return std::nullopt;
}

// The same number means different things in the two versions: 5 is "not authorised" under 3.1.1,
// but with mqtt5 set it falls through to Refused.
ConnectProblem ProblemOfConnack(int code, bool mqtt5, bool withUser) {
    constexpr int kBadUserOrPassword311 = 4, kNotAuthorised311 = 5;
    constexpr int kBadUserOrPassword5 = 0x86, kNotAuthorised5 = 0x87;
    if (code == (mqtt5 ? kBadUserOrPassword5 : kBadUserOrPassword311))
        return ConnectProblem::Credentials;
    if (code == (mqtt5 ? kNotAuthorised5 : kNotAuthorised311))
        return withUser ? ConnectProblem::Credentials : ConnectProblem::NotAuthorised;
    return ConnectProblem::Refused;
}

// No version is needed, since a 3.1.1 broker may answer an MQTT 5 connect with its own code, and
// neither value is a different refusal in the other version.
bool RefusesProtocolVersion(int code) {
    // 3.1.1's "unacceptable protocol version", and MQTT 5's "unsupported".
    return code == 1 || code == 0x84;
}

namespace {

// Whole seconds print without a fraction: 250 gives "250 ms", 4000 "4 s" and 1500 "1.5 s".
std::string WaitText(uint32_t ms) {
    if (ms < 1000) return std::to_string(ms) + " ms";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

}  // namespace

std::string ConnectProblemText(const BrokerAddress& broker, ConnectProblem problem, int code,
                               uint32_t retryMs, bool mqtt5) {
    const bool ipv6 = broker.host.find(':') != std::string::npos;
    const std::string where =
        (ipv6 ? "[" : "") + broker.host + (ipv6 ? "]" : "") + ":" + std::to_string(broker.port);
    // Built for every problem but added only to some: the texts about credentials, authorisation
    // and certificates leave the wait out. The code appears only in the Refused text.
    const std::string retry = ", retrying in " + WaitText(retryMs);
    switch (problem) {
        case ConnectProblem::None:
            return "MQTT: connected to broker " + where + (mqtt5 ? " (MQTT 5)" : " (MQTT 3.1.1)");
        case ConnectProblem::Unreachable: return "MQTT: broker " + where + " not reachable" + retry;
        case ConnectProblem::Closed:
            return "MQTT: broker " + where + " closed the connection before accepting it" + retry;
        case ConnectProblem::Credentials:
            return "MQTT: broker " + where + " refused the user name or password";
        case ConnectProblem::NotAuthorised:
            return "MQTT: broker " + where +
                   " refused this client (not authorised; it may want a user name)";
        case ConnectProblem::Refused:
            return "MQTT: broker " + where + " refused the connection (reason " +
                   std::to_string(code) + ")" + retry;
        case ConnectProblem::Untrusted: return "MQTT: broker " + where + " certificate not trusted";
        case ConnectProblem::NameMismatch:
            return "MQTT: broker " + where + " certificate is not for the host name " + broker.host;
        case ConnectProblem::Tls: return "MQTT: broker " + where + " TLS handshake failed" + retry;
        case ConnectProblem::Lost: return "MQTT: broker " + where + " connection lost" + retry;
    }
    return {};
}

uint32_t BackoffMs(uint32_t firstMs, uint32_t maxMs, uint32_t attempt) {
    // 64 bits keep the last doubling from wrapping, as delay may be just under a 32-bit maximum
    // before it. With 1000 and 60000, attempt 5 gives 32000, and attempt 6 reaches 64000 and is
    // cut to 60000. The loop ends once the maximum is reached, so a high attempt number costs
    // nothing more.
    uint64_t delay = firstMs;
    for (uint32_t i = 0; i < attempt && delay < maxMs; ++i) delay *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(delay, maxMs));
}

std::string PublisherReport(uint64_t published, uint64_t droppedValues, uint64_t droppedFrames,
                            uint64_t failedConnects) {
    return "MQTT Messages Published: " + std::to_string(published) +
           "\nMQTT Messages Dropped: " + std::to_string(droppedValues + droppedFrames) +
           "\nMQTT Values Dropped: " + std::to_string(droppedValues) +
           "\nMQTT Frames Dropped: " + std::to_string(droppedFrames) +
           "\nMQTT Failed Connects: " + std::to_string(failedConnects) + "\n";
}

std::string PasswordFileProblem(uint32_t mode) {
    // Only the bits for other users are tested: 0644 is refused, 0640 gives "".
    if ((mode & (S_IROTH | S_IWOTH)) != 0)
        return "can be read or written by any user (chmod o-rw it)";
    return {};
}

std::string PasswordFromFile(std::string_view content) {
    // Without a newline, find returns npos and the whole content is the line. Just one carriage
    // return is removed, for files with CRLF line ends; spaces stay part of the password.
    std::string_view line = content.substr(0, content.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

}  // namespace mqtt
