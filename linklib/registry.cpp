#include "registry.h"

#include <algorithm>
#include <atomic>
#include <bit>

namespace kx {

void Registry::Store(int index, const DataBlock& block) {
    m_entries[index] = block;
    m_key[index] =
        block.pointType == 0 ? 0 : static_cast<uint16_t>(block.device << 8 | block.pointType);
    m_begin[index] = block.firstPoint == 0 ? kLastPoint : block.firstPoint;
    m_end[index] = m_begin[index] + block.pointCount;
}

int32_t Registry::Define(int32_t device, int32_t pointType, int32_t firstPoint, int32_t pointCount,
                         uint16_t* values) {
    std::lock_guard guard(m_lock);
    for (int i = 0; i < MAX_DATA_BLOCKS; ++i) {
        if (m_entries[i].pointType != 0) continue;
        Store(i, DataBlock{static_cast<uint8_t>(device), static_cast<uint8_t>(pointType),
                           static_cast<uint16_t>(firstPoint), static_cast<uint16_t>(pointCount),
                           values});
        return i + 1;
    }
    return 0;
}

bool Registry::Remove(int32_t handle) {
    if (handle < 1 || handle > MAX_DATA_BLOCKS) return false;
    std::lock_guard guard(m_lock);
    DataBlock block = m_entries[handle - 1];
    block.pointType = 0;
    Store(handle - 1, block);
    return true;
}

bool Registry::Read(uint8_t device, uint8_t pointType, int32_t first, uint16_t count,
                    uint16_t* out) const {
    if (count == 0) return true;
    if (count > kMaxReadPoints || pointType == 0) return false;
    // Points past the last address exist on no line; an entry that reaches
    // beyond it must not answer for them.
    const int32_t last = first + count;
    if (first < 1 || last > kLastPoint + 1) return false;
    const uint16_t key = static_cast<uint16_t>(device << 8 | pointType);

    // Positions of the request that no entry has answered yet. One pass over
    // the entries in index order, each filling only what is still open,
    // gives the same answers as a scan per point.
    constexpr int kWords = (kMaxReadPoints + 63) / 64;
    uint64_t pending[kWords];
    const int words = (count + 63) / 64;
    for (int w = 0; w < words; ++w) pending[w] = ~uint64_t{0};
    if (count % 64 != 0) pending[words - 1] = (uint64_t{1} << (count % 64)) - 1;
    int remaining = count;

    std::lock_guard guard(m_lock);
    for (int i = 0; i < MAX_DATA_BLOCKS; ++i) {
        if (m_key[i] != key || m_begin[i] >= last || m_end[i] <= first) continue;
        const DataBlock& e = m_entries[i];
        const int32_t blockFirst = m_begin[i];
        // Request positions [lo, hi) fall inside this entry.
        const int32_t lo = std::max(0, blockFirst - first);
        const int32_t hi = std::min<int32_t>(count, m_end[i] - first);
        for (int32_t j = lo; j < hi;) {
            const int w = j / 64;
            const int32_t wordEnd = std::min(hi, (w + 1) * 64);
            uint64_t mask = pending[w] & (~uint64_t{0} << (j % 64));
            if (wordEnd % 64 != 0) mask &= (uint64_t{1} << (wordEnd % 64)) - 1;
            pending[w] &= ~mask;
            while (mask != 0) {
                const int32_t pos = w * 64 + std::countr_zero(mask);
                mask &= mask - 1;
                uint16_t& word = e.values[first + pos - blockFirst];
                out[pos] = std::atomic_ref<uint16_t>(word).load(std::memory_order_relaxed);
                --remaining;
            }
            j = wordEnd;
        }
        if (remaining == 0) return true;
    }
    return false;
}

}  // namespace kx
