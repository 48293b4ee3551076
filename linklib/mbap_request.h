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

// The byte stream of one client, split into requests in a fixed buffer.
// Clients may send several requests at once and TCP may cut anywhere, so
// every whole request is taken in order and a partial one waits for the
// rest. No allocation.
class RequestStream {
public:
    struct Next {
        FrameState state;
        // kComplete: the request, header included; valid until the next
        // call of Room, Filled or Clear.
        std::span<const uint8_t> request;
    };

    // Where the next read goes, behind the gathered bytes. Never empty
    // while the last Take said kNeedMore.
    std::span<uint8_t> Room();
    // `n` bytes were read into the start of Room.
    void Filled(size_t n);
    // The next whole request, or kNeedMore (wait for the next read) or
    // kOversize (no request can have the announced length: give up on the
    // stream). Call until it is not kComplete.
    Next Take();
    // Bytes gathered and not yet taken.
    size_t Count() const { return end_ - begin_; }
    void Clear() { begin_ = end_ = 0; }

private:
    uint8_t buffer_[kMbapBufferSize];
    size_t begin_ = 0;  // first byte not yet taken
    size_t end_ = 0;    // behind the last byte read
};

// Answers one complete request (its MBAP header and exactly the bytes its
// length field announces) into `response`. Returns the response length;
// 0 means no answer is sent.
size_t ProcessRequest(std::span<const uint8_t> request, const Registry& registry,
                      std::span<uint8_t, kMbapBufferSize> response);

}  // namespace kx
