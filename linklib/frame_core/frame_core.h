// Framing of captured serial bytes: pure functions over the frame buffer,
// with no I/O, clock or locking of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrix.h"

namespace kx::frame {

// The check at the end of an RTU frame.
constexpr int32_t kCrcBytes = 2;

// Milliseconds of silence that end an RTU frame at this baud rate: the
// time of 192000 bits rounded up (10 ms at 19200, 5 at 38400), never below
// 2 ms, Modbus's own floor for fast lines.
uint32_t SilenceIntervalMs(uint32_t baudRate);

// The bytes of the frame being gathered on one port.
class FrameBuffer {
public:
    // Bytes gathered; the frame's bytes start at Bytes().
    int32_t Count() const { return m_count; }
    const uint8_t* Bytes() const { return m_bytes.data(); }
    // Tick time of the frame's first bytes.
    uint32_t FrameTime() const { return m_frameTime; }
    void SetFrameTime(uint32_t tick) { m_frameTime = tick; }
    // Drops what was gathered.
    void Clear() { m_count = 0; }

    // Where the next read goes: behind the gathered bytes, as much as fits.
    // Once the buffer has filled, this is the last position, which further
    // bytes overwrite until the frame ends: a long frame is delivered as its
    // first 519 bytes and the last byte received.
    std::span<uint8_t> Room();

    // Accounts for n bytes just read into Room().
    void Commit(size_t n);

    // ASCII: the length of the first complete frame, up to and including its
    // first line feed; 0 while there is none.
    int32_t LineLength() const;

    // Takes the frame's length and empties the buffer (the bytes stay in
    // place until overwritten, for the caller to copy).
    int32_t Take();

    // Removes the first n bytes, already copied out as a frame; the bytes
    // behind them move to the front as the next frame, begun at restTime.
    void Drop(int32_t n, uint32_t restTime);

private:
    std::array<uint8_t, FRAME_BUFFER_SIZE> m_bytes{};
    int32_t m_count = 0;
    uint32_t m_frameTime = 0;
};

// Fills a calloc'd FrameBlock (byteCount + 8 bytes) with a frame; the
// receiver frees it. Null when count is not positive or memory is short.
FrameBlock* MakeFrameBlock(const uint8_t* bytes, int32_t count, uint32_t tickTime);

}  // namespace kx::frame
