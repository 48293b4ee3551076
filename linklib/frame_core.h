// Framing of captured serial bytes: pure functions over the frame buffer,
// with no I/O, clock or locking of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrix.h"

namespace kx::frame {

// Milliseconds of silence that end an RTU frame at this baud rate.
uint32_t SilenceIntervalMs(uint32_t baudRate);

// The bytes of the frame being gathered on one port.
struct FrameBuffer {
    std::array<uint8_t, FRAME_BUFFER_SIZE> bytes{};
    int32_t count = 0;
    uint32_t frameTime = 0;

    // Where the next read goes: behind the gathered bytes, as much as fits.
    // Once the buffer has filled, this is the last position, which further
    // bytes overwrite until the frame ends: a long frame is delivered as its
    // first 519 bytes and the last byte received.
    std::span<uint8_t> Room();

    // Accounts for n bytes just read into Room(). Returns true when the frame
    // is complete: in ASCII mode, when a line feed lies anywhere in it.
    bool Commit(size_t n, bool ascii);

    // Takes the frame's length and empties the buffer (the bytes stay in
    // place until overwritten, for the caller to copy).
    int32_t Take();
};

// Fills a calloc'd FrameBlock (byteCount + 8 bytes) with a frame; the
// receiver frees it. Null when count is not positive or memory is short.
FrameBlock* MakeFrameBlock(const uint8_t* bytes, int32_t count, uint32_t tickTime);

}  // namespace kx::frame
