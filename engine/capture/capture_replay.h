// Replaying a capture through the engine: the options' values and the
// recording's clock, as pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "monitor_message.h"

namespace capture {

// --capture-size MB: a whole number of millions of bytes, as tcpdump's -C,
// 1 to 1000000; the limit in bytes.
std::optional<uint64_t> ParseCaptureSize(std::string_view text);
// --capture-files N: 1 to 100000.
std::optional<uint32_t> ParseCaptureFiles(std::string_view text);
// --speed 1|10|max: the factor, 0 for max.
std::optional<int> ParseReplaySpeed(std::string_view text);

// The time base that makes a frame block stamped ReplayTick(firstUs, t)
// show the time t (to the millisecond) once the engine attaches it.
TimeBase ReplayTimeBase(int64_t firstUs);
uint32_t ReplayTick(int64_t firstUs, int64_t recordUs);

// When a record is due, in microseconds of wall time after the replay's
// start: the recording's own spacing divided by the speed, at most
// INT64_MAX; 0 at max (and for a record stamped before the first).
int64_t ReplayDueUs(int64_t firstUs, int64_t recordUs, int speed);

}  // namespace capture
