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

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace kx::server {

namespace {

class NoObserver final : public ServerObserver {};

ServerObserver& Observer(ServerObserver* observer) {
    static NoObserver none;
    return observer != nullptr ? *observer : none;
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

}  // namespace

Server::Server(const Registry& registry, TickSource tick, ServerTimings timings,
               ServerObserver* observer)
    : m_registry(registry),
      m_tick(tick != nullptr ? tick : &KxTickCount),
      m_timings(timings),
      m_observer(Observer(observer)),
      m_window{KxWindow{&PostToServer}, this} {
    static_assert(offsetof(Window, window) == 0, "the window is reached from its KxWindow");
}

Server::~Server() { Shutdown(); }

void Server::PostToServer(KxWindow* window, uint32_t message, uintptr_t, intptr_t) {
    // Only the stop request is ever posted to the server from outside.
    if (message != WM_MBAP_CLOSE) return;
    Server& s = *reinterpret_cast<Window*>(window)->server;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(s.m_wakeFd, &one, sizeof one);
}

// The descriptor travels with the tag so that an event of a socket closed
// earlier in the same round is recognised.
void Server::Watch(int fd, uint32_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = uint64_t{static_cast<uint32_t>(fd)} << 32 | tag;
    epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event);
}

void Server::CloseSlot(int i) {
    ClientSlot& c = m_slots[i];
    if (c.socket < 0) return;
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, c.socket, nullptr);
    close(c.socket);
    c.socket = -1;
    c.stream.Clear();
    m_observer.OnSlotChanged(i, false);
}

intptr_t Server::StartUp() {
    m_destroyed = false;
    for (ClientSlot& c : m_slots) c.socket = -1;

    m_listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenSocket < 0) return 0;  // open, but nothing listens

    // Without it a restart fails while old connections linger.
    const int yes = 1;
    setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(m_port);
    if (bind(m_listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listenSocket, kListenBacklog) != 0) {
        close(m_listenSocket);
        m_listenSocket = -1;
        // Closed before the owner hears of it, so that it may open again at
        // once. A close meanwhile still waits for this thread, so the post
        // cannot outlive the owner.
        m_open.store(false);
        if (m_failureMessage != 0 && m_owner != nullptr && m_owner->post != nullptr) {
            m_observer.OnFailurePost();
            m_owner->post(m_owner, m_failureMessage, 0, 0);
        }
        return -1;
    }
    m_observer.OnListening();
    return 0;
}

void Server::Destroy() {
    for (int i = 0; i < MAX_CLIENTS; ++i) CloseSlot(i);
    if (m_listenSocket >= 0) close(m_listenSocket);
    m_listenSocket = -1;
    m_open.store(false);
    m_destroyed = true;
}

void Server::Accept(intptr_t lParam) {
    if ((lParam & 0xFFFF) != FD_ACCEPT || m_listenSocket < 0) return;
    const int socket = accept4(m_listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) return;
    int i = 0;
    while (i < MAX_CLIENTS && m_slots[i].socket >= 0) ++i;
    if (i == MAX_CLIENTS) {
        // Surplus connections are closed at once rather than left waiting,
        // so the listening socket keeps signalling until a slot frees.
        close(socket);
        return;
    }
    const int yes = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (const int bytes = m_timings.clientSendBuffer; bytes > 0) {
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    ClientSlot& c = m_slots[i];
    c.socket = socket;
    c.stream.Clear();
    c.lastActivity = m_tick();
    Watch(socket, static_cast<uint32_t>(i));
    m_observer.OnSlotChanged(i, true);
}

void Server::Receive(int i, intptr_t lParam) {
    ClientSlot& c = m_slots[i];
    if (c.socket < 0) return;
    if ((lParam & 0xFFFF) == FD_CLOSE) {
        CloseSlot(i);
        return;
    }
    const std::span<uint8_t> room = c.stream.Room();
    const ssize_t n = recv(c.socket, room.data(), room.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The peer has gone: what an FD_CLOSE would tell.
        CloseSlot(i);
        return;
    }
    if (n > 0) c.stream.Filled(static_cast<size_t>(n));

    // Every whole request of this read in order; a partial one stays for
    // the next read.
    for (;;) {
        const RequestStream::Next next = c.stream.Take();
        if (next.state == FrameState::NeedMore) return;
        if (next.state == FrameState::Oversize) {
            CloseSlot(i);
            return;
        }
        c.lastActivity = m_tick();
        m_observer.OnRequestTaken();
        uint8_t response[kMbapBufferSize];
        const size_t length = ProcessRequest(next.request, m_registry, response);
        if (length == 0) continue;
        // A response the socket does not take is lost; one cut short would
        // leave the client reading every later answer out of step.
        const ssize_t sent = send(c.socket, response, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0 && static_cast<size_t>(sent) < length) {
            CloseSlot(i);
            return;
        }
    }
}

void Server::IdleCheck() {
    const uint32_t now = m_tick();
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        const ClientSlot& c = m_slots[i];
        if (c.socket >= 0 && static_cast<uint32_t>(now - c.lastActivity) > m_timings.idleLimitMs) {
            CloseSlot(i);
        }
    }
    m_observer.OnIdleCheck();
}

