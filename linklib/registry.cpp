#include "registry.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <new>

namespace kx {

void Registry::Store(int index, const DataBlock& block) {
    entries_[index] = block;
    key_[index] = block.pointType == 0 ? 0 : static_cast<uint16_t>(block.device << 8 | block.pointType);
    begin_[index] = block.firstPoint;
    end_[index] = block.firstPoint + block.pointCount;
}

int32_t Registry::Define(int32_t device, int32_t pointType, int32_t firstPoint,
                         int32_t pointCount, uint16_t* values) {
    std::lock_guard guard(lock_);
    for (int i = 0; i < MAX_DATA_BLOCKS; ++i) {
        if (entries_[i].pointType != 0) continue;
        Store(i, DataBlock{static_cast<uint8_t>(device), static_cast<uint8_t>(pointType),
                           static_cast<uint16_t>(firstPoint), static_cast<uint16_t>(pointCount),
                           values});
        return i + 1;
    }
    return 0;
}

int32_t Registry::Remove(int32_t handle) {
    if (handle < 1 || handle > MAX_DATA_BLOCKS) return 0;
    std::lock_guard guard(lock_);
    DataBlock block = entries_[handle - 1];
    block.pointType = 0;
    Store(handle - 1, block);
    return 1;
}

void Registry::Reset() {
    std::lock_guard guard(lock_);
    for (int i = 0; i < MAX_DATA_BLOCKS; ++i) Store(i, DataBlock{});
}

bool Registry::Read(uint8_t device, uint8_t pointType, uint16_t first, uint16_t count,
                    uint16_t* out) const {
    if (count == 0) return true;
    if (count > kMaxReadPoints || pointType == 0) return false;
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

    // Request position j is point first + j, wrapping to 0 after 65535: at
    // most two runs of positions whose point is base + j.
    struct Run {
        int32_t begin, end, base;
    };
    Run runs[2];
    int runCount = 0;
    const int32_t untilWrap = 65536 - first;
    // Points [spanBegin, spanEnd) hold every point of the request: a cheap
    // first test that lets most entries go by.
    int32_t spanBegin = first, spanEnd = first + count;
    if (count <= untilWrap) {
        runs[runCount++] = {0, count, first};
    } else {
        runs[runCount++] = {0, untilWrap, first};
        runs[runCount++] = {untilWrap, count, first - 65536};
        spanBegin = 0;
        spanEnd = 65536;
    }

    std::lock_guard guard(lock_);
    for (int i = 0; i < MAX_DATA_BLOCKS; ++i) {
        if (key_[i] != key || begin_[i] >= spanEnd || end_[i] <= spanBegin) continue;
        const DataBlock& e = entries_[i];
        const int32_t blockFirst = begin_[i];
        const int32_t blockEnd = end_[i];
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
    // In static storage and never destroyed: the server thread may still
    // read it while static destructors run at exit, before the library's
    // unload has stopped that thread.
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = new (storage) Registry;
    return *registry;
}

int32_t RegistryDefine(int32_t device, int32_t pointType, int32_t firstPoint, int32_t pointCount,
                       uint16_t* values) {
    return TheRegistry().Define(device, pointType, firstPoint, pointCount, values);
}

int32_t RegistryRemove(int32_t handle) { return TheRegistry().Remove(handle); }

void RegistryReset() { TheRegistry().Reset(); }

}  // namespace kx
