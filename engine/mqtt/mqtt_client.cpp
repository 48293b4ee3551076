/*
 * Publishes point values, device availability and line frames to an MQTT broker through
 * libmosquitto. The engine's callbacks turn each change into messages, which Enqueue notes in a
 * mirror of the latest state and pushes on a bounded queue, both under m_lock, before it wakes the
 * network thread through an event descriptor. That thread, begun by Start and joined by Stop, runs
 * one client after another: connect, session, take back what was not acknowledged, back off.
 * Within a session Fill keeps a window of messages in flight, taken first from the mirror when a
 * resend is due and then from the queue. The in-flight table and the acknowledgement state belong
 * to the network thread and need no lock, while m_scratch belongs to the thread that reports the
 * changes.
 */
#include "mqtt_client.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace mqtt {

namespace {

// The pings come from mosquitto_loop_misc, which Session calls once a round, so a round must stay
// well below this.
constexpr int kKeepAliveSeconds = 30;
// The network thread looks at the keep-alive at least this often.
constexpr int kPollMs = 1000;
// How long Stop waits for the broker to take "offline".
constexpr auto kStopWait = std::chrono::milliseconds(1000);
// Used by both NewClient and DiagnoseTls, so that the diagnosis judges by the same roots as the
// client it explains.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// A connect handed to a thread of its own: the name lookup, the TCP connect
// and the TLS handshake all block, for up to the kernel's connect time-out
// on a host that drops them, and Stop must not wait that long. When the
// publisher gives up on it, the thread destroys the client itself.
struct ConnectAttempt {
    // Runs when the last of the two holders lets go, so neither the waiting publisher nor the
    // connect thread can find the descriptor closed under it.
    ~ConnectAttempt() {
        if (doneFd >= 0) close(doneFd);
    }
    // Guards done, abandoned and rc. Whichever of done and abandoned is set first settles who
    // destroys the client.
    std::mutex lock;
    mosquitto* client = nullptr;
    bool done = false;
    bool abandoned = false;
    int rc = MOSQ_ERR_UNKNOWN;
    int doneFd = -1;  // written when done
};

// A function-local static is initialised once even if several publishers start at the same moment.
void InitLibrary() {
    static const int kInit = mosquitto_lib_init();
    (void)kInit;
}

// How long a look at a failed TLS handshake may take.
constexpr int kDiagnosisMs = 2000;

// Returns a connected, blocking socket that the caller must close, or -1. The limit holds for each
// address, not for the whole call: with ms = 2000 and three addresses that don't answer, the
// connects take up to 6 seconds, on top of the name lookup.
int DialWithin(const std::string& host, uint16_t port, int ms) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        pollfd p{fd, POLLOUT, 0};
        // A non-blocking connect normally reports EINPROGRESS. Becoming writable only means that
        // the attempt has ended, so SO_ERROR has to tell whether it succeeded; a poll that times
        // out returns 0 and counts as a failure too.
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 &&
            (errno != EINPROGRESS || poll(&p, 1, ms) != 1 ||
             getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        // The handshake below blocks, each read and write bounded.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Split into seconds and microseconds: 2000 ms gives {2, 0}, and 2500 ms would give {2,
        // 500000}.
        const timeval limit{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// Why the client's TLS handshake failed: one of our own with the same
// checks, as the client keeps no verify result once it has given up. None:
// this one passed them.
ConnectProblem DiagnoseTls(const ClientSettings& settings, const char* systemCaPath) {
    const int fd = DialWithin(settings.broker.host, settings.broker.port, kDiagnosisMs);
    if (fd < 0) return ConnectProblem::Unreachable;
    // Stays the answer when the context or the session can't be made, or when the handshake itself
    // does not complete.
    ConnectProblem problem = ConnectProblem::Tls;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = context == nullptr ? nullptr : SSL_new(context);
    if (ssl != nullptr) {
        const bool ownCa = !settings.caFile.empty();
        SSL_CTX_load_verify_locations(context, ownCa ? settings.caFile.c_str() : nullptr,
                                      ownCa ? nullptr : systemCaPath);
        // Verified, but not refused: the handshake ends and keeps its result.
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
        const std::string& host = settings.broker.host;
        // This succeeds only when the host is an address literal, which is then compared with the
        // certificate's address entries. Anything else is checked as a host name and also sent as
        // SNI, which carries names only, so that a server with several certificates picks the
        // right one.
        if (X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) != 1) {
            X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
            SSL_set_tlsext_host_name(ssl, host.c_str());
        }
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            // Verification stops nothing here, so a completed handshake proves little until this
            // result is read. Failures other than a mismatch, an expired certificate for one, come
            // out as Untrusted.
            const long verified = SSL_get_verify_result(ssl);
            if (verified == X509_V_ERR_HOSTNAME_MISMATCH ||
                verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
                problem = ConnectProblem::NameMismatch;
            else
                problem = verified == X509_V_OK ? ConnectProblem::None : ConnectProblem::Untrusted;
        }
        SSL_free(ssl);
    }
    if (context != nullptr) SSL_CTX_free(context);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
    close(fd);
    return problem;
}

}  // namespace

// The other members are built from m_settings, as the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so m_settings must stay declared
// ahead of them. m_protocol is only a first choice: Run lowers it when the broker refuses MQTT 5.
Publisher::Publisher(ClientSettings settings)
    : m_settings(std::move(settings)),
      m_topics(m_settings.base, m_settings.everyTime),
      m_queue(m_settings.queueBound),
      m_protocol(m_settings.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311) {
    // From here on a set m_named stands for a profile being there, and the callbacks test only the
    // pointer.
    if (m_settings.profile)
        m_named = std::make_unique<NamedTopics>(m_settings.base, m_settings.everyTime,
                                                m_settings.profile);
}

// The thread polls m_wakeFd, so it has to be joined before the descriptor is closed.
Publisher::~Publisher() {
    Stop();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

// The network thread runs only if this returns true. On false, error holds the text for the user
// and Stop finds nothing to join.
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
    // Only the settings were on trial; Run makes a fresh client for each attempt.
    mosquitto_destroy(probe);
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The flag is set under m_lock so that WaitBackoff can't test it and then miss the signal. The
// signal ends a back-off, Wake ends a poll in Connect or Session. A second call does no harm, as
// the thread is no longer joinable after the first.
void Publisher::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_stopSignal.notify_all();
    Wake();
    if (m_thread.joinable()) m_thread.join();
}

// The callbacks hold a bare this, so the publisher must outlive their use by the engine. They run
// with the engine's m_pointLock held and take m_lock inside it; code that holds m_lock must
// therefore never ask for m_pointLock, or the two threads could block each other.
MonitorEngine::PointObserver Publisher::Observer() {
    return {[this](const PointBlock& block) { Refreshed(block); },
            [this](const PointBlock& block) { Expired(block); }};
}

// Both topic sets add to m_scratch, which Enqueue left empty the last time, so one call queues the
// block's numbered and named messages together. It is used without a lock: the callbacks that fill
// it must all come from one thread.
void Publisher::Refreshed(const PointBlock& block) {
    const std::vector<uint16_t> values = block.LoadValues();
    m_topics.Refreshed(block.m_device, block.m_pointType, block.FirstPointNumber(), values.data(),
                       block.m_pointCount, m_scratch);
    if (m_named)
        m_named->Refreshed(block.m_device, block.m_pointType, block.FirstPointNumber(),
                           values.data(), block.m_pointCount, m_scratch);
    // Marks live values: PublishNow gives them an expiry interval under MQTT 5, and the periodic
    // resend asks the mirror for them alone.
    for (Message& m : m_scratch) m.expires = true;
    Enqueue(m_scratch);
}

// Needs only the block's address range, not its values, and leaves the messages without the mark
// that Refreshed sets.
void Publisher::Expired(const PointBlock& block) {
    m_topics.Expired(block.m_device, block.m_pointType, block.FirstPointNumber(),
                     block.m_pointCount, m_scratch);
    if (m_named)
        m_named->Expired(block.m_device, block.m_pointType, block.FirstPointNumber(),
                         block.m_pointCount, m_scratch);
    Enqueue(m_scratch);
}

// Unknown sends nothing, so what the broker holds for the device stays as it was.
void Publisher::AvailabilityChanged(uint8_t device, Availability state) {
    if (state == Availability::Unknown) return;
    const std::string payload = state == Availability::Online ? kOnline : kOffline;
    m_scratch.push_back({m_topics.AvailabilityTopic(std::to_string(device)), payload});
    // Without a profile the name is empty, and all_of holds for an empty range, so the digits test
    // turns it away as well. As an example of the other case, device 3 named "7" would write to
    // the topic of device 7.
    const std::string name = m_settings.profile ? m_settings.profile->DeviceName(device) : "";
    // A name that would be another level, a wildcard or a number of another
    // device's topic gets no topic of its own.
    if (IsSafeTopicLevel(name) &&
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        m_scratch.push_back({m_topics.AvailabilityTopic(name), payload});
    Enqueue(m_scratch);
}

void Publisher::Frame(std::string json) {
    if (!m_settings.frames) return;
    m_scratch.push_back({m_topics.FramesTopic(), std::move(json), 0, false, true});
    Enqueue(m_scratch);
}

// Takes the messages out of the vector and leaves it empty for the next callback. It never touches
// the network, so the engine's thread waits for no more than m_lock.
void Publisher::Enqueue(std::vector<Message>& messages) {
    if (messages.empty()) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (Message& m : messages) {
            // Noted before the push, which moves the message away.
            m_mirror.Note(m);
            m_queue.Push(std::move(m));
        }
        // Values the broker will not get: the retained state goes again.
        if (m_queue.DroppedValues() != m_droppedValuesSeen) {
            // The counter only has to differ: if 5 drops were seen and this batch makes it 7, 7 is
            // remembered and one full resend is asked for, however many values were lost.
            m_droppedValuesSeen = m_queue.DroppedValues();
            m_resendAll = true;
        }
    }
    messages.clear();
    Wake();
}

// The event descriptor adds up its writes, so several wakes may be read as one; Fill therefore
// goes on until the queue is empty or the window full. The write fails only when the counter is at
// its limit, and then the descriptor is readable already. Before Start there is nothing to wake,
// and messages simply wait in the queue.
void Publisher::Wake() {
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
}

// One lock over all the numbers makes them belong to the same moment. The values are matched to
// the fields of PublisherCounts by position, so both orders must change together.
PublisherCounts Publisher::Counts() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return {m_published,     m_queue.Dropped(),       m_queue.Size(),
            m_connected,     m_queue.DroppedValues(), m_queue.DroppedFrames(),
            m_connectsEnded, m_failedConnects,        m_mqtt5Session};
}

