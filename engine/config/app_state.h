// What the application object holds for the engine and the document:
// the time base, the statistics and the three reserved texts of tavrel.cfg.
#pragma once

#include <string>

#include "statistics.h"
#include "time_base.h"

struct AppState {
    std::string m_reservedText1, m_reservedText2, m_reservedText3;
    TimeBase m_timeBase;
    MessageStatistics m_stats;

    // Takes the time base now (calendar time with its milliseconds, then at once the tick).
    static AppState Start();
};
