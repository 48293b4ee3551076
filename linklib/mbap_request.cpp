#include "mbap_request.h"

#include <algorithm>
#include <cstring>

namespace kx {

namespace {

constexpr uint8_t kIllegalDataAddress = 2;
constexpr uint8_t kIllegalDataValue = 3;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutBe16(uint8_t* p, size_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// Transaction and protocol identifiers, length and unit, function code;
// pduLength counts the function code and what follows it.
void PutHeader(std::span<const uint8_t> request, uint8_t* out, size_t pduLength,
               uint8_t function) {
    for (size_t i = 0; i < 4; ++i) out[i] = request[i];
    PutBe16(out + 4, pduLength + 1);
    out[6] = request[6];
    out[7] = function;
}

size_t Exception(std::span<const uint8_t> request, uint8_t* out, uint8_t code) {
    PutHeader(request, out, 2, static_cast<uint8_t>(request[7] | 0x80));
    out[8] = code;
    return 9;
}

size_t ReadPoints(std::span<const uint8_t> request, const Registry& registry, uint8_t* out) {
    const uint8_t unit = request[6];
    const uint8_t function = request[7];
    const uint16_t first = static_cast<uint16_t>(Be16(&request[8]) + 1);
    const uint16_t quantity = Be16(&request[10]);
    const bool bits = function <= 2;
    if (quantity > (bits ? kMaxReadBits : kMaxReadRegisters)) {
        return Exception(request, out, kIllegalDataValue);
    }

    uint16_t values[kMaxReadPoints];
    if (!registry.Read(unit, function, first, quantity, values)) {
        return Exception(request, out, kIllegalDataAddress);
    }

    const size_t dataLength = bits ? (quantity + 7u) / 8u : 2u * quantity;
    PutHeader(request, out, dataLength + 2, function);
    out[8] = static_cast<uint8_t>(dataLength);
    uint8_t* data = out + 9;
    if (bits) {
        for (size_t i = 0; i < dataLength; ++i) data[i] = 0;
        for (size_t j = 0; j < quantity; ++j) {
            if (values[j] != 0) data[j / 8] = static_cast<uint8_t>(data[j / 8] | 1u << (j % 8));
        }
    } else {
        for (size_t j = 0; j < quantity; ++j) PutBe16(data + 2 * j, values[j]);
    }
    return 9 + dataLength;
}

}  // namespace

FrameCheck CheckFrame(const uint8_t* buffer, size_t count) {
    if (count < kMbapHeaderSize) return {FrameState::kNeedMore, 0};
    const size_t length = size_t{Be16(buffer + 4)} + 6;
    if (length > kMbapBufferSize) return {FrameState::kOversize, 0};
    if (count < length) return {FrameState::kNeedMore, 0};
    return {FrameState::kComplete, length};
}

std::span<uint8_t> RequestStream::Room() {
    // Taken requests are dropped only here, so the one handed out by Take
    // stays in place while it is answered.
    if (begin_ > 0) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return {buffer_ + end_, kMbapBufferSize - end_};
}

void RequestStream::Filled(size_t n) { end_ = std::min(end_ + n, kMbapBufferSize); }

RequestStream::Next RequestStream::Take() {
    const FrameCheck frame = CheckFrame(buffer_ + begin_, end_ - begin_);
    if (frame.state != FrameState::kComplete) return {frame.state, {}};
    const std::span<const uint8_t> request(buffer_ + begin_, frame.length);
    begin_ += frame.length;
    if (begin_ == end_) begin_ = end_ = 0;
    return {FrameState::kComplete, request};
}

size_t ProcessRequest(std::span<const uint8_t> request, const Registry& registry,
                      std::span<uint8_t, kMbapBufferSize> response) {
    // Without a function code there is nothing to answer.
    if (request.size() < kMbapHeaderSize + 1) return 0;
    uint8_t* out = response.data();
    switch (request[7]) {
    case 1:
    case 2:
    case 3:
    case 4:
        // Address and quantity must be part of the request.
        if (request.size() < kMbapHeaderSize + 5) return 0;
        return ReadPoints(request, registry, out);
    case 5:
    case 6:
    case 15:
    case 16:
        return Exception(request, out, kIllegalDataAddress);
    default:
        return 0;
    }
}

}  // namespace kx
