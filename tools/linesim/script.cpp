#include "script.h"

#include <cmath>

namespace linesim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// What each device holds; a read outside it gets exception 2.
struct Range {
    uint8_t device;
    uint8_t function;
    uint16_t first;
    uint16_t count;
};
constexpr Range kRanges[] = {
    {1, 3, 0, 10},   // holding registers 1-10
    {1, 1, 0, 16},   // coils 1-16
    {2, 4, 0, 8},    // input registers 1-8
    {2, 2, 0, 12},   // discrete inputs 1-12
    {3, 3, 99, 20},  // holding registers 100-119
};

bool Holds(uint8_t device, uint8_t function, uint16_t address, uint16_t quantity) {
    for (const Range& r : kRanges) {
        if (r.device == device && r.function == function && address >= r.first &&
            address + quantity <= r.first + r.count)
            return true;
    }
    return false;
}

void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x & 0xFF));
}

uint32_t Key(uint8_t device, uint16_t address) { return (uint32_t{device} << 16) | address; }

}  // namespace

Conversation::Conversation(const LineSettings& line, Mode mode, uint64_t seed,
                           std::optional<int64_t> turnaroundNs)
    : m_line(line),
      m_mode(mode),
      m_charNs(CharTimeNs(line)),
      m_turnaroundNs(turnaroundNs.value_or(TurnaroundNs(line))),
      m_rng(seed) {}

uint16_t Conversation::Register(uint8_t device, uint8_t table, uint16_t address, double seconds) {
    if (table == 3) {
        if (auto it = m_written.find(Key(device, address)); it != m_written.end())
            return it->second;
    }
    const auto whole = static_cast<uint32_t>(seconds);
    if (device == 1) {
        switch (address) {
            case 0: return static_cast<uint16_t>(m_transactions);  // poll counter
            case 1: return static_cast<uint16_t>(whole);           // seconds running
            case 2:
                return static_cast<uint16_t>(1000 +
                                             std::lround(800 * std::sin(2 * kPi * seconds / 20)));
            default: return static_cast<uint16_t>(100 * address);
        }
    }
    if (device == 2) {
        // Temperatures in tenths of a degree, drifting slowly, with a little noise.
        const double base = 215 + 15 * std::sin(2 * kPi * (seconds / 60 + address / 8.0));
        std::uniform_int_distribution<int> noise(-2, 2);
        return static_cast<uint16_t>(std::lround(base) + noise(m_rng));
    }
    // Device 3: a ramp per register.
    return static_cast<uint16_t>((address - 99) * 1000 + (whole % 1000));
}

bool Conversation::Bit(uint8_t device, uint8_t table, uint16_t address, double seconds) {
    const auto whole = static_cast<uint64_t>(seconds);
    if (device == 1 && table == 1)
        return ((whole / (address + 1)) & 1) != 0;  // coil k toggles every k s
    return ((address * 7 + whole / 3) % 5) < 2;     // inputs: a slow pattern
}

std::vector<uint8_t> Conversation::ReadReply(const Step& step, double seconds) {
    std::vector<uint8_t> pdu{step.device, step.function};
    if (step.function <= 2) {
        std::vector<uint8_t> data((step.quantity + 7) / 8, 0);
        for (uint16_t k = 0; k < step.quantity; ++k) {
            if (Bit(step.device, step.function, static_cast<uint16_t>(step.address + k), seconds))
                data[k / 8] = static_cast<uint8_t>(data[k / 8] | (1u << (k % 8)));
        }
        pdu.push_back(static_cast<uint8_t>(data.size()));
        pdu.insert(pdu.end(), data.begin(), data.end());
    } else {
        pdu.push_back(static_cast<uint8_t>(step.quantity * 2));
        for (uint16_t k = 0; k < step.quantity; ++k)
            Put16(pdu, Register(step.device, step.function, static_cast<uint16_t>(step.address + k),
                                seconds));
    }
    return pdu;
}