// Swapping empties the store, so a notice is handed out once.
std::vector<std::string> Publisher::TakeNotices() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> notices;
    notices.swap(m_notices);
    return notices;
}

// Repeats are dropped by problem and code; the wait is not compared, or a growing back-off would
// make a new notice each time. Unreachable, Unreachable, None, Unreachable gives three notices.
// The remembered values need no lock, as only the network thread calls this, but m_lock is taken
// below, so the caller must not hold it.
void Publisher::Notice(ConnectProblem problem, int code, uint32_t retryMs) {
    if (m_said && problem == m_lastProblem && code == m_lastCode) return;
    m_said = true;
    m_lastProblem = problem;
    m_lastCode = code;
    std::lock_guard<std::mutex> lock(m_lock);
    m_notices.push_back(ConnectProblemText(m_settings.broker, problem, code, retryMs,
                                           m_protocol == MQTT_PROTOCOL_V5));
}

// The caller owns the result. Each step runs only if those before it succeeded, and a failure
// anywhere destroys the client and returns null. Everything here must be set before the connect.
mosquitto* Publisher::NewClient() {
    // A random client id and a clean session: each connection starts afresh,
    // and what it did not deliver goes back to our queue.
    mosquitto* client = mosquitto_new(nullptr, true, this);
    if (client == nullptr) return nullptr;
    bool ok =
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, m_protocol) == MOSQ_ERR_SUCCESS &&
        mosquitto_max_inflight_messages_set(client, kInflightWindow) == MOSQ_ERR_SUCCESS;
    // An empty password is passed as null, so that none is sent at all.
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
    // The broker publishes this retained "offline" itself if the connection dies without a
    // DISCONNECT. After an orderly one it drops the will, which is why Session sends "offline" on
    // a stop.
    if (ok)
        ok = mosquitto_will_set(client, status.c_str(), static_cast<int>(std::strlen(kOffline)),
                                kOffline, 1, true) == MOSQ_ERR_SUCCESS;
    if (!ok) {
        mosquitto_destroy(client);
        return nullptr;
    }
    // Both callbacks run inside the library calls made by the network thread, which is why they
    // change its state without a lock.
    mosquitto_connect_callback_set(client, &Publisher::OnConnect);
    mosquitto_publish_callback_set(client, &Publisher::OnPublish);
    return client;
}

