#include "monitor_message.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace {

// Field positions of a read poll and of its response, counted from the
// frame's first byte. An ASCII frame spends two characters per byte after
// its leading ':'.
constexpr int32_t kRtuDeviceOffset = 0;
constexpr int32_t kRtuFunctionOffset = 1;
constexpr int32_t kRtuAddressOffset = 2;
constexpr int32_t kRtuQuantityOffset = 4;
constexpr int32_t kRtuDataOffset = 3;  // a response's first data byte, after its byte count
constexpr int32_t kAsciiDeviceOffset = 1;
constexpr int32_t kAsciiFunctionOffset = 3;
constexpr int32_t kAsciiAddressOffset = 5;
constexpr int32_t kAsciiQuantityOffset = 9;
constexpr int32_t kAsciiDataOffset = 7;
// A response's bytes besides its data: device, function, byte count and the
// check (RTU: two CRC bytes; ASCII: ':', the characters, LRC, CR and LF).
constexpr int64_t kRtuResponseFixed = 5;
constexpr int64_t kAsciiResponseFixed = 11;

constexpr size_t kCrcBytes = 2;
constexpr size_t kRtuShortest = 4;    // device, function and the CRC
constexpr size_t kAsciiShortest = 9;  // ':', two pairs, the LRC pair, CR and LF
// What surrounds an ASCII frame's message proper: ':' in front; the LRC
// pair, CR and LF behind. The LRC's first character stands this far from the end.
constexpr int32_t kAsciiFraming = 5;
constexpr size_t kAsciiLrcFromEnd = 4;

uint8_t HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0;  // malformed characters decode as 0, silently
}

char UpperHexDigit(unsigned value) {
    return static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

}  // namespace

uint8_t HexToByte(const uint8_t* twoChars) {
    return static_cast<uint8_t>((HexDigit(twoChars[0]) << 4) | HexDigit(twoChars[1]));
}

uint16_t HexToWord(const uint8_t* fourChars) {
    return static_cast<uint16_t>((HexToByte(fourChars) << 8) | HexToByte(fourChars + 2));
}

bool MonitorMessage::Attach(uintptr_t /*wParam*/, FramePtr frame, const TimeBase& base) {
    if (frame == nullptr) return false;
    m_frame = std::move(frame);
    // A block the library made always counts at least one byte; anything
    // else is taken as an empty frame so that no reader trusts it.
    m_byteCount = m_frame->byteCount > 0 ? m_frame->byteCount : 0;
    m_tickTime = m_frame->tickTime;
    m_bytes = m_frame->bytes;

    // Unsigned difference: a tick wrap between start-up and capture still counts right.
    const uint32_t elapsed = m_tickTime - base.m_startTick;
    // Counted from the start-up instant, not from its whole second; a start
    // millisecond out of range counts as 0 so that m_milliseconds stays 0 to 999.
    const int32_t startMs = base.m_startMilliseconds;
    const uint64_t sinceStartSecond =
        uint64_t{elapsed} + static_cast<uint64_t>(startMs >= 0 && startMs < 1000 ? startMs : 0);
    const uint64_t seconds = sinceStartSecond / 1000u;
    m_time = base.m_startTime + static_cast<int64_t>(seconds);
    m_milliseconds = static_cast<int32_t>(sinceStartSecond - seconds * 1000u);
    return true;
}

uint8_t MonitorMessage::ByteAt(int32_t position) const {
    if (m_bytes == nullptr || position < 0 || position >= m_byteCount) return 0;
    return m_bytes[position];
}

uint8_t MonitorMessage::HexByteAt(int32_t position) const {
    const uint8_t chars[2] = {ByteAt(position), ByteAt(position + 1)};
    return HexToByte(chars);
}

uint16_t MonitorMessage::HexWordAt(int32_t position) const {
    return static_cast<uint16_t>((HexByteAt(position) << 8) | HexByteAt(position + 2));
}

uint16_t MonitorMessage::WordAt(int32_t position) const {
    return static_cast<uint16_t>((ByteAt(position) << 8) | ByteAt(position + 1));
}

