// What the Devices view shows, as plain text without widgets: the device
// table, the bars of one device's response times, its point table, and which
// rows changed between two refreshes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_stats.h"

class PointBlock;

// Rows of cells, as a table shows them.
using TableCells = std::vector<std::vector<std::string>>;

// How a table goes from one refresh to the next.
struct TableChange {
    bool reset = false;     // other rows (count or key cells differ): show them anew
    int firstChanged = -1;  // otherwise the span of rows with a changed cell; -1: none
    int lastChanged = -1;
};
// Compares two refreshes; the first keyColumns cells of a row say which row it is.
TableChange CompareTables(const TableCells& before, const TableCells& after, size_t keyColumns);

// One point of a device as the line last gave it.
struct DevicePoint {
    uint8_t pointType = 0;  // 1 to 4, as the point database keeps it
    int32_t point = 0;      // 1-based, as the point browser shows it
    uint16_t value = 0;     // a word, or 0/1 for a bit
    int64_t refreshed = 0;  // calendar second of the newest block that holds it
};
// The points of device's blocks, by type then point, each once: overlapping
// blocks hold the same value, and its age is that of the newest of them.
std::vector<DevicePoint> DevicePoints(const std::vector<std::unique_ptr<PointBlock>>& database,
                                      uint8_t device);

// Type, point, address (0-based, as on the wire), decimal, hex, age.
inline constexpr size_t kPointColumnCount = 6;
inline constexpr size_t kPointKeyColumns = 2;  // type and point
extern const char* const kPointColumns[kPointColumnCount];
// now: the calendar second the ages count to.
TableCells PointCells(const std::vector<DevicePoint>& points, int64_t now);

// Device, state (online, offline, unknown), polls, answered, exceptions, no
// answer, check errors, timed responses, then min / median / p95 / p99 / max in ms.
inline constexpr size_t kDeviceColumnCount = 13;
inline constexpr size_t kDeviceExceptionsColumn = 4;
inline constexpr size_t kDeviceKeyColumns = 1;  // the device
extern const char* const kDeviceColumns[kDeviceColumnCount];
// What each column counts, for its header's tip.
extern const char* const kDeviceColumnTips[kDeviceColumnCount];
extern const char* const kPointColumnTips[kPointColumnCount];
// Exceptions read "total (code:count ...)" with codes in hex; response times
// are dashes while a device has none, as in the headless table.
TableCells DeviceCells(const std::vector<DeviceRow>& rows);
// The line's counts that belong to no row, for the line under the table:
// "Broadcast polls: 3 · Failed checks outside a transaction: 1"; empty when
// all are 0.
std::string LineCountsLabel(const LineCounts& line);
// A whole table as text for the clipboard: the headers, then each row, cells
// apart by tabs and lines by newlines (a spreadsheet takes it as it is).
std::string TableText(const char* const* headers, size_t columns, const TableCells& cells);
// "02 ILLEGAL DATA ADDRESS: 3" lines, one per code, for the exceptions cell's tip.
std::string ExceptionDetail(const DeviceRow& row);

// One bar of the plot: the times in [lowMs, highMs).
struct PlotBar {
    double lowMs = 0;
    double highMs = 0;
    uint64_t count = 0;
};
// The histogram's buckets joined, neighbours together, into at most maxBars
// bars of as many buckets each (the last may hold fewer); none when empty.
std::vector<PlotBar> PlotBars(const ResponseHistogram& histogram, size_t maxBars);
// A bar's label: its low edge in ms, and the high edge when it is wider than 1 ms.
std::string PlotBarLabel(const PlotBar& bar);
