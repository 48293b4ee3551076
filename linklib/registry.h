// Data-block registry: an index of (device, type, point range) onto arrays
// that the application owns and rewrites while the server reads them.
#pragma once

#include <cstdint>
#include <mutex>

#include "kestrix.h"

namespace kx {

// One registry entry; pointType 0 marks a free entry.
struct DataBlock {
    uint8_t device;
    uint8_t pointType;
    // Points count from 1 (address + 1), so the last address, 65535, is point
    // 65536, which 16 bits keep as 0. No point 0 exists: 0 always means 65536.
    uint16_t firstPoint;
    uint16_t pointCount;
    uint16_t* values;
};

// Largest run of points one read may ask for (the Modbus bit limit).
inline constexpr int kMaxReadPoints = 2000;
// Number of the point at address 65535, the last one Modbus can address.
inline constexpr int32_t kLastPoint = 65536;

class Registry {
public:
    // Lowest free entry first: handle 1..MAX_DATA_BLOCKS, or 0 when full.
    // Nothing is checked; only the low 8 and 16 bits are kept.
    int32_t Define(int32_t device, int32_t pointType, int32_t firstPoint, int32_t pointCount,
                   uint16_t* values);
    // True when the handle lies in 1..MAX_DATA_BLOCKS (used or not).
    // Once it returns, no Read touches that block's array.
    bool Remove(int32_t handle);

    // Reads `count` (at most kMaxReadPoints) consecutive points starting at
    // point `first` (a request's address + 1) into out[0..count).  Each point
    // comes from the lowest entry of this device and type that covers it.
    // False when some point is covered by no entry, or lies outside
    // 1..kLastPoint (a range that runs past address 65535); out is then
    // partly written.
    bool Read(uint8_t device, uint8_t pointType, int32_t first, uint16_t count,
              uint16_t* out) const;

private:
    void Store(int index, const DataBlock& block);

    mutable std::mutex m_lock;
    DataBlock m_entries[MAX_DATA_BLOCKS] = {};
    // The same entries laid out for the scan of Read: device << 8 | type
    // (type 0 never matches a read), and the covered points [begin, end)
    // without 16-bit wrap-around, a first point of 0 counted as kLastPoint.
    uint16_t m_key[MAX_DATA_BLOCKS] = {};
    int32_t m_begin[MAX_DATA_BLOCKS] = {};
    int32_t m_end[MAX_DATA_BLOCKS] = {};
};

}  // namespace kx
