// The played line without its I/O: the conversation's frames go to the two
// directions at their scheduled time, paced a character at a time. The
// caller's clock drives it, so a late or jumping clock can be tried in a test.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "line.h"
#include "script.h"

namespace linesim {

class Player {
public:
    // `startNs` is time zero of the conversation on the caller's clock.
    Player(const LineSettings& line, Mode mode, uint64_t seed, int64_t startNs,
           std::optional<int64_t> turnaroundNs = std::nullopt);

    // Hands every frame whose start is due by `now` to its direction and
    // appends the bytes due by `now` to out[0] (the master's tap) and out[1]
    // (the slaves'). Returns when to call again: always after `now`, however
    // far the clock jumped since the last call. `dues`, when given, gets
    // each byte's due time beside it.
    int64_t Advance(int64_t now, std::vector<uint8_t> (&out)[2],
                    std::vector<int64_t> (*dues)[2] = nullptr);

private:
    int64_t m_start;
    Conversation m_talk;
    std::deque<Event> m_events;
    Pacer m_pacers[2];
};

}  // namespace linesim
