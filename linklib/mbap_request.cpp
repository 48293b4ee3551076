#include "mbap_request.h"

#include <algorithm>
#include <cstring>

namespace kx {

namespace {

constexpr uint8_t kIllegalDataAddress = 2;
constexpr uint8_t kIllegalDataValue = 3;
constexpr uint8_t kExceptionFlag = 0x80;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutBe16(uint8_t* p, size_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// Transaction and protocol identifiers, length and unit, function code;
// the response ends before `end`.
void PutHeader(std::span<const uint8_t> request, uint8_t* out, size_t end, uint8_t function) {
    for (size_t i = kMbapTransactionOffset; i < kMbapLengthOffset; ++i) out[i] = request[i];
    PutBe16(out + kMbapLengthOffset, end - kMbapLengthEnd);
    out[kMbapUnitOffset] = request[kMbapUnitOffset];
    out[kMbapFunctionOffset] = function;
}

size_t Exception(std::span<const uint8_t> request, uint8_t* out, uint8_t code) {
    PutHeader(request, out, kMbapExceptionSize,
              static_cast<uint8_t>(request[kMbapFunctionOffset] | kExceptionFlag));
    out[kMbapExceptionCodeOffset] = code;
    return kMbapExceptionSize;
}

size_t ReadPoints(std::span<const uint8_t> request, const Registry& registry, uint8_t* out) {
    const uint8_t unit = request[kMbapUnitOffset];
    const uint8_t function = request[kMbapFunctionOffset];
    // Not kept to 16 bits: address 65535 is point 65536, and a range that
    // runs past it finds no point there and gets exception 2.
    const int32_t first = int32_t{Be16(&request[kMbapAddressOffset])} + 1;
    const uint16_t quantity = Be16(&request[kMbapQuantityOffset]);
    const bool bits = function <= 2;
    if (quantity > (bits ? kMaxReadBits : kMaxReadRegisters)) {
        return Exception(request, out, kIllegalDataValue);
    }

    uint16_t values[kMaxReadPoints];
    if (!registry.Read(unit, function, first, quantity, values)) {
        return Exception(request, out, kIllegalDataAddress);
    }

    const size_t dataLength = bits ? (quantity + 7u) / 8u : 2u * quantity;
    PutHeader(request, out, kMbapDataOffset + dataLength, function);
    out[kMbapByteCountOffset] = static_cast<uint8_t>(dataLength);
    uint8_t* data = out + kMbapDataOffset;
    if (bits) {
        for (size_t i = 0; i < dataLength; ++i) data[i] = 0;
        for (size_t j = 0; j < quantity; ++j) {
            if (values[j] != 0) data[j / 8] = static_cast<uint8_t>(data[j / 8] | 1u << (j % 8));
        }
    } else {
        for (size_t j = 0; j < quantity; ++j) PutBe16(data + 2 * j, values[j]);
    }
    return kMbapDataOffset + dataLength;
}

}  // namespace

FrameCheck CheckFrame(const uint8_t* buffer, size_t count) {
    if (count < kMbapHeaderSize) return {FrameState::NeedMore, 0};
    const size_t length = size_t{Be16(buffer + kMbapLengthOffset)} + kMbapLengthEnd;
    if (length > kMbapBufferSize) return {FrameState::Oversize, 0};
    if (count < length) return {FrameState::NeedMore, 0};
    return {FrameState::Complete, length};
}

std::span<uint8_t> RequestStream::Room() {
    // Taken requests are dropped only here, so the one handed out by Take
    // stays in place while it is answered.
    if (m_begin > 0) {
        std::memmove(m_buffer, m_buffer + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    return {m_buffer + m_end, kMbapBufferSize - m_end};
}

void RequestStream::Filled(size_t n) { m_end = std::min(m_end + n, kMbapBufferSize); }

RequestStream::Next RequestStream::Take() {
    const FrameCheck frame = CheckFrame(m_buffer + m_begin, m_end - m_begin);
    if (frame.state != FrameState::Complete) return {frame.state, {}};
    const std::span<const uint8_t> request(m_buffer + m_begin, frame.length);
    m_begin += frame.length;
    if (m_begin == m_end) m_begin = m_end = 0;
    return {FrameState::Complete, request};
}

size_t ProcessRequest(std::span<const uint8_t> request, const Registry& registry,
                      std::span<uint8_t, kMbapBufferSize> response) {
    // Without a function code there is nothing to answer.
    if (request.size() <= kMbapFunctionOffset) return 0;
    uint8_t* out = response.data();
    switch (request[kMbapFunctionOffset]) {
        case 1:
        case 2:
        case 3:
        case 4:
            // Address and quantity must be part of the request.
            if (request.size() < kMbapReadRequestSize) return 0;
            return ReadPoints(request, registry, out);
        case 5:
        case 6:
        case 15:
        case 16: return Exception(request, out, kIllegalDataAddress);
        default: return 0;
    }
}

}  // namespace kx
