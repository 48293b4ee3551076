// Modbus/TCP server transport: one thread, up to 16 clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kestrix.h"
#include "mbap_request.h"
#include "registry.h"

namespace kx::server {

// Messages of the server window, socket events and limits, under the
// platform's and the design's own names.
inline constexpr uint32_t WM_CREATE = 1;
inline constexpr uint32_t WM_DESTROY = 2;
inline constexpr uint32_t WM_TIMER = 275;
inline constexpr uint32_t WM_MBAP_CLOSE = 1025;
inline constexpr uint32_t WM_MBAP_ACCEPT = 1026;
inline constexpr uint32_t WM_MBAP_CLIENT = 1124;  // + slot index
inline constexpr uintptr_t IDLE_TIMER_ID = 1;
inline constexpr int MAX_CLIENTS = 16;

// Socket events, in the low word of lParam.
inline constexpr intptr_t FD_READ = 0x01;
inline constexpr intptr_t FD_ACCEPT = 0x08;
inline constexpr intptr_t FD_CLOSE = 0x20;

inline constexpr uint32_t kIdleCheckMs = 5000;
inline constexpr uint32_t kIdleLimitMs = 300000;

// The tick of last activity and of the idle check.
using TickSource = uint32_t (*)();

struct ServerTimings {
    uint32_t idleCheckMs = kIdleCheckMs;  // period of the idle check, real time
    uint32_t idleLimitMs = kIdleLimitMs;  // silence after which a client goes, in ticks
    int clientSendBuffer = 0;             // SO_SNDBUF of accepted sockets; 0 keeps the system's
};

// Told of the server thread's steps, on that thread. Every call must return
// promptly unless it means to hold the server back.
class ServerObserver {
public:
    virtual void OnListening() {}
    virtual void OnSlotChanged(int /*slot*/, bool /*connected*/) {}
    virtual void OnIdleCheck() {}
    // A complete request was taken from a client, answered or not.
    virtual void OnRequestTaken() {}
    // A failed start has marked the server closed; the failure is posted next.
    virtual void OnFailurePost() {}

protected:
    ~ServerObserver() = default;
};

class Server {
public:
    // The registry must outlive the server; so must the observer (null for none).
    explicit Server(const Registry& registry, TickSource tick = &KxTickCount,
                    ServerTimings timings = {}, ServerObserver* observer = nullptr);
    // Stops the server and waits for its thread.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // OpenTCPConnection: MBAP_SERVER_HANDLE or -1.
    int32_t Open(KxWindow* owner, uint32_t failureMessage, uint16_t port);
    // CloseConnection(8050): stops the server and waits for its thread, so
    // that nothing is posted to the owner after it returns.
    void Stop();
    // Library unload: Stop, and release what the server keeps between opens.
    void Shutdown();
    // EnableNotification(8050): kept, with no effect.
    void SetNotification(uint32_t message);
    // SlaveStatus(8050): either target may be null.
    void Status(int32_t* first, int32_t* second, bool reset);
    // MBAPWndProc: a message of the server window; 0 for any other window.
    intptr_t WndProc(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

private:
    struct ClientSlot {
        int socket = -1;
        uint32_t lastActivity = 0;
        RequestStream stream;
    };
    // The server's own window: posting to it reaches the server thread.
    struct Window {
        KxWindow window;
        Server* server;
    };
    static void PostToServer(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

    void Run(int wakeFd);
    void Watch(int fd, uint32_t tag);
    void CloseSlot(int i);
    intptr_t StartUp();
    void Destroy();
    void Accept(intptr_t lParam);
    void Receive(int i, intptr_t lParam);
    void IdleCheck();

    const Registry& m_registry;
    const TickSource m_tick;
    const ServerTimings m_timings;
    ServerObserver& m_observer;
    Window m_window;

    // Serialises Open, Stop and Shutdown.
    std::mutex m_control;
    std::thread m_thread;
    int m_wakeFd = -1;  // eventfd of the current thread: the stop request

    // The server window handle of the design: true while a server is open.
    std::atomic<bool> m_open{false};

    // Set by Open before the thread starts, read by the thread.
    KxWindow* m_owner = nullptr;
    uint32_t m_failureMessage = 0;
    uint16_t m_port = 0;

    // Server thread only.
    int m_epollFd = -1;
    int m_listenSocket = -1;
    bool m_destroyed = false;
    ClientSlot m_slots[MAX_CLIENTS];

    // The server's connection record: settable and readable, no effect.
    std::atomic<uint32_t> m_notification{0};
    std::atomic<int32_t> m_status1{0};
    std::atomic<int32_t> m_status2{0};
};

}  // namespace kx::server
