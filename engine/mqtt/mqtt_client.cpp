#include "mqtt_client.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace mqtt {

namespace {

constexpr int kKeepAliveSeconds = 30;
// The network thread looks at the keep-alive at least this often.
constexpr int kPollMs = 1000;
// How long Stop waits for the broker to take "offline".
constexpr auto kStopWait = std::chrono::milliseconds(1000);
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// A connect handed to a thread of its own: the name lookup, the TCP connect
// and the TLS handshake all block, for up to the kernel's connect time-out
// on a host that drops them, and Stop must not wait that long. When the
// publisher gives up on it, the thread destroys the client itself.
struct ConnectAttempt {
    ~ConnectAttempt() {
        if (doneFd >= 0) close(doneFd);
    }
    std::mutex lock;
    mosquitto* client = nullptr;
    bool done = false;
    bool abandoned = false;
    int rc = MOSQ_ERR_UNKNOWN;
    int doneFd = -1;  // written when done
};

void InitLibrary() {
    static const int kInit = mosquitto_lib_init();
    (void)kInit;
}

}  // namespace

Publisher::Publisher(ClientSettings settings)
    : m_settings(std::move(settings)),
      m_topics(m_settings.base, m_settings.everyTime),
      m_queue(m_settings.queueBound) {
    if (m_settings.profile)
        m_named = std::make_unique<NamedTopics>(m_settings.base, m_settings.everyTime,
                                                m_settings.profile);
}

Publisher::~Publisher() {
    Stop();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

bool Publisher::Start(std::string& error) {
    InitLibrary();
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        error = "cannot make an event descriptor";
        return false;
    }
    // A client that can't even be set up (a CA file that won't load) fails
    // here, once, instead of on every attempt.
    mosquitto* probe = NewClient();
    if (probe == nullptr) {
        error = m_settings.broker.tls ? "cannot set up TLS (is the CA file readable?)"
                                      : "cannot set up the client";
        return false;
    }
    mosquitto_destroy(probe);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void Publisher::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_stopSignal.notify_all();
    Wake();
    if (m_thread.joinable()) m_thread.join();
}

MonitorEngine::PointObserver Publisher::Observer() {
    return {[this](const PointBlock& block) { Refreshed(block); },
            [this](const PointBlock& block) { Expired(block); }};
}

void Publisher::Refreshed(const PointBlock& block) {
    // Each new connection may be to a broker that kept nothing: every point
    // goes out once more, as its block is next refreshed.
    if (const uint64_t sessions = m_sessions.load(std::memory_order_relaxed);
        sessions != m_sessionsSeen) {
        m_sessionsSeen = sessions;
        m_topics.Republish();
        if (m_named) m_named->Republish();
    }
    std::vector<uint16_t> values(static_cast<size_t>(std::max(block.m_pointCount, 0)));
    for (int32_t i = 0; i < block.m_pointCount; ++i)
        values[static_cast<size_t>(i)] = block.LoadValue(i);
    m_topics.Refreshed(block.m_device, block.m_pointType, block.FirstPointNumber(), values.data(),
                       block.m_pointCount, m_scratch);
    if (m_named)
        m_named->Refreshed(block.m_device, block.m_pointType, block.FirstPointNumber(),
                           values.data(), block.m_pointCount, m_scratch);
    Enqueue(m_scratch);
}

void Publisher::Expired(const PointBlock& block) {
    m_topics.Expired(block.m_device, block.m_pointType, block.FirstPointNumber(),
                     block.m_pointCount, m_scratch);
    if (m_named)
        m_named->Expired(block.m_device, block.m_pointType, block.FirstPointNumber(),
                         block.m_pointCount, m_scratch);
    Enqueue(m_scratch);
}

void Publisher::Frame(std::string json) {
    if (!m_settings.frames) return;
    m_scratch.push_back({m_topics.FramesTopic(), std::move(json), 0, false, true});
    Enqueue(m_scratch);
}

void Publisher::Enqueue(std::vector<Message>& messages) {
    if (messages.empty()) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (Message& m : messages) m_queue.Push(std::move(m));
    }
    messages.clear();
    Wake();
}

void Publisher::Wake() {
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
}

