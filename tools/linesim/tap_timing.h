// How a tap hands on what the line carried: a USB adapter passes its bytes
// to the host in chunks, at the ticks of its own latency timer, so two
// adapters on one line are out of step; and noise that follows an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace linesim {

// One tap's hold-back: a byte due at d is handed on at the first tick of
// period `latencyNs` (ticks at phaseNs + k * latencyNs) at or after d + lagNs.
// No latency and no lag hand each byte on at its due time.
class TapDelay {
public:
    TapDelay(int64_t latencyNs, int64_t phaseNs, int64_t lagNs);
    // When a byte due at `due` goes to the tap.
    int64_t ReleaseAt(int64_t due) const;
    // Bytes in the order of their due times.
    void Push(std::span<const uint8_t> bytes, std::span<const int64_t> dues);
    // Appends every byte whose release is at or before `now` to `out`.
    void TakeReady(int64_t now, std::vector<uint8_t>& out);
    std::optional<int64_t> NextRelease() const;

private:
    struct Held {
        int64_t release;
        uint8_t byte;
    };
    int64_t m_latencyNs;
    int64_t m_phaseNs;
    int64_t m_lagNs;
    std::deque<Held> m_held;
};

// Each tap's phase in [0, latencyNs), the taps' phases independent of each
// other and fixed by the seed.
int64_t TapPhaseNs(uint64_t seed, int tap, int64_t latencyNs);

// Noise bytes on one direction a set time after each of its frames: the
// first noise byte starts `gapNs` after the frame's last byte ends, unless
// the direction has started another byte by then.
class NoiseAfterFrames {
public:
    NoiseAfterFrames(int64_t charNs, int64_t gapNs, std::vector<uint8_t> noise);
    // Takes the direction's bytes due by `now`, in order with their dues, and
    // gives them back with the noise put in wherever it fell due.
    void Feed(std::vector<uint8_t>& bytes, std::vector<int64_t>& dues, int64_t now);
    // When the pending noise is through, for the caller's wake-up.
    std::optional<int64_t> NextDue() const;

private:
    // Due time of the noise's last byte.
    int64_t LastNoiseDue() const;
    int64_t m_charNs;
    int64_t m_gapNs;
    std::vector<uint8_t> m_noise;
    std::optional<int64_t> m_armedAfter;  // due time of the frame's last byte
};

}  // namespace linesim
