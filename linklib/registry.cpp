#include "registry.h"

#include <algorithm>
#include <atomic>
#include <bit>

namespace kx {

int32_t Registry::Define(int32_t device, int32_t pointType, int32_t firstPoint,
                         int32_t pointCount, uint16_t* values) {
    std::lock_guard guard(lock_);
    for (int i = 0; i < MAX_DATA_BLOCKS; ++i) {
        DataBlock& e = entries_[i];
        if (e.pointType != 0) continue;
        e.device = static_cast<uint8_t>(device);
        e.firstPoint = static_cast<uint16_t>(firstPoint);
        e.pointCount = static_cast<uint16_t>(pointCount);
        e.values = values;
        e.pointType = static_cast<uint8_t>(pointType);
        return i + 1;
    }
    return 0;
}

int32_t Registry::Remove(int32_t handle) {
    if (handle < 1 || handle > MAX_DATA_BLOCKS) return 0;
    std::lock_guard guard(lock_);
    entries_[handle - 1].pointType = 0;
    return 1;
}

void Registry::Reset() {
    std::lock_guard guard(lock_);
    for (DataBlock& e : entries_) e = DataBlock{};
}

bool Registry::Read(uint8_t device, uint8_t pointType, uint16_t first, uint16_t count,
                    uint16_t* out) const {
    if (count == 0) return true;
    if (count > kMaxReadPoints) return false;

    // Positions of the request that no entry has answered yet. One pass over
    // the entries in index order, each filling only what is still open,
    // gives the same answers as a scan per point.
    constexpr int kWords = (kMaxReadPoints + 63) / 64;
    uint64_t pending[kWords];
    const int words = (count + 63) / 64;
    for (int w = 0; w < words; ++w) pending[w] = ~uint64_t{0};
    if (count % 64 != 0) pending[words - 1] = (uint64_t{1} << (count % 64)) - 1;
    int remaining = count;

    // Request position j is point first + j, wrapping to 0 after 65535: at
    // most two runs of positions whose point is base + j.
    struct Run {
        int32_t begin, end, base;
    };
    Run runs[2];
    int runCount = 0;
    const int32_t untilWrap = 65536 - first;
    if (count <= untilWrap) {
        runs[runCount++] = {0, count, first};
    } else {
        runs[runCount++] = {0, untilWrap, first};
        runs[runCount++] = {untilWrap, count, first - 65536};
    }

    std::lock_guard guard(lock_);
    for (const DataBlock& e : entries_) {
        if (e.pointType != pointType || e.device != device || e.pointCount == 0) continue;
        if (pointType == 0) continue;
        const int32_t blockFirst = e.firstPoint;
        const int32_t blockEnd = blockFirst + e.pointCount;  // no 16-bit wrap
        for (int r = 0; r < runCount; ++r) {
            const Run& run = runs[r];
            const int32_t lo = std::max(run.begin, blockFirst - run.base);
            const int32_t hi = std::min(run.end, blockEnd - run.base);
            for (int32_t j = lo; j < hi;) {
                const int w = j / 64;
                const int32_t wordEnd = std::min(hi, (w + 1) * 64);
                uint64_t mask = pending[w] & (~uint64_t{0} << (j % 64));
                if (wordEnd % 64 != 0) mask &= (uint64_t{1} << (wordEnd % 64)) - 1;
                pending[w] &= ~mask;
                while (mask != 0) {
                    const int32_t pos = w * 64 + std::countr_zero(mask);
                    mask &= mask - 1;
                    uint16_t& word = e.values[run.base + pos - blockFirst];
                    out[pos] = std::atomic_ref<uint16_t>(word).load(std::memory_order_relaxed);
                    --remaining;
                }
                j = wordEnd;
            }
        }
        if (remaining == 0) return true;
    }
    return false;
}

Registry& TheRegistry() {
    // Never destroyed: the server thread may still read it while static
    // destructors run at exit, before the library's unload stops it.
    static Registry* registry = new Registry;
    return *registry;
}

int32_t RegistryDefine(int32_t device, int32_t pointType, int32_t firstPoint, int32_t pointCount,
                       uint16_t* values) {
    return TheRegistry().Define(device, pointType, firstPoint, pointCount, values);
}

int32_t RegistryRemove(int32_t handle) { return TheRegistry().Remove(handle); }

void RegistryReset() { TheRegistry().Reset(); }

}  // namespace kx
