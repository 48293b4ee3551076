// The serial framing core as a port's reader drives it: reads of any size
// into the room the frame buffer offers, RTU frames ended by silence, ASCII
// frames by a line feed, the bytes behind it beginning the next. What is
// delivered must be what arrived: all of it, or for an overlong frame its
// first 519 bytes and the last byte.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "frame_core.h"

namespace {

// What the frames should be, byte by byte: an ASCII frame ends at its line
// feed and the next byte begins the next frame.
struct Reference {
    bool ascii = false;
    std::vector<uint8_t> kept;  // what the frame being gathered should hold
    std::deque<std::vector<uint8_t>> done;
    void Add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (kept.size() < FRAME_BUFFER_SIZE)
                kept.push_back(p[i]);
            else
                kept.back() = p[i];
            if (ascii && p[i] == 0x0A) done.push_back(std::exchange(kept, {}));
        }
    }
};

void Check(const uint8_t* bytes, int32_t n, uint32_t tick, const std::vector<uint8_t>& expect,
           uint32_t startedAt) {
    if (n != static_cast<int32_t>(expect.size())) std::abort();
    FrameBlock* block = kx::frame::MakeFrameBlock(bytes, n, tick);
    if (n <= 0) {
        if (block != nullptr) std::abort();
        return;
    }
    if (block == nullptr) std::abort();
    int32_t count;
    uint32_t time;
    std::memcpy(&count, block, 4);
    std::memcpy(&time, reinterpret_cast<uint8_t*>(block) + 4, 4);
    if (count != n || time != startedAt ||
        std::memcmp(reinterpret_cast<uint8_t*>(block) + 8, expect.data(), expect.size()) != 0)
        std::abort();
    std::free(block);
}

}  // namespace

// Input layout: a mode byte (odd: ASCII), then reads: an op byte (0xF0 and
// above: the silence runs out; otherwise op % 64 + 1 bytes follow).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool ascii = (data[0] & 1) != 0;
    size_t pos = 1;
    kx::frame::FrameBuffer frame;
    Reference ref;
    ref.ascii = ascii;
    uint32_t tick = 0;
    uint32_t startedAt = 0;
    while (pos < size) {
        const uint8_t op = data[pos++];
        tick += op;
        if (op >= 0xF0) {  // the silence timer runs out
            if (!ascii && frame.Count() != 0) {
                const uint32_t at = frame.FrameTime();
                const int32_t n = frame.Take();
                if (frame.Count() != 0) std::abort();
                Check(frame.Bytes(), n, at, ref.kept, startedAt);
                ref.kept.clear();
            }
            continue;
        }
        // One read: the driver hands over at most what is waiting and what fits.
        const size_t take = std::min<size_t>(op % 64u + 1u, size - pos);
        const std::vector<uint8_t> waiting(data + pos, data + pos + take);
        pos += take;
        size_t offset = 0;
        while (offset < waiting.size()) {
            const std::span<uint8_t> room = frame.Room();
            if (room.empty()) std::abort();
            const size_t got = std::min(room.size(), waiting.size() - offset);
            std::memcpy(room.data(), waiting.data() + offset, got);
            if (frame.Count() == 0) {
                frame.SetFrameTime(tick);
                startedAt = tick;
            }
            ref.Add(waiting.data() + offset, got);
            offset += got;
            frame.Commit(got);
            if (ascii) {
                for (int32_t n = frame.LineLength(); n > 0; n = frame.LineLength()) {
                    if (ref.done.empty()) std::abort();
                    Check(frame.Bytes(), n, frame.FrameTime(), ref.done.front(), startedAt);
                    ref.done.pop_front();
                    frame.Drop(n, tick);
                    startedAt = tick;
                }
                if (!ref.done.empty()) std::abort();
            }
            if (frame.Count() < 0 || frame.Count() > FRAME_BUFFER_SIZE ||
                frame.Count() != static_cast<int32_t>(ref.kept.size()) ||
                (!ref.kept.empty() &&
                 std::memcmp(frame.Bytes(), ref.kept.data(), ref.kept.size()) != 0))
                std::abort();
        }
    }
    return 0;
}
