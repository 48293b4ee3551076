// The one owner of a captured frame. The library calloc's each FrameBlock and
// posts it as a notification's lParam; from the moment it enters the program
// it is held by a FramePtr, and free() is called by the deleter only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kestrix.h"

struct FreeDeleter {
    void operator()(void* block) const noexcept { std::free(block); }
};

using FramePtr = std::unique_ptr<FrameBlock, FreeDeleter>;

// Takes over the block that a frame notification's lParam carries (0: none).
inline FramePtr AdoptFrame(intptr_t lParam) {
    return FramePtr(reinterpret_cast<FrameBlock*>(lParam));
}

// Whether a posted message carries a FrameBlock in its lParam.
constexpr bool CarriesFrame(uint32_t message) {
    return message == WM_MASTER_FRAME || message == WM_SLAVE_FRAME;
}
