#include "mbap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "mbap_request.h"
#include "registry.h"

namespace kx::server {

namespace {

struct ClientSlot {
    int socket = -1;
    uint32_t lastActivity = 0;
    RequestStream stream;
};

void PostToServer(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

struct Server {
    // Serialises Open, Stop and Shutdown.
    std::mutex control;
    std::thread thread;
    int wakeFd = -1;  // eventfd of the current thread: the stop request

    // The server window handle of the design: true while a server is open.
    std::atomic<bool> open{false};

    // Set by Open before the thread starts, read by the thread.
    KxWindow* owner = nullptr;
    uint32_t failureMessage = 0;
    uint16_t port = 0;

    // Server thread only.
    int epollFd = -1;
    int listenSocket = -1;
    bool destroyed = false;
    ClientSlot slots[MAX_CLIENTS];

    // The server's connection record: settable and readable, no effect.
    std::atomic<uint32_t> notification{0};
    std::atomic<int32_t> status1{0};
    std::atomic<int32_t> status2{0};

    std::atomic<uint32_t (*)()> clock{nullptr};
    std::atomic<uint32_t> checkPeriodMs{kIdleCheckMs};
    std::atomic<uint32_t> idleLimitMs{kIdleLimitMs};
    std::atomic<uint16_t> usedSlots{0};
    std::atomic<uint32_t> idleChecks{0};
    std::atomic<bool> listening{false};
    std::atomic<uint32_t> framesTaken{0};
    std::atomic<int> clientSendBuffer{0};
    std::atomic<void (*)()> beforeFailurePost{nullptr};
    // Wakes tests that wait for one of the above. The lock is taken only
    // while someone waits, so serving requests costs two atomics.
    std::atomic<int> seamWaiters{0};
    std::mutex seamLock;
    std::condition_variable seamChanged;
};

void NotifySeam(Server& s) {
    if (s.seamWaiters.load() == 0) return;
    { std::lock_guard guard(s.seamLock); }
    s.seamChanged.notify_all();
}

// In static storage and never destroyed: static destructors run before the
// library's unload function, which still stops and joins the server thread.
Server& S() {
    alignas(Server) static unsigned char storage[sizeof(Server)];
    static Server* server = new (storage) Server;
    return *server;
}

// The server's own window: posting to it reaches the server thread.
KxWindow g_serverWindow{&PostToServer};

void PostToServer(KxWindow*, uint32_t message, uintptr_t, intptr_t) {
    // Only the stop request is ever posted to the server from outside.
    if (message != WM_MBAP_CLOSE) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(S().wakeFd, &one, sizeof one);
}

uint32_t Now() {
    uint32_t (*now)() = S().clock.load(std::memory_order_relaxed);
    return now != nullptr ? now() : KxTickCount();
}

int64_t MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Event tags besides the slot indices 0..15.
constexpr uint32_t kWakeTag = 100;
constexpr uint32_t kListenTag = 101;

// Room for every slot: with less, clients that connect together wait for
// SYN retransmissions, or believe they are connected while the listener has
// dropped them.
constexpr int kListenBacklog = MAX_CLIENTS;

// The descriptor travels with the tag so that an event of a socket closed
// earlier in the same round is recognised.
void Watch(Server& s, int fd, uint32_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = uint64_t{static_cast<uint32_t>(fd)} << 32 | tag;
    epoll_ctl(s.epollFd, EPOLL_CTL_ADD, fd, &event);
}

void CloseSlot(Server& s, int i) {
    ClientSlot& c = s.slots[i];
    if (c.socket < 0) return;
    epoll_ctl(s.epollFd, EPOLL_CTL_DEL, c.socket, nullptr);
    close(c.socket);
    c.socket = -1;
    c.stream.Clear();
    s.usedSlots.fetch_and(static_cast<uint16_t>(~(1u << i)), std::memory_order_relaxed);
    NotifySeam(s);
}

intptr_t StartUp(Server& s) {
    s.destroyed = false;
    for (int i = 0; i < MAX_CLIENTS; ++i) s.slots[i].socket = -1;
    s.usedSlots.store(0, std::memory_order_relaxed);

    s.listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listenSocket < 0) return 0;  // open, but nothing listens

    // Without it a restart fails while old connections linger.
    const int yes = 1;
    setsockopt(s.listenSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(s.port);
    if (bind(s.listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(s.listenSocket, kListenBacklog) != 0) {
        close(s.listenSocket);
        s.listenSocket = -1;
        // Closed before the owner hears of it, so that it may open again at
        // once. A close meanwhile still waits for this thread, so the post
        // cannot outlive the owner.
        s.open.store(false);
        if (s.failureMessage != 0 && s.owner != nullptr && s.owner->post != nullptr) {
            if (void (*observe)() = s.beforeFailurePost.load(); observe != nullptr) observe();
            s.owner->post(s.owner, s.failureMessage, 0, 0);
        }
        return -1;
    }
    s.listening.store(true);
    NotifySeam(s);
    return 0;
}

void Destroy(Server& s) {
    for (int i = 0; i < MAX_CLIENTS; ++i) CloseSlot(s, i);
    if (s.listenSocket >= 0) close(s.listenSocket);
    s.listenSocket = -1;
    s.listening.store(false);
    s.open.store(false);
    s.destroyed = true;
}

void Accept(Server& s, intptr_t lParam) {
    if ((lParam & 0xFFFF) != FD_ACCEPT || s.listenSocket < 0) return;
    const int socket = accept4(s.listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) return;
    int i = 0;
    while (i < MAX_CLIENTS && s.slots[i].socket >= 0) ++i;
    if (i == MAX_CLIENTS) {
        // Surplus connections are closed at once rather than left waiting,
        // so the listening socket keeps signalling until a slot frees.
        close(socket);
        return;
    }
    const int yes = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (const int bytes = s.clientSendBuffer.load(std::memory_order_relaxed); bytes > 0) {
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    ClientSlot& c = s.slots[i];
    c.socket = socket;
    c.stream.Clear();
    c.lastActivity = Now();
    Watch(s, socket, static_cast<uint32_t>(i));
    s.usedSlots.fetch_or(static_cast<uint16_t>(1u << i), std::memory_order_relaxed);
    NotifySeam(s);
}

void Receive(Server& s, int i, intptr_t lParam) {
    ClientSlot& c = s.slots[i];
    if (c.socket < 0) return;
    if ((lParam & 0xFFFF) == FD_CLOSE) {
        CloseSlot(s, i);
        return;
    }
    const std::span<uint8_t> room = c.stream.Room();
    const ssize_t n = recv(c.socket, room.data(), room.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The peer has gone: what an FD_CLOSE would tell.
        CloseSlot(s, i);
        return;
    }
    if (n > 0) c.stream.Filled(static_cast<size_t>(n));

    // Every whole request of this read in order; a partial one stays for
    // the next read.
    for (;;) {
        const RequestStream::Next next = c.stream.Take();
        if (next.state == FrameState::kNeedMore) return;
        if (next.state == FrameState::kOversize) {
            CloseSlot(s, i);
            return;
        }
        c.lastActivity = Now();
        s.framesTaken.fetch_add(1);
        NotifySeam(s);
        uint8_t response[kMbapBufferSize];
        const size_t length = ProcessRequest(next.request, TheRegistry(), response);
        if (length == 0) continue;
        // A response the socket does not take is lost; one cut short would
        // leave the client reading every later answer out of step.
        const ssize_t sent = send(c.socket, response, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0 && static_cast<size_t>(sent) < length) {
            CloseSlot(s, i);
            return;
        }
    }
}

void IdleCheck(Server& s) {
    const uint32_t now = Now();
    const uint32_t limit = s.idleLimitMs.load(std::memory_order_relaxed);
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (s.slots[i].socket >= 0 && static_cast<uint32_t>(now - s.slots[i].lastActivity) > limit) {
            CloseSlot(s, i);
        }
    }
    s.idleChecks.fetch_add(1, std::memory_order_release);
    NotifySeam(s);
}

// The server thread: waits on the stop request, the listening socket, the
// clients and the idle check, and hands each event to the window procedure.
void Run(int wakeFd) {
    Server& s = S();
    pthread_setname_np(pthread_self(), "kestrix-mbap");  // for top -H and debuggers
    s.epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (s.epollFd < 0) {
        s.open.store(false);
        return;
    }
    Watch(s, wakeFd, kWakeTag);
    if (MBAPWndProc(&g_serverWindow, WM_CREATE, 0, 0) == -1) {
        close(s.epollFd);
        s.epollFd = -1;
        return;
    }
    if (s.listenSocket >= 0) Watch(s, s.listenSocket, kListenTag);

    epoll_event events[2 + MAX_CLIENTS];
    int64_t now = MonotonicMs();
    int64_t nextCheck = now + s.checkPeriodMs.load(std::memory_order_relaxed);
    while (!s.destroyed) {
        const int64_t wait = nextCheck - now;
        const int ready = epoll_wait(s.epollFd, events, 2 + MAX_CLIENTS,
                                     wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, 60000)));
        now = MonotonicMs();
        for (int e = 0; e < ready; ++e) {
            if (static_cast<uint32_t>(events[e].data.u64) != kWakeTag) continue;
            uint64_t count;
            [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
            MBAPWndProc(&g_serverWindow, WM_MBAP_CLOSE, 0, 0);
        }
        if (s.destroyed) break;
        if (now >= nextCheck) {
            MBAPWndProc(&g_serverWindow, WM_TIMER, IDLE_TIMER_ID, 0);
            nextCheck = now + s.checkPeriodMs.load(std::memory_order_relaxed);
        }
        bool accept = false;
        for (int e = 0; e < ready; ++e) {
            const uint32_t tag = static_cast<uint32_t>(events[e].data.u64);
            const int fd = static_cast<int>(events[e].data.u64 >> 32);
            if (tag == kListenTag) accept = true;
            // A slot closed earlier in this round is skipped.
            if (tag >= MAX_CLIENTS || s.slots[tag].socket != fd) continue;
            const intptr_t event = (events[e].events & EPOLLIN) != 0 ? FD_READ : FD_CLOSE;
            MBAPWndProc(&g_serverWindow, WM_MBAP_CLIENT + tag, static_cast<uintptr_t>(fd), event);
        }
        if (accept && s.listenSocket >= 0) {
            MBAPWndProc(&g_serverWindow, WM_MBAP_ACCEPT, static_cast<uintptr_t>(s.listenSocket),
                        FD_ACCEPT);
        }
    }
    close(s.epollFd);
    s.epollFd = -1;
}

}  // namespace

int32_t Open(KxWindow* owner, uint32_t failureMessage, uint16_t port) {
    Server& s = S();
    std::lock_guard guard(s.control);
    if (s.open.load()) return -1;
    // A stopped or failed server may still be finishing.
    if (s.thread.joinable()) s.thread.join();
    if (s.wakeFd >= 0) close(s.wakeFd);
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) return -1;
    s.owner = owner;
    s.failureMessage = failureMessage;
    s.port = port;
    s.open.store(true);
    try {
        s.thread = std::thread(Run, s.wakeFd);
    } catch (...) {
        s.open.store(false);
        return -1;
    }
    return MBAP_SERVER_HANDLE;
}

void Stop() {
    Server& s = S();
    std::lock_guard guard(s.control);
    if (s.open.exchange(false)) g_serverWindow.post(&g_serverWindow, WM_MBAP_CLOSE, 0, 0);
    // The thread may still be about to post to the owner (a failed start
    // marks the server closed first); once this returns, the owner may go.
    // A post that closes the server from the thread itself cannot wait.
    if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id()) s.thread.join();
}

