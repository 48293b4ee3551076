#include "tap_timing.h"

#include <utility>

namespace linesim {

TapDelay::TapDelay(int64_t latencyNs, int64_t phaseNs, int64_t lagNs)
    : m_latencyNs(latencyNs), m_phaseNs(phaseNs), m_lagNs(lagNs) {}

int64_t TapDelay::ReleaseAt(int64_t due) const {
    const int64_t at = due + m_lagNs;
    if (m_latencyNs <= 0) return at;
    // The first tick at or after `at`, with floor division for times before the phase.
    const int64_t since = at - m_phaseNs;
    int64_t k = since / m_latencyNs;
    if (k * m_latencyNs < since) ++k;
    return m_phaseNs + k * m_latencyNs;
}

void TapDelay::Push(std::span<const uint8_t> bytes, std::span<const int64_t> dues) {
    for (size_t i = 0; i < bytes.size() && i < dues.size(); ++i)
        m_held.push_back({ReleaseAt(dues[i]), bytes[i]});
}

void TapDelay::TakeReady(int64_t now, std::vector<uint8_t>& out) {
    while (!m_held.empty() && m_held.front().release <= now) {
        out.push_back(m_held.front().byte);
        m_held.pop_front();
    }
}

std::optional<int64_t> TapDelay::NextRelease() const {
    if (m_held.empty()) return std::nullopt;
    return m_held.front().release;
}

int64_t TapPhaseNs(uint64_t seed, int tap, int64_t latencyNs) {
    if (latencyNs <= 0) return 0;
    // splitmix64: neighbouring seeds and taps give unrelated phases.
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(tap + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<int64_t>(z % static_cast<uint64_t>(latencyNs));
}

NoiseAfterFrames::NoiseAfterFrames(int64_t charNs, int64_t gapNs, std::vector<uint8_t> noise)
    : m_charNs(charNs), m_gapNs(gapNs), m_noise(std::move(noise)) {}

int64_t NoiseAfterFrames::LastNoiseDue() const {
    return *m_armedAfter + m_gapNs + static_cast<int64_t>(m_noise.size()) * m_charNs;
}

void NoiseAfterFrames::Feed(std::vector<uint8_t>& bytes, std::vector<int64_t>& dues, int64_t now) {
    std::vector<uint8_t> outBytes;
    std::vector<int64_t> outDues;
    outBytes.reserve(bytes.size() + m_noise.size());
    outDues.reserve(dues.size() + m_noise.size());
    auto putNoise = [&] {
        const int64_t first = *m_armedAfter + m_gapNs + m_charNs;
        for (size_t k = 0; k < m_noise.size(); ++k) {
            outBytes.push_back(m_noise[k]);
            outDues.push_back(first + static_cast<int64_t>(k) * m_charNs);
        }
        m_armedAfter.reset();
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The byte's start against the noise's: a byte started first means
        // the frame went on, and the noise is not heard.
        if (m_armedAfter && dues[i] - m_charNs >= *m_armedAfter + m_gapNs) putNoise();
        outBytes.push_back(bytes[i]);
        outDues.push_back(dues[i]);
        if (!m_noise.empty()) m_armedAfter = dues[i];
    }
    if (m_armedAfter && LastNoiseDue() <= now) putNoise();
    bytes = std::move(outBytes);
    dues = std::move(outDues);
}

std::optional<int64_t> NoiseAfterFrames::NextDue() const {
    if (!m_armedAfter) return std::nullopt;
    return LastNoiseDue();
}

}  // namespace linesim
