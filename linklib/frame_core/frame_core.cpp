#include "frame_core.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kx::frame {

uint32_t SilenceIntervalMs(uint32_t baudRate) {
    constexpr uint32_t kBits = 192000;
    if (baudRate == 0) return kBits;  // no rate: as slow as a line can be
    return std::max<uint32_t>(2, (kBits + baudRate - 1) / baudRate);
}

std::span<uint8_t> FrameBuffer::Room() {
    const auto at = std::min<size_t>(static_cast<size_t>(m_count), FRAME_BUFFER_SIZE - 1);
    return std::span<uint8_t>(m_bytes).subspan(at);
}

void FrameBuffer::Commit(size_t n) {
    // Once full, each read has overwritten the last position: the count stays.
    if (m_count < FRAME_BUFFER_SIZE) m_count += static_cast<int32_t>(n);
}

int32_t FrameBuffer::LineLength() const {
    const void* lf = std::memchr(m_bytes.data(), 0x0A, static_cast<size_t>(m_count));
    if (lf == nullptr) return 0;
    return static_cast<int32_t>(static_cast<const uint8_t*>(lf) - m_bytes.data()) + 1;
}

int32_t FrameBuffer::Take() {
    const int32_t n = m_count;
    m_count = 0;
    return n;
}

void FrameBuffer::Drop(int32_t n, uint32_t restTime) {
    n = std::clamp(n, 0, m_count);
    std::memmove(m_bytes.data(), m_bytes.data() + n, static_cast<size_t>(m_count - n));
    m_count -= n;
    m_frameTime = restTime;
}

FrameBlock* MakeFrameBlock(const uint8_t* bytes, int32_t count, uint32_t tickTime) {
    if (count <= 0) return nullptr;
    // The block is byteCount + 8 bytes, which for short frames is smaller
    // than sizeof(FrameBlock): write the fields through their offsets.
    constexpr size_t kBytesOffset = offsetof(FrameBlock, bytes);
    static_assert(kBytesOffset == 8, "a block is byteCount + 8 bytes");
    auto* raw = static_cast<uint8_t*>(std::calloc(kBytesOffset + static_cast<size_t>(count), 1));
    if (raw == nullptr) return nullptr;
    std::memcpy(raw + offsetof(FrameBlock, byteCount), &count, sizeof count);
    std::memcpy(raw + offsetof(FrameBlock, tickTime), &tickTime, sizeof tickTime);
    std::memcpy(raw + kBytesOffset, bytes, static_cast<size_t>(count));
    return reinterpret_cast<FrameBlock*>(raw);
}

}  // namespace kx::frame
