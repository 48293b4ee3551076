#include "dialog_text.h"

#include <cstdio>
#include <limits>

#include "point_block.h"

std::string RangeMessage(int32_t low, int32_t high) {
    return "Please enter an integer between " + std::to_string(low) + " and " +
           std::to_string(high) + ".";
}

WholeNumber ParseWholeNumber(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);

    WholeNumber result;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return result;

    // Accumulate as a negative number so INT64_MIN fits too.
    constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return result;
        const int digit = c - '0';
        if (!result.overflow) {
            if (value < (kLowest + digit) / 10) {
                result.overflow = true;
            } else {
                value = value * 10 - digit;
            }
        }
    }
    result.valid = true;
    if (result.overflow) {
        result.value = negative ? kLowest : std::numeric_limits<int64_t>::max();
    } else if (negative) {
        result.value = value;
    } else if (value == kLowest) {
        result.overflow = true;
        result.value = std::numeric_limits<int64_t>::max();
    } else {
        result.value = -value;
    }
    return result;
}

std::optional<int16_t> ParseServicePort(std::string_view text) {
    const WholeNumber number = ParseWholeNumber(text);
    if (!number.valid || number.overflow || number.value < kServicePortMin ||
        number.value > kServicePortMax)
        return std::nullopt;
    return static_cast<int16_t>(static_cast<uint16_t>(number.value));
}

std::string ServicePortMessage(std::string_view text) {
    return ParseWholeNumber(text).valid ? RangeMessage(kServicePortMin, kServicePortMax)
                                        : kIntegerMessage;
}

std::string ServicePortText(int16_t port) { return std::to_string(static_cast<uint16_t>(port)); }

namespace {

struct RangedNumber {
    bool ok = false;
    int32_t value = 0;
    std::string message;  // empty when ok
};

// A whole number from min to max, else the page's message for what was typed.
// Beyond 32 bits the number counts as the nearest 32-bit bound, which the range refuses.
RangedNumber ParseInRange(std::string_view text, int32_t min, int32_t max) {
    const WholeNumber number = ParseWholeNumber(text);
    if (!number.valid) return {false, 0, kIntegerMessage};
    if (number.value < min || number.value > max) return {false, 0, RangeMessage(min, max)};
    return {true, static_cast<int32_t>(number.value), {}};
}

}  // namespace

StaleSecondsResult ParseStaleSeconds(std::string_view text) {
    RangedNumber n = ParseInRange(text, kStaleSecondsMin, kStaleSecondsMax);
    return {n.ok, n.value, std::move(n.message)};
}

AnswerTimeoutResult ParseAnswerTimeout(std::string_view text) {
    RangedNumber n = ParseInRange(text, kAnswerTimeoutMsMin, kAnswerTimeoutMsMax);
    return {n.ok, n.value, std::move(n.message)};
}

std::string CommPortText(int32_t port) { return "COMM " + std::to_string(port); }

std::vector<PortEntry> MasterPortEntries() { return SlavePortEntries(0); }

std::vector<PortEntry> SlavePortEntries(int32_t masterPort) {
    std::vector<PortEntry> entries;
    for (int32_t port = kFirstCommPort; port <= kLastCommPort; ++port)
        if (port != masterPort) entries.push_back({CommPortText(port), port});
    return entries;
}

std::optional<PortEntry> BusPortEntry(int32_t masterPort) {
    if (masterPort < kFirstCommPort || masterPort > kLastCommPort) return std::nullopt;
    return PortEntry{CommPortText(masterPort) + " (same port: RS-485 bus)", masterPort};
}

int MasterPortPosition(int32_t masterPort) {
    if (masterPort < kFirstCommPort || masterPort > kLastCommPort) return -1;
    return static_cast<int>(masterPort - kFirstCommPort);
}

int32_t MasterPortAt(int position) {
    if (position < 0 || position > kLastCommPort - kFirstCommPort) return 0;
    return kFirstCommPort + position;
}

// The link library takes any rate; adapters of today run the two fastest.
const std::array<ListEntry, 10> kBaudRateEntries = {{
    {"115.2K", 115200},
    {"57.6K", 57600},
    {"38.4K", 38400},
    {"19.2K", 19200},
    {"9600", 9600},
    {"4800", 4800},
    {"2400", 2400},
    {"1200", 1200},
    {"600", 600},
    {"300", 300},
}};
const std::array<ListEntry, 2> kDataBitsEntries = {{{"8", 8}, {"7", 7}}};
const std::array<ListEntry, 3> kStopBitsEntries = {{{"2", 2}, {"1.5", 1}, {"1", 0}}};
const std::array<ListEntry, 3> kParityEntries = {{{"ODD", 1}, {"EVEN", 2}, {"NONE", 0}}};

std::string PointTypeText(uint8_t pointType) {
    switch (pointType) {
        case 1: return "COIL STATUS";
        case 2: return "INPUT STATUS";
        case 3: return "HOLDING REGISTER";
        case 4: return "INPUT REGISTER";
        default: return {};
    }
}

std::string PointIndexTitle(int32_t index) { return "Modbus Point Index " + std::to_string(index); }

namespace {

// "%4d" then the blanks among the first three characters become zeros.
std::string ZeroPadded(int64_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "%4lld", static_cast<long long>(number));
    for (int i = 0; i < 3 && text[i] != '\0'; ++i)
        if (text[i] == ' ') text[i] = '0';
    return text;
}

}  // namespace

std::string PointLineLabel(int64_t point) { return ZeroPadded(point) + ": "; }

namespace {

std::vector<std::string> BlockLines(const PointBlock& block, bool hex) {
    std::vector<std::string> lines;
    if (block.m_pointCount <= 0 || block.m_values == nullptr) return lines;
    const bool bits = block.m_pointType < 3;
    std::string line;
    for (int32_t i = 0; i < block.m_pointCount; ++i) {
        if (i % 10 == 0) line = PointLineLabel(int64_t{block.m_firstPoint} + i);
        const uint16_t word = block.m_values[i];
        if (bits) {
            line += word != 0 ? "1 " : "0 ";
        } else if (hex) {
            char text[8];
            std::snprintf(text, sizeof text, "%04X ", static_cast<unsigned>(word));
            line += text;
        } else {
            line += ZeroPadded(word);
            line += ' ';
        }
        if (i % 10 == 9 || i + 1 == block.m_pointCount) lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::vector<std::string> PointLines(const PointBlock& block) { return BlockLines(block, false); }

std::vector<std::string> PointHexLines(const PointBlock& block) { return BlockLines(block, true); }

ListLengthResult ParseListLength(std::string_view text) {
    RangedNumber n = ParseInRange(text, kListLengthDialogMin, kListLengthDialogMax);
    return {n.ok, n.value, std::move(n.message)};
}