// m_connack is -1 until the broker replies, 0 once it accepts, and otherwise the refusing code.
// Session acts on it after its loop calls.
void Publisher::OnConnect(mosquitto*, void* self, int rc) {
    static_cast<Publisher*>(self)->m_connack = rc;
}

// The "offline" of a stop is sorted out first, as it is not in m_inflight and is not counted as
// published. An id that m_inflight doesn't know is kept for Fill to find.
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
    // Only the counter is shared with other threads, through Counts.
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
        bool otherVersion = false;  // refused MQTT 5: 3.1.1 at once
        ConnectProblem problem = ConnectProblem::Unreachable;
        int code = 0;
        if (client != nullptr) {
            // A new client numbers its messages afresh, so ids left from the one before would
            // match the wrong messages.
            m_connack = -1;
            m_offlineMid = -1;
            m_earlyAcks.clear();
            const int rc = Connect(client);
            // The client must not be touched after this, and nothing needs requeueing, as no
            // session had begun.
            if (rc == kAbandoned) return;  // stopping; the client is the connect thread's now
            {
                std::lock_guard<std::mutex> lock(m_lock);
                ++m_connectsEnded;
            }
            if (rc == MOSQ_ERR_SUCCESS) accepted = Session(client);
            // The CONNACK's refusing code, even when the client closed before the loop saw it.
            const int refusal = !accepted && m_connack > 0 ? m_connack : -1;
            // Kept from before the fallback below, since the refusing code has to be read by the
            // rules of the version that was actually offered.
            const bool mqtt5 = m_protocol == MQTT_PROTOCOL_V5;
            if (accepted) {
                problem = ConnectProblem::Lost;
            } else if (refusal > 0) {
                if (mqtt5 && RefusesProtocolVersion(refusal)) {
                    // Never raised again, so the immediate retry can happen only once in the
                    // publisher's life.
                    m_protocol = MQTT_PROTOCOL_V311;
                    otherVersion = true;
                }
                problem = ProblemOfConnack(refusal, mqtt5, !m_settings.user.empty());
                code = refusal;
            } else if (rc == MOSQ_ERR_TLS || (rc == MOSQ_ERR_SUCCESS && m_settings.broker.tls)) {
                // The handshake fails in the connect, or in the loop after it.
                problem = DiagnoseTls(m_settings, kSystemCaPath);
                if (problem == ConnectProblem::None) problem = ConnectProblem::Closed;
            } else if (rc == MOSQ_ERR_SUCCESS) {
                problem = ConnectProblem::Closed;
            }
            // Has to come before the next client, whose new ids could clash with those still in
            // m_inflight.
            Requeue();
            mosquitto_destroy(client);
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_connected = false;
            if (!accepted && !otherVersion) ++m_failedConnects;
        }
        if (otherVersion) continue;
        // An accepted session starts the back-off over. Otherwise attempt rises by one a round and
        // stops at 32, which keeps the number passed to BackoffMs bounded.
        if (accepted) attempt = 0;
        const uint32_t wait =
            BackoffMs(m_settings.firstBackoffMs, m_settings.maxBackoffMs, attempt);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stopping) return;  // a stop ends a connection: nothing to say
        }
        Notice(problem, code, wait);
        WaitBackoff(wait);
        if (attempt < 32) ++attempt;
    }
}

