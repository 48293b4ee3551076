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

// Fields of an MBAP frame, as offsets from its start. The header: transaction
// and protocol identifiers, the length of what follows the length field, and
// the unit; then the function code.
inline constexpr size_t kMbapTransactionOffset = 0;
inline constexpr size_t kMbapProtocolOffset = 2;
inline constexpr size_t kMbapLengthOffset = 4;
inline constexpr size_t kMbapLengthEnd = kMbapLengthOffset + 2;
inline constexpr size_t kMbapUnitOffset = 6;
inline constexpr size_t kMbapFunctionOffset = 7;
// A read request: starting address and quantity, big-endian.
inline constexpr size_t kMbapAddressOffset = 8;
inline constexpr size_t kMbapQuantityOffset = 10;
inline constexpr size_t kMbapReadRequestSize = kMbapQuantityOffset + 2;
// A read response: byte count, then the data. An exception response: the
// exception code, which ends it.
inline constexpr size_t kMbapByteCountOffset = 8;
inline constexpr size_t kMbapDataOffset = 9;
inline constexpr size_t kMbapExceptionCodeOffset = 8;
inline constexpr size_t kMbapExceptionSize = kMbapExceptionCodeOffset + 1;

// Largest read quantities Modbus allows; above them a read gets exception 3.
inline constexpr uint16_t kMaxReadBits = 2000;
inline constexpr uint16_t kMaxReadRegisters = 125;

enum class FrameState {
    NeedMore,  // wait for more bytes
    Complete,  // a whole request of `length` bytes stands at the start
    Oversize,  // the length field announces more than the buffer holds
};

struct FrameCheck {
    FrameState state;
    size_t length;  // bytes of the request, header included (Complete only)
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
        // Complete: the request, header included; valid until the next
        // call of Room, Filled or Clear.
        std::span<const uint8_t> request;
    };

    // Where the next read goes, behind the gathered bytes. Never empty
    // while the last Take said NeedMore.
    std::span<uint8_t> Room();
    // `n` bytes were read into the start of Room.
    void Filled(size_t n);
    // The next whole request, or NeedMore (wait for the next read) or
    // Oversize (no request can have the announced length: give up on the
    // stream). Call until it is not Complete.
    Next Take();
    // Bytes gathered and not yet taken.
    size_t Count() const { return m_end - m_begin; }
    void Clear() { m_begin = m_end = 0; }

private:
    uint8_t m_buffer[kMbapBufferSize];
    size_t m_begin = 0;  // first byte not yet taken
    size_t m_end = 0;    // behind the last byte read
};

// Answers one complete request (its MBAP header and exactly the bytes its
// length field announces) into `response`. Returns the response length;
// 0 means no answer is sent.
size_t ProcessRequest(std::span<const uint8_t> request, const Registry& registry,
                      std::span<uint8_t, kMbapBufferSize> response);

}  // namespace kx