bool MonitorMessage::IsValid(int mode) const {
    if (m_bytes == nullptr) return false;
    const size_t n = static_cast<size_t>(m_byteCount);
    if (mode == MODE_RTU) {
        if (n < kRtuShortest) return false;
        const uint16_t crc = Crc16(m_bytes, n - kCrcBytes);
        return m_bytes[n - kCrcBytes] == (crc & 0xFFu) && m_bytes[n - kCrcBytes + 1] == (crc >> 8);
    }
    if (n < kAsciiShortest || m_bytes[0] != ':') return false;
    // Pairs over the message proper; an odd count takes in the first LRC character.
    const int32_t proper = m_byteCount - kAsciiFraming;
    uint8_t sum = 0;
    for (int32_t i = 0; i < proper; i += 2) sum = static_cast<uint8_t>(sum + HexByteAt(1 + i));
    const unsigned lrc = static_cast<uint8_t>(-sum);
    // Compared as upper case: a lower-case LRC fails.
    const uint8_t* sent = m_bytes + (n - kAsciiLrcFromEnd);
    return sent[0] == UpperHexDigit(lrc >> 4) && sent[1] == UpperHexDigit(lrc & 0xFu);
}

uint8_t MonitorMessage::GetDevice(int mode) const {
    return mode == MODE_RTU ? ByteAt(kRtuDeviceOffset) : HexByteAt(kAsciiDeviceOffset);
}

uint8_t MonitorMessage::GetFunction(int mode) const {
    return mode == MODE_RTU ? ByteAt(kRtuFunctionOffset) : HexByteAt(kAsciiFunctionOffset);
}

uint16_t MonitorMessage::GetFirstPoint(int mode) const {
    const uint16_t address =
        mode == MODE_RTU ? WordAt(kRtuAddressOffset) : HexWordAt(kAsciiAddressOffset);
    return static_cast<uint16_t>(address + 1u);  // 65535 wraps to 0
}

uint16_t MonitorMessage::GetQuantity(int mode) const {
    return mode == MODE_RTU ? WordAt(kRtuQuantityOffset) : HexWordAt(kAsciiQuantityOffset);
}

bool MonitorMessage::HasResponseData(int mode, uint8_t function, uint16_t quantity) const {
    const bool ascii = mode != MODE_RTU;
    int64_t data = function < 3 ? (quantity + 7) / 8 : 2 * int64_t{quantity};
    if (ascii) data *= 2;
    const int64_t fixed = ascii ? kAsciiResponseFixed : kRtuResponseFixed;
    return m_byteCount >= fixed + data;
}

void MonitorMessage::GetValues(int mode, uint8_t function, uint16_t quantity,
                               uint16_t* values) const {
    const bool ascii = mode != MODE_RTU;
    for (int32_t k = 0; k < quantity; ++k) {
        if (function < 3) {
            const int32_t index = k / 8;
            const uint8_t data =
                ascii ? HexByteAt(kAsciiDataOffset + 2 * index) : ByteAt(kRtuDataOffset + index);
            values[k] = static_cast<uint16_t>((data >> (k % 8)) & 1u);
        } else {
            values[k] =
                ascii ? HexWordAt(kAsciiDataOffset + 4 * k) : WordAt(kRtuDataOffset + 2 * k);
        }
    }
}

std::string FrameLine(std::string_view timeOfDay, int milliseconds, const uint8_t* bytes,
                      size_t count) {
    std::string line(timeOfDay);
    char millis[16];
    std::snprintf(millis, sizeof millis, ":%03d ", milliseconds);
    line += millis;
    static const char digits[] = "0123456789abcdef";
    line.reserve(line.size() + 4 * count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        line += '[';
        line += digits[b >> 4];
        line += digits[b & 0xFu];
        line += ']';
    }
    return line;
}

std::string MonitorMessage::FormatLine() const {
    const time_t seconds = static_cast<time_t>(m_time);
    struct tm local {};
    localtime_r(&seconds, &local);
    char head[32];
    std::strftime(head, sizeof head, "%H:%M:%S", &local);
    return FrameLine(head, static_cast<int>(m_milliseconds), m_bytes,
                     static_cast<size_t>(m_byteCount > 0 ? m_byteCount : 0));
}
