// What the dialogs show and how they read their fields, without widgets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PointBlock;

inline constexpr const char* kIntegerMessage = "Please enter an integer.";
// "Please enter an integer between %1 and %2." with the bounds filled in.
std::string RangeMessage(int32_t low, int32_t high);

// A whole number with blanks and tabs around it: optional sign, then digits.
struct WholeNumber {
    bool valid = false;     // the text has that shape
    bool overflow = false;  // it does not fit 64 bits; value is then saturated
    int64_t value = 0;
};
WholeNumber ParseWholeNumber(std::string_view text);

// The service port field: a port from 1 to 65535 as typed, held in the page's 16 bits (so
// 65535 is -1); nullopt when the text is refused (kIntegerMessage), 0 included: the server
// would otherwise listen on a port of the system's choosing.
std::optional<int16_t> ParseServicePort(std::string_view text);
// What the page says to a refused text: kIntegerMessage when it is no number,
// else RangeMessage(1, 65535), as the other number pages do.
std::string ServicePortMessage(std::string_view text);
inline constexpr int32_t kServicePortMin = 1;
inline constexpr int32_t kServicePortMax = 65535;
// The text the field opens with: the 16 bits as the port they stand for.
std::string ServicePortText(int16_t port);

// The stale-timer field, 1 to 1000 seconds.
inline constexpr int32_t kStaleSecondsMin = 1;
inline constexpr int32_t kStaleSecondsMax = 1000;
struct StaleSecondsResult {
    bool ok = false;
    int32_t seconds = 0;
    std::string message;  // empty when ok
};
StaleSecondsResult ParseStaleSeconds(std::string_view text);

// The no-answer time-out field, 0 to 60000 milliseconds; 0: only the next poll ends one.
inline constexpr int32_t kAnswerTimeoutMsMin = 0;
inline constexpr int32_t kAnswerTimeoutMsMax = 60000;
struct AnswerTimeoutResult {
    bool ok = false;
    int32_t milliseconds = 0;
    std::string message;  // empty when ok
};
AnswerTimeoutResult ParseAnswerTimeout(std::string_view text);

// Port lists: the PC's ports 1 to 6.
inline constexpr int32_t kFirstCommPort = 1;
inline constexpr int32_t kLastCommPort = 6;
std::string CommPortText(int32_t port);  // "COMM %d"
struct PortEntry {
    std::string text;
    int32_t port;
};
std::vector<PortEntry> MasterPortEntries();
// Every port but the master's, ascending.
std::vector<PortEntry> SlavePortEntries(int32_t masterPort);
// The slave page's last entry: the master's own port, one adapter hearing
// both sides of an RS-485 bus. Text "COMM %d (same port: RS-485 bus)";
// nullopt when the master port is outside 1 to 6.
std::optional<PortEntry> BusPortEntry(int32_t masterPort);
// List position to select for a stored master port; -1 when outside 1 to 6.
int MasterPortPosition(int32_t masterPort);
// The master port a list position stands for; 0 when nothing is selected.
int32_t MasterPortAt(int position);

// The serial page's fixed lists, in list order.
struct ListEntry {
    const char* text;
    uint32_t value;
};
extern const std::array<ListEntry, 10> kBaudRateEntries;
extern const std::array<ListEntry, 2> kDataBitsEntries;
extern const std::array<ListEntry, 3> kStopBitsEntries;
extern const std::array<ListEntry, 3> kParityEntries;

template <size_t N>
int ListPosition(const std::array<ListEntry, N>& table, uint32_t value) {
    for (size_t i = 0; i < N; ++i)
        if (table[i].value == value) return static_cast<int>(i);
    return -1;
}
// The table value at a position, or the fallback when the position is outside the table.
template <size_t N>
uint32_t ListValue(const std::array<ListEntry, N>& table, int position, uint32_t fallback) {
    if (position < 0 || static_cast<size_t>(position) >= N) return fallback;
    return table[static_cast<size_t>(position)].value;
}

// Point browser.
std::string PointTypeText(uint8_t pointType);  // empty outside 1 to 4
std::string PointIndexTitle(int32_t index);    // "Modbus Point Index %d"
std::string PointLineLabel(int64_t point);     // "%4d: " with leading blanks as zeros
// The list lines of a block, ten points each, in point order (the list sorts them).
std::vector<std::string> PointLines(const PointBlock& block);
// The same lines with each register as four hexadecimal digits ("04D2"); bits as in PointLines.
// The labels are PointLines', so both lists sort alike.
std::vector<std::string> PointHexLines(const PointBlock& block);

// View > List Length: how many messages the list keeps, 500 to 1000000.
inline constexpr int32_t kListLengthDialogMin = 500;
inline constexpr int32_t kListLengthDialogMax = 1'000'000;
struct ListLengthResult {
    bool ok = false;
    int32_t messages = 0;
    std::string message;  // empty when ok
};
ListLengthResult ParseListLength(std::string_view text);
