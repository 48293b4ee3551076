// A captured frame as the library delivers it (a calloc'd FrameBlock of
// byteCount + 8 bytes): checks, accessors, value extraction and line text
// must stay inside the frame whatever its bytes and whatever a caller asks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "monitor_message.h"

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool IsUpperHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Input layout: mode selector, function, quantity (big-endian), tick
// (little-endian, 4 bytes), flags (bit 0: a block that claims a negative
// byte count), then the frame's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9 || size - 9 > 1024) return 0;
    static const int kModes[4] = {MODE_RTU, MODE_ASCII, 7, -1};
    const int mode = kModes[data[0] % 4];
    const uint8_t function = data[1];
    const uint16_t quantity = Be16(data + 2);
    uint32_t tick;
    std::memcpy(&tick, data + 4, 4);
    const bool negative = (data[8] & 1) != 0;
    const uint8_t* bytes = data + 9;
    const size_t n = size - 9;

    FramePtr block(static_cast<FrameBlock*>(std::calloc(1, offsetof(FrameBlock, bytes) + n)));
    if (block == nullptr) return 0;
    block->byteCount = negative ? -static_cast<int32_t>(n) - 1 : static_cast<int32_t>(n);
    block->tickTime = tick;
    if (n != 0) std::memcpy(block->bytes, bytes, n);

    TimeBase base;
    base.m_startTime = 1'700'000'000;
    base.m_startTick = 0xFFFFF000u;  // near the wrap of the tick counter
    MonitorMessage message;
    if (!message.Attach(0, std::move(block), base)) std::abort();
    if (message.m_milliseconds < 0 || message.m_milliseconds > 999) std::abort();
    const size_t count = negative ? 0 : n;
    if (message.m_byteCount != static_cast<int32_t>(count)) std::abort();

    // RTU: the CRC of all but the last two bytes, low byte first.
    const bool crcOk = count >= 4 && [&] {
        const uint16_t crc = Crc16(bytes, count - 2);
        return bytes[count - 2] == (crc & 0xFF) && bytes[count - 1] == (crc >> 8);
    }();
    if (message.IsValid(MODE_RTU) != (crcOk ? 1 : 0)) std::abort();
    // Every mode but 1 is ASCII.
    const int asciiValid = message.IsValid(MODE_ASCII);
    if (message.IsValid(7) != asciiValid || message.IsValid(-1) != asciiValid) std::abort();
    if (asciiValid == 1 && (count < 9 || bytes[0] != ':' || !IsUpperHex(bytes[count - 4]) ||
                            !IsUpperHex(bytes[count - 3])))
        std::abort();

    const uint8_t device = message.GetDevice(mode);
    const uint8_t fn = message.GetFunction(mode);
    const uint16_t firstPoint = message.GetFirstPoint(mode);
    const uint16_t pollQuantity = message.GetQuantity(mode);
    if (mode == MODE_RTU) {
        if (count >= 1 && device != bytes[0]) std::abort();
        if (count >= 2 && fn != bytes[1]) std::abort();
        if (count >= 4 && firstPoint != static_cast<uint16_t>(Be16(bytes + 2) + 1)) std::abort();
        if (count >= 6 && pollQuantity != Be16(bytes + 4)) std::abort();
    } else {
        if (count >= 3 && device != HexToByte(bytes + 1)) std::abort();
        if (count >= 13 && pollQuantity != HexToWord(bytes + 9)) std::abort();
    }

    // "HH:MM:SS:mmm " then one "[xx]" per byte.
    const std::string line = message.FormatLine();
    if (line.size() != 13 + 4 * count || line[8] != ':' || line[12] != ' ') std::abort();
    for (size_t i = 0; i < count; ++i) {
        char group[8];
        std::snprintf(group, sizeof group, "[%02x]", bytes[i]);
        if (line.compare(13 + 4 * i, 4, group) != 0) std::abort();
    }

    const bool ascii = mode != MODE_RTU;
    const size_t dataPart =
        (function < 3 ? (quantity + 7u) / 8u : 2u * quantity) * (ascii ? 2u : 1u);
    const int has = message.HasResponseData(mode, function, quantity);
    if (has != (count >= (ascii ? 11u : 5u) + dataPart ? 1 : 0)) std::abort();
    // Without the length check too, but not for quantities no frame comes
    // near: they only cost time. The array ends where the words end.
    if (has != 1 && quantity > 8192) return 0;
    std::unique_ptr<uint16_t[]> values(new uint16_t[quantity]);
    message.GetValues(mode, function, quantity, values.get());
    if (has == 1 && !ascii) {
        for (uint32_t k = 0; k < quantity; ++k) {
            const uint16_t want = function < 3
                                      ? static_cast<uint16_t>((bytes[3 + k / 8] >> (k % 8)) & 1u)
                                      : Be16(bytes + 3 + 2 * k);
            if (values[k] != want) std::abort();
        }
    }
    if (function < 3)
        for (uint32_t k = 0; k < quantity; ++k)
            if (values[k] > 1) std::abort();

    return 0;
}