// The server thread: waits on the stop request, the listening socket, the
// clients and the idle check, and hands each event to the window procedure.
void Server::Run(int wakeFd) {
    pthread_setname_np(pthread_self(), "kestrix-mbap");  // for top -H and debuggers
    KxWindow* const window = &m_window.window;
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epollFd < 0) {
        m_open.store(false);
        return;
    }
    Watch(wakeFd, kWakeTag);
    if (WndProc(window, WM_CREATE, 0, 0) == -1) {
        close(m_epollFd);
        m_epollFd = -1;
        return;
    }
    if (m_listenSocket >= 0) Watch(m_listenSocket, kListenTag);

    epoll_event events[2 + MAX_CLIENTS];
    int64_t now = MonotonicMs();
    int64_t nextCheck = now + m_timings.idleCheckMs;
    while (!m_destroyed) {
        const int64_t wait = nextCheck - now;
        const int ready =
            epoll_wait(m_epollFd, events, 2 + MAX_CLIENTS,
                       wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, 60000)));
        now = MonotonicMs();
        for (int e = 0; e < ready; ++e) {
            if (static_cast<uint32_t>(events[e].data.u64) != kWakeTag) continue;
            uint64_t count;
            [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
            WndProc(window, WM_MBAP_CLOSE, 0, 0);
        }
        if (m_destroyed) break;
        if (now >= nextCheck) {
            WndProc(window, WM_TIMER, IDLE_TIMER_ID, 0);
            nextCheck = now + m_timings.idleCheckMs;
        }
        bool accept = false;
        for (int e = 0; e < ready; ++e) {
            const uint32_t tag = static_cast<uint32_t>(events[e].data.u64);
            const int fd = static_cast<int>(events[e].data.u64 >> 32);
            if (tag == kListenTag) accept = true;
            // A slot closed earlier in this round is skipped.
            if (tag >= MAX_CLIENTS || m_slots[tag].socket != fd) continue;
            const intptr_t event = (events[e].events & EPOLLIN) != 0 ? FD_READ : FD_CLOSE;
            WndProc(window, WM_MBAP_CLIENT + tag, static_cast<uintptr_t>(fd), event);
        }
        if (accept && m_listenSocket >= 0) {
            WndProc(window, WM_MBAP_ACCEPT, static_cast<uintptr_t>(m_listenSocket), FD_ACCEPT);
        }
    }
    close(m_epollFd);
    m_epollFd = -1;
}

int32_t Server::Open(KxWindow* owner, uint32_t failureMessage, uint16_t port) {
    std::lock_guard guard(m_control);
    if (m_open.load()) return -1;
    // A stopped or failed server may still be finishing.
    if (m_thread.joinable()) m_thread.join();
    if (m_wakeFd >= 0) close(m_wakeFd);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) return -1;
    m_owner = owner;
    m_failureMessage = failureMessage;
    m_port = port;
    m_open.store(true);
    try {
        m_thread = std::thread(&Server::Run, this, m_wakeFd);
    } catch (...) {
        m_open.store(false);
        return -1;
    }
    return MBAP_SERVER_HANDLE;
}

void Server::Stop() {
    std::lock_guard guard(m_control);
    KxWindow* const window = &m_window.window;
    if (m_open.exchange(false)) window->post(window, WM_MBAP_CLOSE, 0, 0);
    // The thread may still be about to post to the owner (a failed start
    // marks the server closed first); once this returns, the owner may go.
    // A post that closes the server from the thread itself cannot wait.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void Server::Shutdown() {
    Stop();
    std::lock_guard guard(m_control);
    if (m_wakeFd >= 0) close(m_wakeFd);
    m_wakeFd = -1;
}

void Server::SetNotification(uint32_t message) { m_notification.store(message); }

void Server::Status(int32_t* first, int32_t* second, bool reset) {
    if (first != nullptr) *first = m_status1.load();
    if (second != nullptr) *second = m_status2.load();
    if (reset) {
        m_status1.store(0);
        m_status2.store(0);
    }
}

intptr_t Server::WndProc(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Only the server's own window carries server state.
    if (window != &m_window.window) return 0;
    switch (message) {
        case WM_CREATE: return StartUp();
        case WM_DESTROY: Destroy(); break;
        case WM_TIMER:
            if (wParam == IDLE_TIMER_ID) IdleCheck();
            break;
        case WM_MBAP_CLOSE: WndProc(window, WM_DESTROY, 0, 0); break;
        case WM_MBAP_ACCEPT: Accept(lParam); break;
        default:
            if (message >= WM_MBAP_CLIENT && message < WM_MBAP_CLIENT + MAX_CLIENTS) {
                Receive(static_cast<int>(message - WM_MBAP_CLIENT), lParam);
            }
            break;
    }
    return 0;
}

}  // namespace kx::server
