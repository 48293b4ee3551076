#include "devices_table.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "dialog_text.h"
#include "point_block.h"

TableChange CompareTables(const TableCells& before, const TableCells& after, size_t keyColumns) {
    TableChange change;
    if (before.size() != after.size()) {
        change.reset = true;
        return change;
    }
    for (size_t row = 0; row < after.size(); ++row) {
        const std::vector<std::string>& old = before[row];
        const std::vector<std::string>& now = after[row];
        const size_t keys = std::min({keyColumns, old.size(), now.size()});
        if (old.size() != now.size() || !std::equal(now.begin(), now.begin() + keys, old.begin())) {
            change.reset = true;
            change.firstChanged = change.lastChanged = -1;
            return change;
        }
        if (old != now) {
            if (change.firstChanged < 0) change.firstChanged = static_cast<int>(row);
            change.lastChanged = static_cast<int>(row);
        }
    }
    return change;
}

std::vector<DevicePoint> DevicePoints(const std::vector<std::unique_ptr<PointBlock>>& database,
                                      uint8_t device) {
    std::map<std::pair<uint8_t, int32_t>, DevicePoint> points;
    for (const std::unique_ptr<PointBlock>& block : database) {
        if (block->m_device != device || block->m_values == nullptr) continue;
        const bool bits = block->m_pointType < 3;
        for (int32_t i = 0; i < block->m_pointCount; ++i) {
            const int32_t point = block->FirstPointNumber() + i;
            DevicePoint& entry = points[{block->m_pointType, point}];
            if (entry.pointType != 0 && entry.refreshed >= block->m_lastRefresh) continue;
            const uint16_t word = block->LoadValue(i);
            entry = {block->m_pointType, point,
                     static_cast<uint16_t>(bits ? (word != 0 ? 1 : 0) : word),
                     block->m_lastRefresh};
        }
    }
    std::vector<DevicePoint> ordered;
    ordered.reserve(points.size());
    for (const auto& [key, entry] : points) ordered.push_back(entry);
    return ordered;
}

const char* const kPointColumns[kPointColumnCount] = {"Type",    "Point", "Address",
                                                      "Decimal", "Hex",   "Age"};

TableCells PointCells(const std::vector<DevicePoint>& points, int64_t now) {
    TableCells rows;
    rows.reserve(points.size());
    for (const DevicePoint& entry : points) {
        char hex[8];
        if (entry.pointType < 3)
            std::snprintf(hex, sizeof hex, "%u", unsigned{entry.value});
        else
            std::snprintf(hex, sizeof hex, "%04X", unsigned{entry.value});
        // A clock set back shows no negative age.
        const int64_t age = std::max<int64_t>(0, now - entry.refreshed);
        rows.push_back({PointTypeText(entry.pointType), std::to_string(entry.point),
                        std::to_string((entry.point - 1) & 0xFFFF), std::to_string(entry.value),
                        hex, std::to_string(age) + " s"});
    }
    return rows;
}

const char* const kDeviceColumns[kDeviceColumnCount] = {
    "Device", "State",  "Polls",     "Answered", "Exceptions", "No answer", "Check errors",
    "Timed",  "Min ms", "Median ms", "p95 ms",   "p99 ms",     "Max ms"};

const char* const kDeviceColumnTips[kDeviceColumnCount] = {
    "The device's address, 1 to 247: a row for each device that a poll with a sound check "
    "named. Broadcasts and garbled frames outside a transaction are counted under the table.",
    "Online from the device's first answer (an exception is an answer), offline after 3 polls "
    "in a row left without one; unknown until either",
    "Polls to the device whose check held, of every function",
    "Normal responses paired with the device's poll (same device and function) within the "
    "no-answer time-out",
    "Exception responses to the device's polls: the total, then code:count per code in hex",
    "Polls left without an answer: the next poll came first, the no-answer time-out passed, or "
    "the answer came too late",
    "Frames of the device's transactions whose CRC or LRC failed (the poll's or the answer's)",
    "Answers and exceptions with a response time: the distance from the poll's first byte to "
    "the response's",
    "The quickest timed response, in ms, exceptions included. The statistics dialog's "
    "Quickest takes normal responses of all devices, and a time of 0 ms there gives way to "
    "the next (its 0 means none yet).",
    "Half of the timed responses came within this many ms (to 1/128 above 128 ms)",
    "95 in 100 timed responses came within this many ms (to 1/128 above 128 ms)",
    "99 in 100 timed responses came within this many ms (to 1/128 above 128 ms)",
    "The slowest timed response, in ms, exceptions included; answers after the no-answer "
    "time-out are not timed"};

