#include "line.h"

#include <algorithm>

#include "frame_core.h"
#include "monitor_message.h"

namespace linesim {

int BitsPerChar(const LineSettings& line) {
    return 1 + line.dataBits + (line.parity == Parity::None ? 0 : 1) + line.stopBits;
}

int64_t CharTimeNs(const LineSettings& line) {
    return static_cast<int64_t>(BitsPerChar(line)) * 1'000'000'000 / line.baud;
}

int64_t MonitorSilenceNs(uint32_t baud) {
    return static_cast<int64_t>(kx::frame::SilenceIntervalMs(baud)) * 1'000'000;
}

int64_t InterFrameGapNs(const LineSettings& line) {
    // Half the silence again plus 10 ms, so a monitor timer that fires late
    // on a busy machine still ends the frame before the next one starts.
    const int64_t silence = MonitorSilenceNs(line.baud);
    return std::max(silence + silence / 2 + 10'000'000, CharTimeNs(line) * 7 / 2);
}

int64_t TurnaroundNs(const LineSettings& line) { return 3'000'000 + CharTimeNs(line) * 7 / 2; }

std::vector<uint8_t> RtuFrame(std::span<const uint8_t> pdu) {
    std::vector<uint8_t> frame(pdu.begin(), pdu.end());
    const uint16_t crc = Crc16(pdu.data(), pdu.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::vector<uint8_t> AsciiFrame(std::span<const uint8_t> pdu) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::vector<uint8_t> frame;
    frame.reserve(pdu.size() * 2 + 5);
    frame.push_back(':');
    auto hex = [&](uint8_t b) {
        frame.push_back(static_cast<uint8_t>(kHex[b >> 4]));
        frame.push_back(static_cast<uint8_t>(kHex[b & 0x0F]));
    };
    for (uint8_t b : pdu) hex(b);
    hex(Lrc(pdu.data(), pdu.size()));
    frame.push_back('\r');
    frame.push_back('\n');
    return frame;
}

std::vector<uint8_t> Frame(Mode mode, std::span<const uint8_t> pdu) {
    return mode == Mode::Rtu ? RtuFrame(pdu) : AsciiFrame(pdu);
}

void Pacer::Push(std::span<const uint8_t> bytes, int64_t at) {
    for (uint8_t b : bytes) {
        const int64_t start = std::max(at, m_busyUntil);
        m_busyUntil = start + m_charNs;
        m_queue.push_back({m_busyUntil, b});
    }
}

void Pacer::TakeDue(int64_t now, std::vector<uint8_t>& out, std::vector<int64_t>* dues) {
    while (!m_queue.empty() && m_queue.front().due <= now) {
        out.push_back(m_queue.front().byte);
        if (dues != nullptr) dues->push_back(m_queue.front().due);
        m_queue.pop_front();
    }
}

std::optional<int64_t> Pacer::NextDue() const {
    if (m_queue.empty()) return std::nullopt;
    return m_queue.front().due;
}

std::vector<uint8_t> MergeByDue(const std::vector<uint8_t> (&bytes)[2],
                                const std::vector<int64_t> (&dues)[2],
                                std::vector<int64_t>* mergedDues) {
    std::vector<uint8_t> out;
    out.reserve(bytes[0].size() + bytes[1].size());
    size_t i = 0, j = 0;
    while (i < bytes[0].size() || j < bytes[1].size()) {
        const bool master =
            j >= bytes[1].size() || (i < bytes[0].size() && dues[0][i] <= dues[1][j]);
        if (mergedDues != nullptr) mergedDues->push_back(master ? dues[0][i] : dues[1][j]);
        out.push_back(master ? bytes[0][i++] : bytes[1][j++]);
    }
    return out;
}

std::optional<int64_t> FrameStarts::Note(int64_t due) {
    const int64_t start = due - m_charNs;
    const bool begins = !m_lastDue || start - *m_lastDue > m_charNs / 2;
    m_lastDue = due;
    if (!begins) return std::nullopt;
    return start;
}

}  // namespace linesim