// Returns the library's result, or kAbandoned when a stop came first and the connect thread has
// taken over the client. The attempt is shared, so it lasts until both sides are through with it.
int Publisher::Connect(mosquitto* client) {
    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->client = client;
    attempt->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (attempt->doneFd < 0) return MOSQ_ERR_ERRNO;
    try {
        // Host and port are copied, because after an abandoned connect this thread may outlive the
        // publisher and its settings.
        std::thread([attempt, host = m_settings.broker.host, port = m_settings.broker.port] {
            const int rc =
                mosquitto_connect(attempt->client, host.c_str(), port, kKeepAliveSeconds);
            // Taken only after the blocking call, so the publisher can look at the state
            // meanwhile. Testing abandoned and setting done under one lock means the two sides
            // can't both give up the client or both keep it.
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
        // A wake for new messages may be used up here. None is lost, as Session calls Fill once it
        // is online whether it was woken or not.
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
        // Tested before stopping, so a finished connect always hands its client back to Run, and
        // Session then deals with the stop.
        if (attempt->done) return attempt->rc;
        if (stopping) {
            attempt->abandoned = true;
            return kAbandoned;
        }
    }
}

// Drives the client until the connection ends, and returns whether the broker had accepted it,
// even if it was lost later. Each round waits, lets the library read, write and do its keep-alive,
// acts on the CONNACK, then on a stop, and only then sends more.
bool Publisher::Session(mosquitto* client) {
    bool online = false;
    const bool mqtt5 = m_protocol == MQTT_PROTOCOL_V5;
    // Values that expire go again within half their time, while they are fresh.
    const auto refreshEvery = std::chrono::milliseconds(
        std::max<uint64_t>(500, uint64_t{m_settings.expirySeconds} * 1000 / 2));
    // An expiry of 60 seconds gives a refresh every 30000 ms, one of 1 second every 500 ms. The
    // product is taken in 64 bits, as 32 would overflow above about 4.29 million seconds.
    auto nextRefresh = std::chrono::steady_clock::now() + refreshEvery;
    for (;;) {
        const int socket = mosquitto_socket(client);
        if (socket < 0) return online;
        pollfd fds[2] = {
            {socket, static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0},
            {m_wakeFd, POLLIN, 0}};
        const bool expiring = online && mqtt5 && m_settings.expirySeconds != 0;
        const auto now = std::chrono::steady_clock::now();
        // Sleeps no longer than the next refresh allows: one due in 12 seconds still waits 1000
        // ms, one overdue waits 0.
        const int wait =
            !expiring ? kPollMs
                      : static_cast<int>(std::clamp<int64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(nextRefresh - now)
                                .count(),
                            0, kPollMs));
        if (poll(fds, 2, wait) < 0 && errno != EINTR) return online;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(m_wakeFd, &count, sizeof count);
        }
        if (expiring && std::chrono::steady_clock::now() >= nextRefresh) {
            // Counted from now and not from the missed time, so a long delay causes one refresh
            // and no burst.
            nextRefresh = std::chrono::steady_clock::now() + refreshEvery;
            std::lock_guard<std::mutex> lock(m_lock);
            // One under way sends them anyway.
            if (m_resend == Resend::None) {
                m_resend = Resend::Expiring;
                m_resendAfter.reset();
            }
        }
        // A hang-up or an error also goes to the read, which is how the library notices that the
        // connection is gone.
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
            // Said before m_lock is taken below, because Notice locks it too.
            Notice(ConnectProblem::None, 0, 0);
            // Replaces the retained "offline" that a will or an earlier stop left at the broker.
            mosquitto_publish(client, nullptr, m_topics.StatusTopic().c_str(),
                              static_cast<int>(std::strlen(kOnline)), kOnline, 1, true);
            std::lock_guard<std::mutex> lock(m_lock);
            m_connected = true;
            m_mqtt5Session = mqtt5;
            // The broker may hold nothing, or what it held before we lost it.
            m_resendAll = true;
        }
        if (stopping) {
            // No CONNACK yet, so nothing may be published; the will covers nothing either, as the
            // broker has not accepted the client.
            if (!online) return false;
            m_offlineAcked = false;
            // If this can't be sent, it counts as acknowledged, so that the loop below waits only
            // for the messages in flight. What is still in the queue is not sent on a stop.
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
            // Gives the DISCONNECT a chance to leave before Run destroys the client.
            mosquitto_loop_write(client, 1);
            return true;
        }
        if (online) Fill(client);
    }
}

