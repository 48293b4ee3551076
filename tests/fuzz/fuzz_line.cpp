// The framer of a tapped line as the capture link drives it: reads on one
// port or on both in one wake, silences running out, ports closed and opened
// again, on two ports or on one bus. Whatever the bytes, each port's frames
// must carry exactly the bytes it read, in order (unless a frame outgrew the
// buffer), none empty or longer than the buffer, with times that never run
// backwards nor come later than the reads.
#include <cstdlib>
#include <vector>

#include "line_framer.h"

namespace {

using kx::frame::LineFrame;
using kx::frame::LineFramer;
using kx::frame::PortRole;

struct Seen {
    std::vector<uint8_t> read[2], heard[2];
    bool overflowed[2] = {false, false};
    uint64_t lastUs = 0;
    uint64_t nowUs = 0;

    void Take(LineFramer& framer) {
        for (const LineFrame& f : framer.TakeReady()) {
            if (f.bytes.empty() || f.bytes.size() > FRAME_BUFFER_SIZE) std::abort();
            if (f.port < 0 || f.port > 1) std::abort();
            if (f.timeUs < lastUs || f.timeUs > nowUs) std::abort();
            lastUs = f.timeUs;
            heard[f.port].insert(heard[f.port].end(), f.bytes.begin(), f.bytes.end());
        }
        for (int p = 0; p < 2; ++p)
            if (framer.Count(p) >= FRAME_BUFFER_SIZE) overflowed[p] = true;
    }
};

}  // namespace

// Input: a setup byte (bit 0: ASCII, bit 1: one bus port, bits 2-7: the
// character time), then ops: the low two bits say what (0 and 1: a read on
// that port, 2: reads on both in one wake, 3: a silence ends or a port
// closes and opens again), the rest a size (bit 7: forty times it) or a
// port; each op moves the
// clock on by its value in tens of microseconds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool ascii = (data[0] & 1) != 0;
    const bool bus = (data[0] & 2) != 0;
    const uint32_t charUs = 1u + (data[0] >> 2) * 40u;
    const PortRole role = bus ? PortRole::Bus : PortRole::Own;
    const int ports = bus ? 1 : 2;
    LineFramer framer;
    for (int p = 0; p < ports; ++p) framer.Open(p, role, ascii, charUs);
    Seen seen;
    seen.nowUs = 1000000;
    size_t pos = 1;
    auto take = [&](size_t n) {
        n = std::min(n, size - pos);
        std::vector<uint8_t> bytes(data + pos, data + pos + n);
        pos += n;
        return bytes;
    };
    while (pos < size) {
        const uint8_t op = data[pos++];
        seen.nowUs += op * 10u;
        const int what = op & 3;
        // Bit 7 makes a read 40 times longer: more than the buffer holds.
        const size_t n = ((op >> 2) % 32u + 1u) * ((op & 0x80) != 0 ? 40u : 1u);
        if (what < 2) {
            const std::vector<uint8_t> bytes = take(n);
            if (what < ports)
                seen.read[what].insert(seen.read[what].end(), bytes.begin(), bytes.end());
            framer.Read(what, bytes, seen.nowUs);
        } else if (what == 2) {
            const std::vector<uint8_t> a = take(n);
            const std::vector<uint8_t> b = take((op >> 4) + 1u);
            seen.read[0].insert(seen.read[0].end(), a.begin(), a.end());
            if (ports == 2) seen.read[1].insert(seen.read[1].end(), b.begin(), b.end());
            framer.ReadTogether(a, b, seen.nowUs);
        } else {
            const int port = (op >> 2) & 1;
            if (port >= ports) continue;
            if ((op & 0x08) != 0) {
                framer.SilenceEnded(port);
            } else {
                framer.Close(port);
                framer.Open(port, role, ascii, charUs);
            }
        }
        seen.Take(framer);
    }
    for (int p = 0; p < ports; ++p) framer.Close(p);
    seen.Take(framer);
    for (int p = 0; p < 2; ++p) {
        if (framer.Gathering(p)) std::abort();
        if (!seen.overflowed[p] && seen.heard[p] != seen.read[p]) std::abort();
    }
    return 0;
}
