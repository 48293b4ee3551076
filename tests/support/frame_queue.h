// An owner window that queues the frames the link library posts to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrix.h"

namespace tsupport {

struct PostedFrame {
    uint32_t message;
    uintptr_t wParam;
    std::vector<uint8_t> bytes;
    uint32_t tickTime;
    std::chrono::steady_clock::time_point postedAt;
};

struct FrameQueue : KxWindow {
    std::mutex m;
    std::condition_variable cv;
    std::deque<PostedFrame> frames;

    FrameQueue() { post = &Post; }

    // Takes the block over and frees it, as the program's window does.
    static void Post(KxWindow* w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        const auto at = std::chrono::steady_clock::now();
        auto* self = static_cast<FrameQueue*>(w);
        auto* block = reinterpret_cast<FrameBlock*>(lParam);
        const auto* raw = reinterpret_cast<const uint8_t*>(block) + offsetof(FrameBlock, bytes);
        const size_t count = block->byteCount > 0 ? static_cast<size_t>(block->byteCount) : 0;
        PostedFrame f{message, wParam, std::vector<uint8_t>(raw, raw + count), block->tickTime, at};
        std::free(block);
        {
            std::lock_guard lock(self->m);
            self->frames.push_back(std::move(f));
        }
        self->cv.notify_all();
    }

    std::optional<PostedFrame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, timeout, [&] { return !frames.empty(); })) return std::nullopt;
        PostedFrame f = std::move(frames.front());
        frames.pop_front();
        return f;
    }
    size_t Pending() {
        std::lock_guard lock(m);
        return frames.size();
    }
};

}  // namespace tsupport