PublisherCounts Publisher::Counts() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return {m_published,    m_queue.Dropped(),       m_queue.Size(),
            m_connected,    m_queue.DroppedValues(), m_queue.DroppedFrames(),
            m_connectsEnded};
}

mosquitto* Publisher::NewClient() {
    // A random client id and a clean session: each connection starts afresh,
    // and what it did not deliver goes back to our queue.
    mosquitto* client = mosquitto_new(nullptr, true, this);
    if (client == nullptr) return nullptr;
    bool ok = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311) ==
                  MOSQ_ERR_SUCCESS &&
              mosquitto_max_inflight_messages_set(client, kInflightWindow) == MOSQ_ERR_SUCCESS;
    if (ok && !m_settings.user.empty())
        ok = mosquitto_username_pw_set(
                 client, m_settings.user.c_str(),
                 m_settings.password.empty() ? nullptr : m_settings.password.c_str()) ==
             MOSQ_ERR_SUCCESS;
    if (ok && m_settings.broker.tls) {
        // The broker's certificate and host name are checked (no insecure mode).
        const bool ownCa = !m_settings.caFile.empty();
        ok = mosquitto_tls_set(client, ownCa ? m_settings.caFile.c_str() : nullptr,
                               ownCa ? nullptr : kSystemCaPath, nullptr, nullptr,
                               nullptr) == MOSQ_ERR_SUCCESS &&
             mosquitto_tls_opts_set(client, 1, nullptr, nullptr) == MOSQ_ERR_SUCCESS;
    }
    const std::string status = m_topics.StatusTopic();
    if (ok)
        ok = mosquitto_will_set(client, status.c_str(), static_cast<int>(std::strlen(kOffline)),
                                kOffline, 1, true) == MOSQ_ERR_SUCCESS;
    if (!ok) {
        mosquitto_destroy(client);
        return nullptr;
    }
    mosquitto_connect_callback_set(client, &Publisher::OnConnect);
    mosquitto_publish_callback_set(client, &Publisher::OnPublish);
    return client;
}

void Publisher::OnConnect(mosquitto*, void* self, int rc) {
    static_cast<Publisher*>(self)->m_connack = rc;
}

void Publisher::OnPublish(mosquitto*, void* self, int mid) {
    auto* publisher = static_cast<Publisher*>(self);
    if (mid == publisher->m_offlineMid) {
        publisher->m_offlineAcked = true;
        return;
    }
    if (publisher->m_inflight.erase(mid) == 0) {
        // Written inside mosquitto_publish, before its id was ours to note.
        publisher->m_earlyAcks.insert(mid);
        return;
    }
    std::lock_guard<std::mutex> lock(publisher->m_lock);
    ++publisher->m_published;
}

void Publisher::Run() {
    uint32_t attempt = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stopping) return;
        }
        mosquitto* client = NewClient();
        bool accepted = false;
        if (client != nullptr) {
            m_connack = -1;
            m_offlineMid = -1;
            m_earlyAcks.clear();
            const int rc = Connect(client);
            if (rc == kAbandoned) return;  // stopping; the client is the connect thread's now
            {
                std::lock_guard<std::mutex> lock(m_lock);
                ++m_connectsEnded;
            }
            if (rc == MOSQ_ERR_SUCCESS) accepted = Session(client);
            Requeue();
            mosquitto_destroy(client);
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_connected = false;
        }
        if (accepted) attempt = 0;
        WaitBackoff(BackoffMs(m_settings.firstBackoffMs, m_settings.maxBackoffMs, attempt));
        if (attempt < 32) ++attempt;
    }
}

