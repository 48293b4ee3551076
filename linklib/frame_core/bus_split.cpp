#include "bus_split.h"

#include <algorithm>
#include <array>

#include "frame_core.h"

namespace kx::frame {

namespace {

constexpr int32_t kShortestRtu = 4;  // device, function, CRC
constexpr size_t kDevice = 0;
constexpr size_t kFunction = 1;
constexpr size_t kByteCount = 2;
constexpr uint8_t kExceptionBit = 0x80;

uint8_t At(std::span<const uint8_t> b, size_t i) { return i < b.size() ? b[i] : 0; }

// The body length (without the check) of a request starting at b, from its
// function and byte count; 0 when not known from the bytes there.
int32_t RequestBodyLength(std::span<const uint8_t> b) {
    if (b.size() < 2) return 0;
    switch (b[kFunction]) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 8: return 6;
        case 7:
        case 11:
        case 12:
        case 17: return 2;
        case 15:
        case 16: return b.size() > 6 ? 7 + b[6] : 0;
        case 20:
        case 21: return b.size() > kByteCount ? 3 + b[kByteCount] : 0;
        case 22: return 8;
        case 23: return b.size() > 10 ? 11 + b[10] : 0;
        case 24: return 4;
        default: return 0;
    }
}

// The body length of the response to `poll` starting at b; 0 when b is not
// from the polled device with the polled function or its exception form.
int32_t ResponseBodyLength(std::span<const uint8_t> b, const PendingPoll& poll) {
    if (!poll.waiting || b.size() < 2 || b[kDevice] != poll.device) return 0;
    const uint8_t function = b[kFunction];
    if (function == (poll.function | kExceptionBit)) return 3;
    if (function != poll.function) return 0;
    const bool counted = b.size() > kByteCount;
    const int32_t count = At(b, kByteCount);
    switch (function) {
        case 1:
        case 2:
        case 3:
        case 4: {
            if (!counted) return 0;
            if (poll.quantityKnown) {
                const int32_t wanted =
                    function < 3 ? (poll.quantity + 7) / 8 : 2 * int32_t{poll.quantity};
                if (count != wanted) return 0;
            }
            return 3 + count;
        }
        case 5:
        case 6:
        case 8:
        case 11:
        case 15:
        case 16: return 6;
        case 7: return 3;
        case 12:
        case 17:
        case 20:
        case 21:
        case 23: return counted ? 3 + count : 0;
        case 22: return 8;
        case 24: return b.size() > 3 ? 4 + (count << 8 | b[3]) : 0;
        default: return 0;
    }
}

bool CrcHolds(std::span<const uint8_t> frame) {
    return frame.size() >= static_cast<size_t>(kShortestRtu) && Crc16(frame) == 0;
}

// The length of a whole frame with a good CRC starting at b, trying the
// waiting poll's response, a request, then a response to any poll; 0 for none.
int32_t MatchAt(std::span<const uint8_t> b, const PendingPoll& pending) {
    PendingPoll any;
    if (b.size() >= 2)
        any = {true, b[kDevice], static_cast<uint8_t>(b[kFunction] & ~kExceptionBit), false, 0};
    const int32_t bodies[] = {ResponseBodyLength(b, pending), RequestBodyLength(b),
                              ResponseBodyLength(b, any)};
    for (const int32_t body : bodies) {
        const int32_t n = body + kCrcBytes;
        if (body > 0 && static_cast<size_t>(n) <= b.size() &&
            CrcHolds(b.first(static_cast<size_t>(n))))
            return n;
    }
    return 0;
}

// A damaged frame goes to the side it most likely came from. One with a
// request's length for its function is taken as a damaged poll whose
// device and function still name what answers it.
Side ClassifyDamaged(std::span<const uint8_t> b, int32_t checkBytes, PendingPoll& pending) {
    if (pending.waiting) {
        pending.waiting = false;
        return Side::Slave;
    }
    const int32_t body = RequestBodyLength(b);
    if (body > 0 && body + checkBytes == static_cast<int32_t>(b.size()) && b[kDevice] != 0)
        pending = {true, b[kDevice], b[kFunction], false, 0};
    return Side::Master;
}

int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The CRC of each byte value, eight steps at once: the check runs on every
// frame, two or three times over.
constexpr std::array<uint16_t, 256> kCrcTable = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned value = 0; value < table.size(); ++value) {
        unsigned crc = value;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1;
        table[value] = static_cast<uint16_t>(crc);
    }
    return table;
}();

}  // namespace

uint16_t Crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    for (const uint8_t byte : bytes)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFFu]);
    return crc;
}

Side ClassifyBody(std::span<const uint8_t> body, PendingPoll& pending) {
    if (ResponseBodyLength(body, pending) == static_cast<int32_t>(body.size())) {
        pending.waiting = false;
        return Side::Slave;
    }
    pending = {};
    if (body.size() >= 2 && body[kDevice] != 0) {
        pending = {true, body[kDevice], body[kFunction], false, 0};
        if (body[kFunction] >= 1 && body[kFunction] <= 4 && body.size() >= 6) {
            pending.quantityKnown = true;
            pending.quantity = static_cast<uint16_t>(body[4] << 8 | body[5]);
        }
    }
    return Side::Master;
}