void Shutdown() {
    Stop();
    Server& s = S();
    std::lock_guard guard(s.control);
    if (s.wakeFd >= 0) close(s.wakeFd);
    s.wakeFd = -1;
}

int32_t SetNotification(uint32_t message) {
    S().notification.store(message);
    return 1;
}

void Status(int32_t* first, int32_t* second, bool reset) {
    Server& s = S();
    if (first != nullptr) *first = s.status1.load();
    if (second != nullptr) *second = s.status2.load();
    if (reset) {
        s.status1.store(0);
        s.status2.store(0);
    }
}

intptr_t WndProc(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Only the server's own window carries server state.
    if (window != &g_serverWindow) return 0;
    Server& s = S();
    switch (message) {
    case WM_CREATE:
        return StartUp(s);
    case WM_DESTROY:
        Destroy(s);
        break;
    case WM_TIMER:
        if (wParam == IDLE_TIMER_ID) IdleCheck(s);
        break;
    case WM_MBAP_CLOSE:
        WndProc(window, WM_DESTROY, 0, 0);
        break;
    case WM_MBAP_ACCEPT:
        Accept(s, lParam);
        break;
    default:
        if (message >= WM_MBAP_CLIENT && message < WM_MBAP_CLIENT + MAX_CLIENTS) {
            Receive(s, static_cast<int>(message - WM_MBAP_CLIENT), lParam);
        }
        break;
    }
    return 0;
}

