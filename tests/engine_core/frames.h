// Frame blocks as the library delivers them, built from a frame's PDU.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "../support/frame_block.h"
#include "frame_ptr.h"
#include "kestrix.h"
#include "monitor_message.h"

namespace testframes {

using Bytes = std::vector<uint8_t>;

inline Bytes Rtu(Bytes body) {
    const uint16_t crc = Crc16(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

inline Bytes Ascii(const Bytes& body) {
    static const char* hex = "0123456789ABCDEF";
    Bytes out{':'};
    Bytes withLrc = body;
    withLrc.push_back(Lrc(body.data(), body.size()));
    for (uint8_t b : withLrc) {
        out.push_back(static_cast<uint8_t>(hex[b >> 4]));
        out.push_back(static_cast<uint8_t>(hex[b & 15]));
    }
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

inline Bytes Encode(int mode, const Bytes& body) {
    return mode == MODE_RTU ? Rtu(body) : Ascii(body);
}

// A calloc'd FrameBlock holding bytes, as a notification's lParam.
inline intptr_t Block(const Bytes& bytes, uint32_t tick) {
    return tsupport::FrameBlockOf(bytes, tick);
}
// The same block as the event queue hands it on.
inline FramePtr Frame(const Bytes& bytes, uint32_t tick) { return AdoptFrame(Block(bytes, tick)); }

inline Bytes ReadPoll(uint8_t device, uint8_t function, uint16_t address, uint16_t quantity) {
    return {device,
            function,
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address),
            static_cast<uint8_t>(quantity >> 8),
            static_cast<uint8_t>(quantity)};
}

inline Bytes RegisterResponse(uint8_t device, uint8_t function,
                              const std::vector<uint16_t>& values) {
    Bytes body{device, function, static_cast<uint8_t>(2 * values.size())};
    for (uint16_t v : values) {
        body.push_back(static_cast<uint8_t>(v >> 8));
        body.push_back(static_cast<uint8_t>(v));
    }
    return body;
}

inline Bytes BitResponse(uint8_t device, uint8_t function, const Bytes& data) {
    Bytes body{device, function, static_cast<uint8_t>(data.size())};
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

}  // namespace testframes