std::vector<BusPart> SplitRtu(std::span<const uint8_t> bytes, PendingPoll& pending) {
    std::vector<BusPart> parts;
    const auto n = static_cast<int32_t>(bytes.size());
    if (CrcHolds(bytes)) {
        parts.push_back({0, n, ClassifyBody(bytes.first(bytes.size() - kCrcBytes), pending), true});
        return parts;
    }
    int32_t p = 0;
    while (p < n) {
        const auto rest = bytes.subspan(static_cast<size_t>(p));
        if (const int32_t length = MatchAt(rest, pending); length > 0) {
            const auto body = rest.first(static_cast<size_t>(length - kCrcBytes));
            parts.push_back({p, length, ClassifyBody(body, pending), true});
            p += length;
            continue;
        }
        // Damaged up to the next place a whole frame starts, or to the end.
        int32_t next = p + 1;
        while (next <= n - kShortestRtu &&
               MatchAt(bytes.subspan(static_cast<size_t>(next)), pending) == 0)
            ++next;
        if (next > n - kShortestRtu) next = n;
        const auto damaged = rest.first(static_cast<size_t>(next - p));
        parts.push_back({p, next - p, ClassifyDamaged(damaged, kCrcBytes, pending), false});
        p = next;
    }
    return parts;
}

bool SplitsWhole(std::span<const uint8_t> bytes, PendingPoll pending) {
    const std::vector<BusPart> parts = SplitRtu(bytes, pending);
    return !parts.empty() &&
           std::all_of(parts.begin(), parts.end(), [](const BusPart& p) { return p.valid; });
}

int32_t WholeFrameAt(std::span<const uint8_t> bytes, const PendingPoll& pending) {
    return MatchAt(bytes, pending);
}

bool AwaitsMore(std::span<const uint8_t> b, const PendingPoll& pending) {
    if (b.size() < 2) return true;
    PendingPoll any{true, b[kDevice], static_cast<uint8_t>(b[kFunction] & ~kExceptionBit), false,
                    0};
    const uint8_t function = b[kFunction];
    // Functions whose length follows from a count not heard yet.
    const bool counted = function == 1 || function == 2 || function == 3 || function == 4 ||
                         function == 12 || function == 17 || function == 20 || function == 21 ||
                         function == 23;
    if (counted && b.size() <= kByteCount) return true;
    if ((function == 15 || function == 16) && b.size() <= 6) return true;
    if (function == 23 && b.size() <= 10) return true;
    if (function == 24 && b.size() <= 3) return true;
    const int32_t bodies[] = {ResponseBodyLength(b, pending), RequestBodyLength(b),
                              ResponseBodyLength(b, any)};
    for (const int32_t body : bodies)
        if (body > 0 && static_cast<size_t>(body + kCrcBytes) > b.size()) return true;
    return false;
}

bool AnswersHead(std::span<const uint8_t> poll, std::span<const uint8_t> answer) {
    if (poll.size() < 2 || answer.size() < 2 || poll[kDevice] == 0) return false;
    return answer[kDevice] == poll[kDevice] &&
           (answer[kFunction] == poll[kFunction] ||
            answer[kFunction] == (poll[kFunction] | kExceptionBit));
}

BusPart ClassifyAsciiLine(std::span<const uint8_t> line, PendingPoll& pending) {
    BusPart part{0, static_cast<int32_t>(line.size()), Side::Master, false};
    // ':' + pairs of hex digits (the last pair the LRC) + CR LF.
    std::vector<uint8_t> decoded;
    bool shaped = line.size() >= 9 && line[0] == ':' && line[line.size() - 2] == '\r' &&
                  line[line.size() - 1] == '\n' && line.size() % 2 == 1;
    for (size_t i = 1; shaped && i + 3 <= line.size() - 1; i += 2) {
        const int high = HexDigit(line[i]);
        const int low = HexDigit(line[i + 1]);
        shaped = high >= 0 && low >= 0;
        decoded.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    uint8_t sum = 0;
    for (const uint8_t byte : decoded) sum = static_cast<uint8_t>(sum + byte);
    if (shaped && sum == 0) {
        part.valid = true;
        part.side = ClassifyBody(std::span(decoded).first(decoded.size() - 1), pending);
        return part;
    }
    // The body bytes as far as they decode, without ':' and the LRC.
    if (decoded.size() > 1) decoded.pop_back();
    part.side = ClassifyDamaged(decoded, 0, pending);
    return part;
}

uint32_t CharTimeUs(const SerialSettings& settings) {
    if (settings.baudRate == 0) return 0;
    // Halves of a bit: start, data, parity, stop.
    uint64_t halves = 2 + 2u * settings.dataBits + (settings.parity != 0 ? 2 : 0);
    halves += settings.stopBits == 2 ? 4 : settings.stopBits == 1 ? 3 : 2;
    return static_cast<uint32_t>((halves * 500000 + settings.baudRate / 2) / settings.baudRate);
}

uint32_t BusSilenceUs(uint32_t charTimeUs) {
    constexpr uint32_t kFloorUs = 1750;
    return std::max(kFloorUs, (charTimeUs * 7 + 1) / 2);
}

uint32_t PartTime(uint32_t frameTime, int32_t offset, uint32_t charTimeUs) {
    const uint64_t us = static_cast<uint64_t>(std::max(offset, 0)) * charTimeUs;
    return frameTime + static_cast<uint32_t>((us + 500) / 1000);
}

uint32_t PartTime(uint32_t frameTime, int32_t offset, uint32_t charTimeUs,
                  std::span<const ReadMark> reads) {
    const uint32_t counted = PartTime(frameTime, offset, charTimeUs);
    for (const ReadMark& read : reads) {
        if (read.end <= offset) continue;
        const uint64_t behindUs = static_cast<uint64_t>(read.end - 1 - offset) * charTimeUs;
        const uint32_t arrived = read.tick - static_cast<uint32_t>((behindUs + 500) / 1000);
        // Compared as a difference: the tick wraps.
        return static_cast<int32_t>(arrived - counted) > 0 ? arrived : counted;
    }
    return counted;
}

}  // namespace kx::frame
