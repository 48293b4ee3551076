#include "player.h"

#include <algorithm>

namespace linesim {

Player::Player(const LineSettings& line, Mode mode, uint64_t seed, int64_t startNs,
               std::optional<int64_t> turnaroundNs)
    : m_start(startNs),
      m_talk(line, mode, seed, turnaroundNs),
      m_pacers{Pacer(CharTimeNs(line)), Pacer(CharTimeNs(line))} {}

int64_t Player::Advance(int64_t now, std::vector<uint8_t> (&out)[2],
                        std::vector<int64_t> (*dues)[2]) {
    // Frames go to the line at their scheduled time, not when we woke, so a
    // late wake doesn't stretch the conversation. The queue is refilled
    // before it can run dry: a wake late enough to pass the whole of it must
    // still leave a next frame to wait for.
    for (;;) {
        if (m_events.empty()) {
            for (Event& e : m_talk.NextTransaction()) m_events.push_back(std::move(e));
        }
        const Event& e = m_events.front();
        if (m_start + e.atNs > now) break;
        m_pacers[e.side == Side::Master ? 0 : 1].Push(e.frame, m_start + e.atNs);
        m_events.pop_front();
    }
    int64_t wakeAt = m_start + m_events.front().atNs;
    for (int d = 0; d < 2; ++d) {
        m_pacers[d].TakeDue(now, out[d], dues != nullptr ? &(*dues)[d] : nullptr);
        if (auto due = m_pacers[d].NextDue()) wakeAt = std::min(wakeAt, *due);
    }
    return wakeAt;
}

}  // namespace linesim
