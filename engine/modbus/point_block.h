// One block of the point database: consecutive points of one device and type.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class PointBlock {
public:
    PointBlock(uint8_t device, uint8_t pointType, uint16_t firstPoint, int32_t pointCount);
    ~PointBlock();
    PointBlock(const PointBlock&) = delete;
    PointBlock& operator=(const PointBlock&) = delete;

    // Zero-filled value memory of m_pointCount words; false when it can't be had.
    bool AllocateValues();
    // A private copy with its own values; empty when memory can't be had.
    std::unique_ptr<PointBlock> Copy() const;
    // Words are written and read whole (relaxed atomics): the server reads them live.
    void StoreValue(int32_t index, uint16_t value);
    uint16_t LoadValue(int32_t index) const;
    // All m_pointCount words, read as LoadValue reads them.
    std::vector<uint16_t> LoadValues() const;
    // Number of the first point, 1 to 65536, as the registry counts it: the
    // poll's address + 1, which m_firstPoint keeps in 16 bits, so address
    // 65535 is stored as 0.
    int32_t FirstPointNumber() const { return m_firstPoint == 0 ? 65536 : m_firstPoint; }

    int32_t m_handle = 0;
    int64_t m_lastRefresh = 0;
    std::unique_ptr<uint16_t[]> m_valueMemory;
    uint16_t* m_values = nullptr;
    uint8_t m_device;
    uint8_t m_pointType;
    uint16_t m_firstPoint;
    int32_t m_pointCount;
};
