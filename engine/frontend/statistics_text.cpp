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
