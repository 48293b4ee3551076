// The MQTT publisher's network side over libmosquitto, on a thread of its
// own: the engine's hooks only put messages in the bounded queue, so a slow
// or absent broker never holds up capture or the Modbus/TCP server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_stats.h"
#include "monitor_engine.h"
#include "mqtt_publish.h"
#include "named_topics.h"

struct mosquitto;

namespace mqtt {

// Unacknowledged messages at most: libmosquitto would queue past its own
// limit without a bound, so our queue stays the only buffer.
constexpr size_t kInflightWindow = 100;

struct ClientSettings {
    BrokerAddress broker;
    std::string user;      // empty: none
    std::string password;  // held here only; never logged
    std::string caFile;  // mqtts: the broker's certificate is checked against this, or the system's
    std::string base;    // "<prefix>/<line>"
    bool everyTime = false;
    bool frames = false;
    size_t queueBound = kDefaultQueueBound;
    uint32_t firstBackoffMs = kDefaultFirstBackoffMs;
    uint32_t maxBackoffMs = kMaxBackoffMs;
    // Retained point values expire on an MQTT 5 broker after this many
    // seconds (the stale-data time), and are sent again before that while
    // they are fresh; 0: they never expire.
    uint32_t expirySeconds = 0;
    // MQTT 5 first, 3.1.1 when the broker refuses it; false: 3.1.1 only.
    bool mqtt5 = true;
    // none: raw topics only. Its device names also give availability a
    // second topic.
    std::shared_ptr<const profile::Profile> profile;
};

struct PublisherCounts {
    uint64_t published = 0;  // handed to the broker (acknowledged for QoS 1)
    uint64_t dropped = 0;    // pushed out of the full queue
    size_t queued = 0;
    bool connected = false;
    uint64_t droppedValues = 0;   // of dropped: values and clears
    uint64_t droppedFrames = 0;   // of dropped: frames, which go first
    uint64_t connectsEnded = 0;   // connect attempts that came to an end, either way
    uint64_t failedConnects = 0;  // of those: not accepted (unreachable, refused, TLS)
    bool mqtt5 = false;           // the connection speaks MQTT 5
};

class Publisher {
public:
    explicit Publisher(ClientSettings settings);
    ~Publisher();  // Stop()
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Starts the network thread, which connects and reconnects on its own;
    // false (with the reason) when the client can't be set up at all.
    bool Start(std::string& error);
    // Publishes "offline", disconnects cleanly and ends the thread; waits at
    // most about a second for a broker that does not answer. A connect still
    // under way (a host that drops it) is left to end on its own thread.
    void Stop();

    // The engine's hooks (its thread): only enqueue.
    MonitorEngine::PointObserver Observer();
    void Refreshed(const PointBlock& block);
    void Expired(const PointBlock& block);
    // A device went online or offline (Unknown: nothing).
    void AvailabilityChanged(uint8_t device, Availability state);
    // One decoded frame as JSON, when frames are on.
    void Frame(std::string json);
    bool FramesOn() const { return m_settings.frames; }

    PublisherCounts Counts() const;
    // Lines for standard error since the last call, one per change of the
    // connection's state: what failed, and connected again.
    std::vector<std::string> TakeNotices();
    const ClientSettings& Settings() const { return m_settings; }

private:
    void Enqueue(std::vector<Message>& messages);
    void Wake();
    void Run();
    mosquitto* NewClient();
    // mosquitto_connect, waited for until it ends or Stop: its result, or
    // kAbandoned on Stop, when the client passed to the connect's own thread.
    static constexpr int kAbandoned = -1000;
    int Connect(mosquitto* client);
    // One connection, until it is lost or Stop; true when it was accepted
    // (a refusal leaves its code in m_connack).
    bool Session(mosquitto* client);
    // The next message to send: the retained state first while a resend of
    // it runs, then the queue. Called with m_lock held.
    std::optional<Message> NextMessage();
    // Says problem once, when it differs from the last one said.
    void Notice(ConnectProblem problem, int code, uint32_t retryMs);
    // Moves queued messages to libmosquitto while few are unacknowledged.
    void Fill(mosquitto* client);
    bool PublishNow(mosquitto* client, const Message& message, int* mid);
    void Requeue();
    void WaitBackoff(uint32_t ms);

    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);

    const ClientSettings m_settings;
    PointTopics m_topics;  // the engine's thread only
    std::vector<Message> m_scratch;
    // With a profile; the engine's thread only.
    std::unique_ptr<NamedTopics> m_named;

    mutable std::mutex m_lock;
    std::condition_variable m_stopSignal;
    PublishQueue m_queue;
    uint64_t m_published = 0;
    bool m_connected = false;
    uint64_t m_connectsEnded = 0;
    uint64_t m_failedConnects = 0;
    bool m_stopping = false;
    RetainedMirror m_mirror;
    uint64_t m_droppedValuesSeen = 0;
    bool m_resendAll = false;  // asked for: after drops, and at each new connection
    // A resend under way: of all, or of the values that expire.
    enum class Resend { None, All, Expiring } m_resend = Resend::None;
    std::optional<std::string> m_resendAfter;  // the last topic it sent
    std::vector<std::string> m_notices;
    bool m_mqtt5Session = false;

    // The network thread's own.
    std::map<int, Message> m_inflight;  // by message id, until acknowledged
    std::set<int> m_earlyAcks;          // acknowledged before their id was noted
    int m_connack = -1;                 // -1: none yet; 0: accepted
    int m_offlineMid = -1;
    bool m_offlineAcked = false;
    int m_wakeFd = -1;
    int m_protocol = 0;  // the version the next connect asks for
    ConnectProblem m_lastProblem = ConnectProblem::None;
    int m_lastCode = 0;
    bool m_said = false;  // m_lastProblem has been said
    std::thread m_thread;
};

}  // namespace mqtt
