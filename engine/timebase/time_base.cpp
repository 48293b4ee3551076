#include "time_base.h"

TimeBase TimeBaseFrom(const timespec& realtime, const timespec& monotonic) {
    constexpr int64_t kNsPerMs = 1'000'000;
    TimeBase base;
    // The same formula as KxTickCount().
    base.m_startTick = static_cast<uint32_t>(static_cast<uint64_t>(monotonic.tv_sec) * 1000u +
                                             static_cast<uint64_t>(monotonic.tv_nsec) / 1'000'000u);
    // Back to the instant the monotonic clock last passed a whole millisecond.
    int64_t seconds = static_cast<int64_t>(realtime.tv_sec);
    int64_t ns =
        static_cast<int64_t>(realtime.tv_nsec) - static_cast<int64_t>(monotonic.tv_nsec) % kNsPerMs;
    if (ns < 0) {
        ns += 1'000'000'000;
        --seconds;
    }
    base.m_startTime = seconds;
    base.m_startMilliseconds = static_cast<int32_t>(ns / kNsPerMs);
    return base;
}
