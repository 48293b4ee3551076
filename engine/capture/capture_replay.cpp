#include "capture_replay.h"

#include <charconv>

namespace capture {

namespace {

std::optional<uint64_t> WholeNumber(std::string_view text, uint64_t low, uint64_t high) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value < low || value > high)
        return std::nullopt;
    return value;
}

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

}  // namespace

std::optional<uint64_t> ParseCaptureSize(std::string_view text) {
    const auto mb = WholeNumber(text, 1, 1'000'000);
    if (!mb) return std::nullopt;
    return *mb * 1'000'000u;
}

std::optional<uint32_t> ParseCaptureFiles(std::string_view text) {
    const auto n = WholeNumber(text, 1, 100'000);
    if (!n) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

std::optional<int> ParseReplaySpeed(std::string_view text) {
    if (text == "max") return 0;
    if (text == "1") return 1;
    if (text == "10") return 10;
    return std::nullopt;
}

TimeBase ReplayTimeBase(int64_t firstUs) {
    const int64_t ms = FloorDiv(firstUs, 1000);
    TimeBase base;
    base.m_startTime = FloorDiv(ms, 1000);
    base.m_startMilliseconds = static_cast<int32_t>(ms - base.m_startTime * 1000);
    base.m_startTick = 0;
    return base;
}

uint32_t ReplayTick(int64_t firstUs, int64_t recordUs) {
    // Whole milliseconds of each, so that the difference adds up exactly;
    // wraps as the line's tick does.
    return static_cast<uint32_t>(
        static_cast<uint64_t>(FloorDiv(recordUs, 1000) - FloorDiv(firstUs, 1000)));
}

int64_t ReplayDueUs(int64_t firstUs, int64_t recordUs, int speed) {
    if (speed <= 0 || recordUs <= firstUs) return 0;
    // Unsigned: the span between any two stamps fits, and is held at the limit.
    const uint64_t span = (static_cast<uint64_t>(recordUs) - static_cast<uint64_t>(firstUs)) /
                          static_cast<uint64_t>(speed);
    return span > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(span);
}

}  // namespace capture
