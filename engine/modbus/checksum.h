// The checks that end a frame.
#pragma once

#include <cstddef>
#include <cstdint>

// Modbus RTU CRC-16 (0xFFFF start, 0xA001 reflected), sent low byte first.
uint16_t Crc16(const uint8_t* bytes, size_t count);
// Modbus ASCII LRC: two's complement of the byte sum.
uint8_t Lrc(const uint8_t* bytes, size_t count);
