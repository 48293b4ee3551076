// Line timing, frame building and byte pacing: the pure side of linesim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace linesim {

enum class Parity { None, Odd, Even };
enum class Mode { Rtu, Ascii };

struct LineSettings {
    uint32_t baud = 9600;
    int dataBits = 8;
    Parity parity = Parity::None;
    int stopBits = 1;
};

// 1 start + data + parity + stop.
int BitsPerChar(const LineSettings& line);
// Time one character occupies on the wire, in nanoseconds.
int64_t CharTimeNs(const LineSettings& line);
// The silence after which the monitor ends an RTU frame (its table by baud).
int64_t MonitorSilenceNs(uint32_t baud);
// Quiet time left between transactions: well past the monitor's silence, and
// never under the 3.5 characters an RTU line needs.
int64_t InterFrameGapNs(const LineSettings& line);
// Poll end to response start: a slave's few milliseconds of turnaround.
int64_t TurnaroundNs(const LineSettings& line);

// Device, function and data followed by the CRC, low byte first.
std::vector<uint8_t> RtuFrame(std::span<const uint8_t> pdu);
// ":" + upper-case hex of the bytes + hex LRC + CR LF.
std::vector<uint8_t> AsciiFrame(std::span<const uint8_t> pdu);
std::vector<uint8_t> Frame(Mode mode, std::span<const uint8_t> pdu);

// One direction of a line: bytes queue up and come out one character time
// apart; a byte pushed while the line is busy waits for its turn.
class Pacer {
public:
    explicit Pacer(int64_t charNs) : m_charNs(charNs) {}
    // Each byte is delivered when its last bit has passed, at the earliest
    // one character time after `at`.
    void Push(std::span<const uint8_t> bytes, int64_t at);
    // Appends every byte due at or before `now` to `out`, and its due time
    // to `dues` when given.
    void TakeDue(int64_t now, std::vector<uint8_t>& out, std::vector<int64_t>* dues = nullptr);
    std::optional<int64_t> NextDue() const;
    size_t Pending() const { return m_queue.size(); }
    // When the last byte pushed is through.
    int64_t BusyUntil() const { return m_busyUntil; }

private:
    struct Slot {
        int64_t due;
        uint8_t byte;
    };
    int64_t m_charNs;
    int64_t m_busyUntil = INT64_MIN;
    std::deque<Slot> m_queue;
};

// A bus tap hears both directions on one wire: the bytes of both, in the
// order of their due times (the master's first at equal times). `mergedDues`,
// when given, gets each merged byte's due time.
std::vector<uint8_t> MergeByDue(const std::vector<uint8_t> (&bytes)[2],
                                const std::vector<int64_t> (&dues)[2],
                                std::vector<int64_t>* mergedDues = nullptr);

// Where frames start in one direction's bytes, for the tap's own record: a
// byte begins a frame unless the direction's previous byte ended within
// 1.5 characters of its start.
class FrameStarts {
public:
    explicit FrameStarts(int64_t charNs) : m_charNs(charNs) {}
    // The start of the frame's first bit when the byte due then begins one.
    std::optional<int64_t> Note(int64_t due);

private:
    int64_t m_charNs;
    std::optional<int64_t> m_lastDue;
};

}  // namespace linesim
