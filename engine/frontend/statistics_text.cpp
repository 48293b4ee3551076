#include "statistics_text.h"

#include <cstdio>

std::string FormatStatisticsCount(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(value));
    return text;
}

std::string FormatStatisticsMean(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%3.2f", static_cast<double>(value));
    return text;
}

std::array<StatisticsField, 7> StatisticsFields(const MessageStatistics& s) {
    return {{
        {1009, "Total Number of Polls by Master:", FormatStatisticsCount(s.m_frameCount[0])},
        {1010, "Master Transmit CRC Errors:", FormatStatisticsCount(s.m_crcErrorCount[0])},
        {1011, "Number of Slave Response Messages:", FormatStatisticsCount(s.m_frameCount[1])},
        {1012, "Slave Transmit CRC Errors:", FormatStatisticsCount(s.m_crcErrorCount[1])},
        {1013, "Quickest:", FormatStatisticsCount(s.m_quickestResponse)},
        {1014, "Longest:", FormatStatisticsCount(s.m_longestResponse)},
        {1015, "Average:", FormatStatisticsMean(s.m_averageResponse)},
    }};
}

std::string StatisticsReport(const MessageStatistics& stats) {
    std::string report;
    for (const StatisticsField& field : StatisticsFields(stats)) {
        report += field.label;
        report += ' ';
        report += field.text;
        report += '\n';
    }
    return report;
}

std::string CountsOriginText(const CountsOrigin& origin, const std::string& clock) {
    switch (origin.kind) {
        case CountsOrigin::Kind::Start: return "Counting since the program started at " + clock;
        case CountsOrigin::Kind::Connect: return "Counting since Connect at " + clock;
        case CountsOrigin::Kind::Reset: return "Counting since Reset at " + clock;
        case CountsOrigin::Kind::Capture:
            return "Counts of the capture " + origin.file + " (opened " + clock +
                   "); the line's own come back at Connect";
    }
    return {};
}

double FramesPerSecond(uint32_t before, uint32_t now, int64_t ms) {
    if (ms <= 0) return 0;
    const uint32_t frames = now >= before ? now - before : now;
    return static_cast<double>(frames) * 1000.0 / static_cast<double>(ms);
}

namespace {

// Thousands apart, so that a long count reads at a glance.
std::string Grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

}  // namespace

std::string TrafficText(uint64_t frames, double perSecond, uint64_t errors) {
    char rate[32];
    std::snprintf(rate, sizeof rate, perSecond < 10 ? "%.1f/s" : "%.0f/s", perSecond);
    return Grouped(frames) + (frames == 1 ? " frame  " : " frames  ") + rate + "  " +
           Grouped(errors) + (errors == 1 ? " error" : " errors");
}