void Conversation::Emit(std::vector<Event>& out, Side side, EventKind kind,
                        std::vector<uint8_t> pdu) {
    std::vector<uint8_t> frame = Frame(m_mode, pdu);
    // About one frame in twenty carries a wrong check, on either side.
    const bool bad = std::uniform_int_distribution<int>(0, 19)(m_rng) == 0;
    if (bad) {
        // RTU: the CRC's high byte; ASCII: the LRC's low digit (kept a hex digit).
        uint8_t& c = m_mode == Mode::Rtu ? frame[frame.size() - 1] : frame[frame.size() - 3];
        if (m_mode == Mode::Rtu)
            c = static_cast<uint8_t>(c ^ 0x5A);
        else
            c = c == '0' ? '1' : '0';
    }
    out.push_back({side, kind, bad, m_now, std::move(frame)});
    m_now += Duration(out.back().frame.size());
}

std::vector<Event> Conversation::NextTransaction() {
    static constexpr Step kCycle[] = {
        {1, 3, 0, 10},
        {1, 1, 0, 16},
        {2, 4, 0, 8},
        {2, 2, 0, 12},
        {3, 3, 99, 20},
        {1, 6, 4, 1},  // write single register 5 of device 1
        {1, 3, 0, 10},
        {2, 3, 499, 4},             // device 2 has no holding registers: exception 2
        {kSilentDevice, 3, 0, 10},  // nobody answers
        {3, 16, 99, 2},             // write registers 100-101 of device 3
    };
    const Step step = kCycle[m_step];
    m_step = (m_step + 1) % std::size(kCycle);
    ++m_transactions;

    const double seconds = static_cast<double>(m_now) / 1e9;
    const int64_t gap = InterFrameGapNs(m_line);
    std::vector<Event> out;

    std::vector<uint8_t> poll{step.device, step.function};
    Put16(poll, step.address);
    std::vector<uint16_t> writeValues;
    if (step.function == 6) {
        writeValues.push_back(static_cast<uint16_t>(m_transactions % 500));
        Put16(poll, writeValues[0]);
    } else if (step.function == 16) {
        Put16(poll, step.quantity);
        poll.push_back(static_cast<uint8_t>(step.quantity * 2));
        for (uint16_t k = 0; k < step.quantity; ++k) {
            writeValues.push_back(
                static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 9999)(m_rng)));
            Put16(poll, writeValues.back());
        }
    } else {
        Put16(poll, step.quantity);
    }
    const bool write = step.function == 6 || step.function == 16;
    const bool silent = step.device == kSilentDevice;
    Emit(out, Side::Master,
         silent ? EventKind::UnansweredPoll : (write ? EventKind::WritePoll : EventKind::ReadPoll),
         poll);

    if (silent || out.back().badCheck) {
        // The master's response time-out; a slave ignores a poll that fails its check.
        m_now += gap + 100'000'000;
        return out;
    }
    m_now += m_turnaroundNs;

    const uint16_t quantity = step.function == 6 ? uint16_t{1} : step.quantity;
    const uint8_t table = write ? uint8_t{3} : step.function;
    if (!Holds(step.device, table, step.address, quantity)) {
        Emit(out, Side::Slave, EventKind::ExceptionReply,
             {step.device, static_cast<uint8_t>(step.function | 0x80), 0x02});
    } else if (write) {
        for (size_t k = 0; k < writeValues.size(); ++k)
            m_written[Key(step.device, static_cast<uint16_t>(step.address + k))] = writeValues[k];
        // Function 6 echoes the whole poll; 16 its first six bytes (address and quantity).
        std::vector<uint8_t> echo(poll.begin(), poll.begin() + 6);
        Emit(out, Side::Slave, EventKind::WriteEcho, echo);
    } else {
        Emit(out, Side::Slave, EventKind::ReadResponse, ReadReply(step, seconds));
    }
    m_now += gap;
    return out;
}

}  // namespace linesim