// Call with m_lock held. A resend goes ahead of the queue, one message per call, and the queue's
// turn comes when the mirror has no more.
std::optional<Message> Publisher::NextMessage() {
    if (m_resendAll) {
        // What waits is older than, or the same as, what the mirror holds.
        m_resendAll = false;
        m_queue.DiscardValues();
        m_resend = Resend::All;
        m_resendAfter.reset();
    }
    if (m_resend != Resend::None) {
        std::optional<Message> next =
            m_mirror.After(m_resendAfter ? &*m_resendAfter : nullptr, m_resend == Resend::Expiring);
        if (next) {
            // The place is kept as a topic, since the lock is released between calls and the
            // mirror may change meanwhile. With three topics the fourth call finds none after the
            // last and ends the resend.
            m_resendAfter = next->topic;
            return next;
        }
        m_resend = Resend::None;
    }
    return m_queue.Pop();
}

// False means that the library did not take the message and the caller still has to deal with it.
// Only MQTT 5 has an expiry interval, and an empty payload gets none, as it leaves no value that
// could go stale.
bool Publisher::PublishNow(mosquitto* client, const Message& message, int* mid) {
    const auto size = static_cast<int>(message.payload.size());
    if (message.expires && !message.payload.empty() && m_settings.expirySeconds != 0 &&
        m_protocol == MQTT_PROTOCOL_V5) {
        mosquitto_property* properties = nullptr;
        if (mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                         m_settings.expirySeconds) != MOSQ_ERR_SUCCESS)
            return false;
        const int rc =
            mosquitto_publish_v5(client, mid, message.topic.c_str(), size, message.payload.data(),
                                 message.qos, message.retain, properties);
        // The library does not take over the property list, so it is freed whether the publish
        // worked or not.
        mosquitto_property_free_all(&properties);
        return rc == MOSQ_ERR_SUCCESS;
    }
    return mosquitto_publish(client, mid, message.topic.c_str(), size, message.payload.data(),
                             message.qos, message.retain) == MOSQ_ERR_SUCCESS;
}

// Tops the window up and returns when it is full, when nothing waits or when the library refuses a
// message. m_lock is held only to choose a message, so that the engine's thread doesn't wait
// behind a socket write.
void Publisher::Fill(mosquitto* client) {
    while (m_inflight.size() < kInflightWindow) {
        std::optional<Message> next;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            next = NextMessage();
        }
        if (!next) return;
        int mid = 0;
        if (!PublishNow(client, *next, &mid)) {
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
            // Kept whole until OnPublish sees its acknowledgement, so that Requeue can give it
            // back if the connection ends first.
            m_inflight.emplace(mid, std::move(*next));
        }
    }
}

// Puts unacknowledged messages back ahead of newer ones in their old order: ids 7, 8 and 9 return
// as 7, 8, 9. The broker may have received some whose acknowledgement was lost, so a message can
// arrive twice.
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

// The condition is tested before the first wait, so a stop that came earlier ends it at once, and
// a spurious wake-up goes back to waiting.
void Publisher::WaitBackoff(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

}  // namespace mqtt
