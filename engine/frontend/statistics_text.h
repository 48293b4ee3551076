// The statistics dialog's figures as text: labels and formats, no widgets.
#pragma once

#include <array>
#include <string>

#include "statistics.h"

struct StatisticsField {
    int control;        // the dialog's display field
    const char* label;  // its label
    std::string text;   // the figure, formatted
};

// "%d": the unsigned counts show as signed decimals, so past 2^31 they go negative.
std::string FormatStatisticsCount(uint32_t value);
// "%3.2f" of the mean response time.
std::string FormatStatisticsMean(float value);
// The seven figures in the dialog's order (fields 1009 to 1015).
std::array<StatisticsField, 7> StatisticsFields(const MessageStatistics& stats);
// One "label value" line per figure, each ending in a newline.
std::string StatisticsReport(const MessageStatistics& stats);
