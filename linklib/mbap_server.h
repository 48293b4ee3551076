// Modbus/TCP server transport: one thread, up to 16 clients.
#pragma once

#include <cstdint>

#include "kestrix.h"

namespace kx::server {

// Messages of the server window, dispatched to MBAPWndProc.
inline constexpr uint32_t WM_CREATE = 1;
inline constexpr uint32_t WM_DESTROY = 2;
inline constexpr uint32_t WM_TIMER = 275;
inline constexpr uint32_t WM_MBAP_CLOSE = 1025;
inline constexpr uint32_t WM_MBAP_ACCEPT = 1026;
inline constexpr uint32_t WM_MBAP_CLIENT = 1124;  // + slot index
inline constexpr uintptr_t IDLE_TIMER_ID = 1;
inline constexpr int MAX_CLIENTS = 16;

// Socket events in the low word of lParam.
inline constexpr intptr_t FD_READ = 0x01;
inline constexpr intptr_t FD_ACCEPT = 0x08;
inline constexpr intptr_t FD_CLOSE = 0x20;

inline constexpr uint32_t kIdleCheckMs = 5000;
inline constexpr uint32_t kIdleLimitMs = 300000;

// OpenTCPConnection: MBAP_SERVER_HANDLE or -1.
int32_t Open(KxWindow* owner, uint32_t failureMessage, uint16_t port);
// CloseConnection(8050): stops the server and waits for its thread, so that
// nothing is posted to the owner after it returns.
void Stop();
// Library unload: Stop, and release what the server keeps between opens.
void Shutdown();
int32_t SetNotification(uint32_t message);
// SlaveStatus(8050): either target may be null.
void Status(int32_t* first, int32_t* second, bool reset);
intptr_t WndProc(KxWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Seams for tests; not exported.
namespace testing {
// Tick source for last activity and the idle check; nullptr restores the
// system tick.
void SetClock(uint32_t (*now)());
// Period of the idle check (real time) and the idle limit (ticks).
void SetIdleTiming(uint32_t checkPeriodMs, uint32_t limitMs);
// Bit i set while client slot i is connected.
uint16_t UsedSlots();
// Idle checks run since the library was loaded.
uint32_t IdleChecks();
// Wait (up to timeoutMs) until the slots in use are exactly `mask`, until
// `count` idle checks have run, until the server listens, or until `count`
// requests have been taken.
bool WaitForSlots(uint16_t mask, uint32_t timeoutMs);
bool WaitForIdleChecks(uint32_t count, uint32_t timeoutMs);
bool WaitForListening(uint32_t timeoutMs);
// Complete requests taken from clients (answered or not) since load.
uint32_t FramesTaken();
bool WaitForFrames(uint32_t count, uint32_t timeoutMs);
// Send buffer size for sockets accepted from now on; 0 leaves the system's.
void SetClientSendBuffer(int bytes);
// Called on the server thread after a failed start has marked the server
// closed, just before the failure is posted; nullptr for none.
void SetFailureObserver(void (*observe)());
// Waits until the server thread of the last Open has ended.
void Join();
}  // namespace testing

}  // namespace kx::server