int Publisher::Connect(mosquitto* client) {
    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->client = client;
    attempt->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (attempt->doneFd < 0) return MOSQ_ERR_ERRNO;
    try {
        std::thread([attempt, host = m_settings.broker.host, port = m_settings.broker.port] {
            const int rc =
                mosquitto_connect(attempt->client, host.c_str(), port, kKeepAliveSeconds);
            std::lock_guard<std::mutex> lock(attempt->lock);
            if (attempt->abandoned) {
                mosquitto_destroy(attempt->client);
                return;
            }
            attempt->done = true;
            attempt->rc = rc;
            const uint64_t one = 1;
            (void)!write(attempt->doneFd, &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        return MOSQ_ERR_ERRNO;  // no thread now: tried again after the back-off
    }
    for (;;) {
        pollfd fds[2] = {{attempt->doneFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (poll(fds, 2, kPollMs) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(m_wakeFd, &count, sizeof count);
        }
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            stopping = m_stopping;
        }
        std::lock_guard<std::mutex> lock(attempt->lock);
        if (attempt->done) return attempt->rc;
        if (stopping) {
            attempt->abandoned = true;
            return kAbandoned;
        }
    }
}

bool Publisher::Session(mosquitto* client) {
    bool online = false;
    for (;;) {
        const int socket = mosquitto_socket(client);
        if (socket < 0) return online;
        pollfd fds[2] = {
            {socket, static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0},
            {m_wakeFd, POLLIN, 0}};
        if (poll(fds, 2, kPollMs) < 0 && errno != EINTR) return online;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(m_wakeFd, &count, sizeof count);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            mosquitto_loop_read(client, 1) != MOSQ_ERR_SUCCESS)
            return online;
        if (mosquitto_want_write(client) && mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS)
            return online;
        if (mosquitto_loop_misc(client) != MOSQ_ERR_SUCCESS) return online;
        if (m_connack > 0) return false;  // refused: credentials, say; tried again later
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            stopping = m_stopping;
        }
        if (m_connack == 0 && !online) {
            online = true;
            m_sessions.fetch_add(1, std::memory_order_relaxed);
            mosquitto_publish(client, nullptr, m_topics.StatusTopic().c_str(),
                              static_cast<int>(std::strlen(kOnline)), kOnline, 1, true);
            std::lock_guard<std::mutex> lock(m_lock);
            m_connected = true;
        }
        if (stopping) {
            if (!online) return false;
            m_offlineAcked = false;
            if (mosquitto_publish(client, &m_offlineMid, m_topics.StatusTopic().c_str(),
                                  static_cast<int>(std::strlen(kOffline)), kOffline, 1,
                                  true) != MOSQ_ERR_SUCCESS)
                m_offlineAcked = true;
            if (m_earlyAcks.count(m_offlineMid) != 0) m_offlineAcked = true;
            const auto until = std::chrono::steady_clock::now() + kStopWait;
            // Until everything in flight and "offline" are acknowledged, or the time is up.
            while ((!m_inflight.empty() || !m_offlineAcked) &&
                   std::chrono::steady_clock::now() < until) {
                pollfd fd{mosquitto_socket(client),
                          static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)),
                          0};
                if (fd.fd < 0 || poll(&fd, 1, 50) < 0) break;
                if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                    mosquitto_loop_read(client, 1) != MOSQ_ERR_SUCCESS)
                    break;
                if (mosquitto_want_write(client) &&
                    mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS)
                    break;
            }
            mosquitto_disconnect(client);
            mosquitto_loop_write(client, 1);
            return true;
        }
        if (online) Fill(client);
    }
}

void Publisher::Fill(mosquitto* client) {
    while (m_inflight.size() < kInflightWindow) {
        std::optional<Message> next;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            next = m_queue.Pop();
        }
        if (!next) return;
        int mid = 0;
        const int rc = mosquitto_publish(client, &mid, next->topic.c_str(),
                                         static_cast<int>(next->payload.size()),
                                         next->payload.data(), next->qos, next->retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Not taken (the connection is going): back in front.
            std::lock_guard<std::mutex> lock(m_lock);
            std::vector<Message> back;
            back.push_back(std::move(*next));
            m_queue.Requeue(std::move(back));
            return;
        }
        // QoS 0 counts as published once written; OnPublish says so then too.
        if (m_earlyAcks.erase(mid) != 0) {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_published;
        } else {
            m_inflight.emplace(mid, std::move(*next));
        }
    }
}

void Publisher::Requeue() {
    if (m_inflight.empty()) return;
    std::vector<Message> older;
    older.reserve(m_inflight.size());
    // Message ids rise with each publish (they wrap only past 65535).
    for (auto& [mid, message] : m_inflight) older.push_back(std::move(message));
    m_inflight.clear();
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.Requeue(std::move(older));
}

void Publisher::WaitBackoff(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

}  // namespace mqtt
