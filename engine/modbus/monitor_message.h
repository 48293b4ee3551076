// One captured frame: its bytes, its side and its capture time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "checksum.h"
#include "frame_decode.h"
#include "frame_ptr.h"
#include "kestrix.h"
#include "time_base.h"

uint8_t HexToByte(const uint8_t* twoChars);
uint16_t HexToWord(const uint8_t* fourChars);

// "14:03:27:045 [01][03]...": a time of day, its milliseconds and the bytes,
// the line a message is shown as.
std::string FrameLine(std::string_view timeOfDay, int milliseconds, const uint8_t* bytes,
                      size_t count);

class MonitorMessage {
public:
    MonitorMessage() = default;
    MonitorMessage(const MonitorMessage&) = delete;
    MonitorMessage& operator=(const MonitorMessage&) = delete;

    // Takes over the notification's frame (wParam is ignored); false when it
    // carries none. A second Attach releases the first frame.
    bool Attach(uintptr_t wParam, FramePtr frame, const TimeBase& base);
    bool IsValid(int mode) const;
    uint8_t GetDevice(int mode) const;
    uint8_t GetFunction(int mode) const;
    uint16_t GetFirstPoint(int mode) const;
    uint16_t GetQuantity(int mode) const;
    bool HasResponseData(int mode, uint8_t function, uint16_t quantity) const;
    void GetValues(int mode, uint8_t function, uint16_t quantity, uint16_t* values) const;
    // Local time of day, milliseconds and the bytes: 14:03:27:045 [01][03]...
    std::string FormatLine() const;
    // The frame's fields, filled by the engine before it passes the message on.
    const DecodedFrame& Decoded() const { return m_decoded; }

    int64_t m_time = 0;
    uint32_t m_tickTime = 0;
    int32_t m_milliseconds = 0;
    FramePtr m_frame;
    const uint8_t* m_bytes = nullptr;  // inside m_frame
    int32_t m_byteCount = 0;
    bool m_fromMaster = false;
    DecodedFrame m_decoded;

private:
    // Readers bounded by the frame: any byte past its end reads as 0.
    uint8_t ByteAt(int32_t position) const;
    uint8_t HexByteAt(int32_t position) const;
    uint16_t HexWordAt(int32_t position) const;
    uint16_t WordAt(int32_t position) const;  // high byte first
};
