// The readings that every frame's time of day derives from.
#pragma once

#include <cstdint>
#include <ctime>

// The calendar time at the instant the tick count was m_startTick.
struct TimeBase {
    int64_t m_startTime = 0;          // calendar time, whole seconds since 1970
    uint32_t m_startTick = 0;         // KxTickCount() taken right after m_startTime
    int32_t m_startMilliseconds = 0;  // millisecond part of that calendar time, 0 to 999
};

// The time base from a CLOCK_REALTIME and a CLOCK_MONOTONIC reading taken
// one right after the other. The tick is KxTickCount() of the monotonic
// reading; the calendar time is moved back by the part of a millisecond the
// tick drops, so that a frame stamped with tick T shows the time of day at T.
TimeBase TimeBaseFrom(const timespec& realtime, const timespec& monotonic);
