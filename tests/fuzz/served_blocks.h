// Shared by the request and stream fuzz targets: a registry of a few blocks
// described by the input's first bytes, and a reference answer worked out
// point by point, the slow obvious way, to compare the server's with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mbap_request.h"
#include "registry.h"

namespace fuzzing {

struct Block {
    uint8_t device;
    uint8_t type;
    uint16_t first;
    uint16_t count;
    std::unique_ptr<uint16_t[]> values;  // exactly count words: ASan sees any stray read
};

// Input layout: n = byte 0 % 5, then n records of six bytes (device, type % 5,
// first point big-endian, point count big-endian % 2100). Returns the bytes used.
inline size_t DefineBlocks(const uint8_t* data, size_t size, kx::Registry& registry,
                           std::vector<Block>& blocks) {
    if (size == 0) return 0;
    const size_t n = data[0] % 5u;
    size_t used = 1;
    for (size_t b = 0; b < n && used + 6 <= size; ++b, used += 6) {
        const uint8_t* r = data + used;
        Block block{r[0], static_cast<uint8_t>(r[1] % 5u), static_cast<uint16_t>(r[2] << 8 | r[3]),
                    static_cast<uint16_t>((r[4] << 8 | r[5]) % 2100u), nullptr};
        block.values = std::make_unique<uint16_t[]>(block.count);
        for (uint32_t i = 0; i < block.count; ++i) {
            // Bits see zero and nonzero words; registers a value unique to (block, index).
            block.values[i] =
                static_cast<uint16_t>(b * 0x1111u + i * 0x9E37u + (i % 3 == 0 ? 0 : 1));
        }
        registry.Define(block.device, block.type, block.first, block.count, block.values.get());
        blocks.push_back(std::move(block));
    }
    return used;
}

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Point lookup as a scan per point: the lowest block that covers it answers.
// Points are addresses + 1, so they run from 1 to 65536, and a block's first
// point of 0 (65536 in 16 bits) is the last one.
inline bool Lookup(const std::vector<Block>& blocks, uint8_t device, uint8_t type, int32_t point,
                   uint16_t* value) {
    if (type == 0 || point < 1 || point > 65536) return false;
    for (const Block& b : blocks) {
        if (b.device != device || b.type != type) continue;
        const int32_t first = b.first == 0 ? 65536 : b.first;
        if (point >= first && point < first + b.count) {
            *value = b.values[point - first];
            return true;
        }
    }
    return false;
}

// The answer a request must get; empty when none is sent.
inline std::vector<uint8_t> Expected(const uint8_t* req, size_t size,
                                     const std::vector<Block>& blocks) {
    std::vector<uint8_t> out;
    if (size < 8) return out;
    const uint8_t function = req[7];
    auto header = [&](size_t pduLength, uint8_t code) {
        out.assign(req, req + 4);
        out.push_back(static_cast<uint8_t>((pduLength + 1) >> 8));
        out.push_back(static_cast<uint8_t>(pduLength + 1));
        out.push_back(req[6]);
        out.push_back(code);
    };
    auto exception = [&](uint8_t code) {
        header(2, static_cast<uint8_t>(function | 0x80));
        out.push_back(code);
    };
    if (function == 5 || function == 6 || function == 15 || function == 16) {
        exception(2);
        return out;
    }
    if (function < 1 || function > 4 || size < 12) return out;
    const bool bits = function <= 2;
    const int32_t first = int32_t{Be16(req + 8)} + 1;
    const uint16_t quantity = Be16(req + 10);
    if (quantity > (bits ? kx::kMaxReadBits : kx::kMaxReadRegisters)) {
        exception(3);
        return out;
    }
    std::vector<uint16_t> words(quantity);
    for (uint32_t j = 0; j < quantity; ++j) {
        if (!Lookup(blocks, req[6], function, first + static_cast<int32_t>(j), &words[j])) {
            exception(2);
            return out;
        }
    }
    const size_t dataLength = bits ? (quantity + 7u) / 8u : 2u * quantity;
    header(dataLength + 2, function);
    out.push_back(static_cast<uint8_t>(dataLength));
    if (bits) {
        std::vector<uint8_t> data(dataLength, 0);
        for (uint32_t j = 0; j < quantity; ++j)
            if (words[j] != 0) data[j / 8] = static_cast<uint8_t>(data[j / 8] | 1u << (j % 8));
        out.insert(out.end(), data.begin(), data.end());
    } else {
        for (uint16_t w : words) {
            out.push_back(static_cast<uint8_t>(w >> 8));
            out.push_back(static_cast<uint8_t>(w));
        }
    }
    return out;
}

// Processes one request and aborts on any answer that breaks the protocol
// or differs from the reference.
inline void CheckAnswer(const uint8_t* req, size_t size, const kx::Registry& registry,
                        const std::vector<Block>& blocks) {
    // The request in a heap block of its own size: a read past it is caught.
    std::unique_ptr<uint8_t[]> copy = std::make_unique<uint8_t[]>(size);
    for (size_t i = 0; i < size; ++i) copy[i] = req[i];
    uint8_t response[kx::kMbapBufferSize + 1];
    response[kx::kMbapBufferSize] = 0xA5;  // a guard the function must never reach
    const size_t length =
        kx::ProcessRequest(std::span<const uint8_t>(copy.get(), size), registry,
                           std::span<uint8_t, kx::kMbapBufferSize>(response, kx::kMbapBufferSize));
    if (length > kx::kMbapBufferSize || response[kx::kMbapBufferSize] != 0xA5) std::abort();
    if (length != 0) {
        if (length < 9 || size < 8) std::abort();
        for (size_t i = 0; i < 4; ++i)
            if (response[i] != req[i]) std::abort();  // transaction and protocol identifiers
        if (response[6] != req[6]) std::abort();      // unit
        if (Be16(response + 4) != length - 6) std::abort();
        if ((response[7] & 0x7F) != req[7]) std::abort();
    }
    const std::vector<uint8_t> expected = Expected(req, size, blocks);
    if (expected.size() != length) std::abort();
    for (size_t i = 0; i < length; ++i)
        if (response[i] != expected[i]) std::abort();
}

}  // namespace fuzzing
