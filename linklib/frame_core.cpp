#include "frame_core.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kx::frame {

uint32_t SilenceIntervalMs(uint32_t baudRate) {
    switch (baudRate) {
        case 300: return 640;
        case 600: return 320;
        case 1200: return 160;
        case 2400: return 80;
        case 4800: return 40;
        case 9600: return 20;
        case 19200: return 10;
        default: return 500;
    }
}

std::span<uint8_t> FrameBuffer::Room() {
    const auto at = std::min<size_t>(static_cast<size_t>(count), FRAME_BUFFER_SIZE - 1);
    return std::span<uint8_t>(bytes).subspan(at);
}

bool FrameBuffer::Commit(size_t n, bool ascii) {
    // Once full, each read has overwritten the last position: the count stays.
    if (count < FRAME_BUFFER_SIZE) count += static_cast<int32_t>(n);
    return ascii && std::memchr(bytes.data(), 0x0A, static_cast<size_t>(count)) != nullptr;
}

int32_t FrameBuffer::Take() {
    const int32_t n = count;
    count = 0;
    return n;
}

FrameBlock* MakeFrameBlock(const uint8_t* bytes, int32_t count, uint32_t tickTime) {
    if (count <= 0) return nullptr;
    // The block is byteCount + 8 bytes, which for short frames is smaller
    // than sizeof(FrameBlock): write the fields through their offsets.
    auto* raw = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count) + 8, 1));
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &count, sizeof count);
    std::memcpy(raw + 4, &tickTime, sizeof tickTime);
    std::memcpy(raw + 8, bytes, static_cast<size_t>(count));
    return reinterpret_cast<FrameBlock*>(raw);
}

}  // namespace kx::frame