namespace testing {

void SetClock(uint32_t (*now)()) { S().clock.store(now); }

void SetIdleTiming(uint32_t checkPeriodMs, uint32_t limitMs) {
    S().checkPeriodMs.store(checkPeriodMs);
    S().idleLimitMs.store(limitMs);
}

uint16_t UsedSlots() { return S().usedSlots.load(std::memory_order_relaxed); }

uint32_t IdleChecks() { return S().idleChecks.load(std::memory_order_acquire); }

template <typename Predicate>
bool WaitFor(Predicate done, uint32_t timeoutMs) {
    Server& s = S();
    s.seamWaiters.fetch_add(1);
    std::unique_lock guard(s.seamLock);
    const bool reached = s.seamChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
    s.seamWaiters.fetch_sub(1);
    return reached;
}

bool WaitForSlots(uint16_t mask, uint32_t timeoutMs) {
    return WaitFor([mask] { return UsedSlots() == mask; }, timeoutMs);
}

bool WaitForIdleChecks(uint32_t count, uint32_t timeoutMs) {
    return WaitFor([count] { return IdleChecks() >= count; }, timeoutMs);
}

bool WaitForListening(uint32_t timeoutMs) {
    return WaitFor([] { return S().listening.load(); }, timeoutMs);
}

uint32_t FramesTaken() { return S().framesTaken.load(); }

bool WaitForFrames(uint32_t count, uint32_t timeoutMs) {
    return WaitFor([count] { return FramesTaken() >= count; }, timeoutMs);
}

void SetClientSendBuffer(int bytes) { S().clientSendBuffer.store(bytes); }

void SetFailureObserver(void (*observe)()) { S().beforeFailurePost.store(observe); }

void Join() {
    Server& s = S();
    std::lock_guard guard(s.control);
    if (s.thread.joinable()) s.thread.join();
}

}  // namespace testing

}  // namespace kx::server
