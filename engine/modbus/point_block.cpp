/*
 * Holds a block's words in one heap array that the registry can read while the engine refreshes
 * it. Construction only records the range; AllocateValues must succeed before a word is stored or
 * loaded, since the accessors go straight through m_values.
 */
#include "point_block.h"

#include <atomic>
#include <new>

PointBlock::PointBlock(uint8_t device, uint8_t pointType, uint16_t firstPoint, int32_t pointCount)
    : m_device(device),
      m_pointType(pointType),
      m_firstPoint(firstPoint),
      m_pointCount(pointCount) {}

PointBlock::~PointBlock() = default;

bool PointBlock::AllocateValues() {
    const size_t count = m_pointCount > 0 ? static_cast<size_t>(m_pointCount) : 0;
    // Never an empty pointer, even for 0 points: the registry is handed m_values.
    m_valueMemory.reset(new (std::nothrow) uint16_t[count == 0 ? 1 : count]());
    m_values = m_valueMemory.get();
    return m_values != nullptr;
}

std::unique_ptr<PointBlock> PointBlock::Copy() const {
    // m_handle and m_lastRefresh stay 0 in the copy, so it carries neither the registration nor
    // the refresh time of its source.
    std::unique_ptr<PointBlock> copy(
        new (std::nothrow) PointBlock(m_device, m_pointType, m_firstPoint, m_pointCount));
    if (copy == nullptr || !copy->AllocateValues()) return nullptr;
    for (int32_t i = 0; i < m_pointCount; ++i) copy->m_values[i] = LoadValue(i);
    return copy;
}

// index isn't checked here: the caller keeps it within 0 to m_pointCount - 1.
void PointBlock::StoreValue(int32_t index, uint16_t value) {
    std::atomic_ref<uint16_t>(m_values[index]).store(value, std::memory_order_relaxed);
}

std::vector<uint16_t> PointBlock::LoadValues() const {
    std::vector<uint16_t> values(static_cast<size_t>(m_pointCount > 0 ? m_pointCount : 0));
    for (size_t i = 0; i < values.size(); ++i) values[i] = LoadValue(static_cast<int32_t>(i));
    return values;
}

uint16_t PointBlock::LoadValue(int32_t index) const {
    return std::atomic_ref<uint16_t>(m_values[index]).load(std::memory_order_relaxed);
}
