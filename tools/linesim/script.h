// The conversation that `linesim play` puts on the line: a master polling
// a few devices, with writes, an exception, bad checks and a silent device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "line.h"

namespace linesim {

enum class Side { Master, Slave };

enum class EventKind {
    ReadPoll,  // functions 1 to 4
    ReadResponse,
    WritePoll,  // function 6 or 16
    WriteEcho,
    ExceptionReply,  // function | 0x80 with code 2
    UnansweredPoll,  // to a device that is not there
};

struct Event {
    Side side;
    EventKind kind;
    bool badCheck;  // the frame's CRC or LRC is deliberately wrong
    int64_t atNs;   // start of transmission, from the start of the run
    std::vector<uint8_t> frame;
};

class Conversation {
public:
    // `turnaroundNs`: poll end to response start; unset, a slave's few
    // milliseconds (TurnaroundNs).
    Conversation(const LineSettings& line, Mode mode, uint64_t seed,
                 std::optional<int64_t> turnaroundNs = std::nullopt);
    // The frames of the next transaction, in order of time.
    std::vector<Event> NextTransaction();

    static constexpr uint8_t kSilentDevice = 4;

private:
    struct Step {
        uint8_t device;
        uint8_t function;
        uint16_t address;  // data address, from 0
        uint16_t quantity;
    };
    std::vector<uint8_t> ReadReply(const Step& step, double seconds);
    uint16_t Register(uint8_t device, uint8_t table, uint16_t address, double seconds);
    bool Bit(uint8_t device, uint8_t table, uint16_t address, double seconds);
    void Emit(std::vector<Event>& out, Side side, EventKind kind, std::vector<uint8_t> pdu);
    int64_t Duration(size_t frameBytes) const {
        return static_cast<int64_t>(frameBytes) * m_charNs;
    }

    LineSettings m_line;
    Mode m_mode;
    int64_t m_charNs;
    int64_t m_turnaroundNs;
    std::mt19937_64 m_rng;
    int64_t m_now = 0;  // where the next transaction starts
    uint64_t m_transactions = 0;
    size_t m_step = 0;
    std::map<uint32_t, uint16_t> m_written;  // (device, address) -> value
};

}  // namespace linesim
