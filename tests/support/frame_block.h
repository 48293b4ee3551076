// Frame blocks as the link library posts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestrix.h"

namespace tsupport {

// Exactly the header plus the frame, calloc'd like the library's, so that
// ASan sees any read past the frame's last byte; the receiver frees it.
inline intptr_t FrameBlockOf(const std::vector<uint8_t>& bytes, uint32_t tick = 0) {
    auto* block =
        static_cast<FrameBlock*>(std::calloc(1, offsetof(FrameBlock, bytes) + bytes.size()));
    block->byteCount = static_cast<int32_t>(bytes.size());
    block->tickTime = tick;
    if (!bytes.empty()) std::memcpy(block->bytes, bytes.data(), bytes.size());
    return reinterpret_cast<intptr_t>(block);
}

}  // namespace tsupport
