// Modbus/TCP request processing and framing: pure functions over bytes and
// the registry, driven by the server transport and directly by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "registry.h"

namespace kx {

// Reassembly and response buffer of one client.
inline constexpr size_t kMbapBufferSize = 524;
inline constexpr size_t kMbapHeaderSize = 7;

// Largest read quantities Modbus allows; above them a read gets exception 3.
inline constexpr uint16_t kMaxReadBits = 2000;
inline constexpr uint16_t kMaxReadRegisters = 125;

enum class FrameState {
    kNeedMore,  // wait for more bytes
    kComplete,  // a whole request of `length` bytes stands at the start
    kOversize,  // the length field announces more than the buffer holds
};

struct FrameCheck {
    FrameState state;
    size_t length;  // bytes of the request, header included (kComplete only)
};

// Looks at the first `count` gathered bytes of a client's buffer.
FrameCheck CheckFrame(const uint8_t* buffer, size_t count);

// Answers one complete request (its MBAP header and exactly the bytes its
// length field announces) into `response`. Returns the response length;
// 0 means no answer is sent.
size_t ProcessRequest(std::span<const uint8_t> request, const Registry& registry,
                      std::span<uint8_t, kMbapBufferSize> response);

}  // namespace kx
