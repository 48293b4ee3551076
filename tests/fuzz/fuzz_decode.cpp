// The frame decoder on any bytes: it stays inside the frame, its check
// verdict is the message record's, and its texts come out whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "frame_decode.h"
#include "monitor_message.h"

// Input layout: flags (bit 0: ASCII, bit 1: slave side, bit 2: a pending
// poll), the poll's function, quantity (big-endian), answer time-out (one
// byte, in ms), then the frame's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size - 5 > 1024) return 0;
    const int mode = (data[0] & 1) != 0 ? MODE_ASCII : MODE_RTU;
    const FrameSide side = (data[0] & 2) != 0 ? FrameSide::Slave : FrameSide::Master;
    const size_t n = size - 5;
    // A block of exactly the frame's size, so that any read past it is caught.
    FramePtr block(static_cast<FrameBlock*>(std::calloc(1, offsetof(FrameBlock, bytes) + n)));
    if (block == nullptr) return 0;
    block->byteCount = static_cast<int32_t>(n);
    if (n != 0) std::memcpy(block->bytes, data + 5, n);
    MonitorMessage message;
    message.m_fromMaster = side == FrameSide::Master;
    if (!message.Attach(0, std::move(block), TimeBase{1'700'000'000, 0, 0})) std::abort();

    const uint8_t device =
        n > 0 ? (mode == MODE_RTU ? message.m_bytes[0] : message.GetDevice(mode)) : 0;
    const PendingPoll poll{
        (data[0] & 4) != 0, device, data[1], 0, static_cast<uint16_t>(data[2] << 8 | data[3]), 0};
    const DecodedFrame f = DecodeFrame(message.m_bytes, n, mode, side, &poll, 7, data[4]);
    if (f.checkOk != message.IsValid(mode)) std::abort();
    if (f.values.size() > 2040) std::abort();  // at most 255 data bytes of bits
    if (f.knownFunction == f.functionName.empty()) std::abort();
    // Cut short: fewer carried than announced, never padded.
    if (f.valuesAnnounced != 0 && f.values.size() >= f.valuesAnnounced) std::abort();
    if (f.isException && f.side != FrameSide::Slave) std::abort();
    if (f.hasPoll && !(poll.active && f.checkOk && f.device == poll.device)) std::abort();
    const std::string text = DecodedText(f);
    if (text.empty() || text.find('\n') != std::string::npos) std::abort();
    const std::string json = FrameJson(f, message);
    if (json.front() != '{' || json.back() != '}' || json.find('\n') != std::string::npos)
        std::abort();
    return 0;
}
