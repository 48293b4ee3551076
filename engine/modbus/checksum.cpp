#include "checksum.h"

#include <span>

#include "bus_split.h"

// The library's framing and the engine check a frame with the same table.
uint16_t Crc16(const uint8_t* bytes, size_t count) {
    return kx::frame::Crc16(std::span<const uint8_t>(bytes, count));
}

uint8_t Lrc(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(-sum);
}