const char* const kPointColumnTips[kPointColumnCount] = {
    "Coil, input status, holding register or input register",
    "The point's number, counted from 1, as the point browser shows it",
    "The address on the line, counted from 0",
    "The value as an unsigned number (bits: 0 or 1)",
    "The value in hexadecimal",
    "Seconds since a response last refreshed the point; at the data timer's time it expires"};

std::string TableText(const char* const* headers, size_t columns, const TableCells& cells) {
    std::string text;
    for (size_t i = 0; i < columns; ++i) {
        if (i != 0) text += '\t';
        text += headers[i];
    }
    text += '\n';
    for (const std::vector<std::string>& row : cells) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (i != 0) text += '\t';
            text += row[i];
        }
        text += '\n';
    }
    return text;
}

std::string LineCountsLabel(const LineCounts& line) {
    std::string text;
    const auto add = [&text](const char* what, uint64_t count) {
        if (count == 0) return;
        if (!text.empty()) text += " \u00B7 ";
        text += what + std::to_string(count);
    };
    add("Broadcast polls: ", line.broadcasts);
    add("Polls to 248-255: ", line.otherAddresses);
    add("Failed checks outside a transaction: ", line.checkErrors);
    return text;
}

namespace {

std::string Milliseconds(double ms) {
    char text[32];
    // Whole milliseconds are what the tick gives; a percentile reported at a
    // bucket's middle may carry a fraction.
    if (ms == static_cast<double>(static_cast<int64_t>(ms)))
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(ms));
    else
        std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

std::string ExceptionsText(const DeviceRow& row) {
    std::string text = std::to_string(row.exceptions);
    if (row.exceptionsByCode.empty()) return text;
    text += " (";
    bool first = true;
    for (const ExceptionCount& entry : row.exceptionsByCode) {
        char code[8];
        std::snprintf(code, sizeof code, "%02X", unsigned{entry.code});
        if (!first) text += ' ';
        text += code;
        text += ':';
        text += std::to_string(entry.count);
        first = false;
    }
    return text + ")";
}

}  // namespace

TableCells DeviceCells(const std::vector<DeviceRow>& rows) {
    TableCells cells;
    cells.reserve(rows.size());
    for (const DeviceRow& row : rows) {
        const bool timed = row.timedResponses > 0;
        const auto time = [timed](double ms) {
            return timed ? Milliseconds(ms) : std::string("-");
        };
        cells.push_back(
            {std::to_string(row.device), AvailabilityName(row.state), std::to_string(row.polls),
             std::to_string(row.answered), ExceptionsText(row), std::to_string(row.noAnswer),
             std::to_string(row.checkErrors), std::to_string(row.timedResponses), time(row.minMs),
             time(row.medianMs), time(row.p95Ms), time(row.p99Ms), time(row.maxMs)});
    }
    return cells;
}

std::string ExceptionDetail(const DeviceRow& row) {
    std::string text;
    for (const ExceptionCount& entry : row.exceptionsByCode) {
        char code[8];
        std::snprintf(code, sizeof code, "%02X", unsigned{entry.code});
        const std::string_view name = ExceptionName(entry.code);
        if (!text.empty()) text += '\n';
        text += code;
        if (!name.empty()) {
            text += ' ';
            text += name;
        }
        text += ": " + std::to_string(entry.count);
    }
    return text;
}

std::vector<PlotBar> PlotBars(const ResponseHistogram& histogram, size_t maxBars) {
    std::vector<PlotBar> bars;
    const size_t buckets = histogram.counts.size();
    if (buckets == 0 || maxBars == 0 || histogram.edgesMs.size() != buckets + 1) return bars;
    const size_t join = (buckets + maxBars - 1) / maxBars;
    for (size_t first = 0; first < buckets; first += join) {
        const size_t end = std::min(buckets, first + join);
        PlotBar bar{histogram.edgesMs[first], histogram.edgesMs[end], 0};
        for (size_t i = first; i < end; ++i) bar.count += histogram.counts[i];
        bars.push_back(bar);
    }
    return bars;
}

std::string PlotBarLabel(const PlotBar& bar) {
    if (bar.highMs - bar.lowMs <= 1.0) return Milliseconds(bar.lowMs);
    return Milliseconds(bar.lowMs) + "-" + Milliseconds(bar.highMs);
}
