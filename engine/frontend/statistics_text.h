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

// What the counts cover: "Counting since Connect at 06:12:03", "Counts of the
// capture line.pcapng (opened 06:20:00)". clock: origin.second as the user
// reads it, formatted by the caller.
std::string CountsOriginText(const CountsOrigin& origin, const std::string& clock);

// Frames per second between two readings of a frame count taken ms apart;
// a count that went back (a reset, a capture's own counts) counts from 0.
double FramesPerSecond(uint32_t before, uint32_t now, int64_t ms);
// The status bar's traffic pane: "12,345 frames  317/s  3 errors".
std::string TrafficText(uint64_t frames, double perSecond, uint64_t errors);
