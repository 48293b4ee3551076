// Test seams of the serial capture link: observe the readers and drive the
// silence timer without waiting for the line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kestrix.h"

namespace kx::serial::testing {

enum class ReaderEvent {
    Gathered,  // bytes were read; count is the frame's count afterwards
    PortLost,  // the device hung up or failed; the reader no longer reads it
};
// Called on the reader thread after each event, outside the capture lock:
// while it runs, that reader reads nothing and the other port goes on.
using ReaderHook = void (*)(int32_t handle, ReaderEvent event, int32_t count);
void SetReaderHook(ReaderHook hook);

// The clock the silence timers run on (null: the steady clock). The readers
// still sleep in real time; a jump shows at their next wake.
using ClockSource = std::chrono::steady_clock::time_point (*)();
void SetClock(ClockSource clock);

// Adds bytes to an open connection's frame as a read would, without the
// cross-port rule or a timer. False for an unknown handle.
bool Gather(int32_t handle, const uint8_t* bytes, size_t n);

// Fires the silence timer (owner, timerId): delivers every entry that has both.
void ExpireTimer(KxWindow* owner, uint32_t timerId);

}  // namespace kx::serial::testing
