// Message statistics, held by the application object.
#pragma once

#include <cstdint>

struct MessageStatistics {
    uint32_t m_frameCount[2] = {0, 0};     // [0] master side, [1] slave side
    uint32_t m_crcErrorCount[2] = {0, 0};  // frames that failed their check
    uint32_t m_quickestResponse = 0;       // 0 means none yet
    uint32_t m_longestResponse = 0;
    uint32_t m_timedResponses = 0;
    float m_averageResponse = 0.0f;

    void ResetStatistics() { *this = MessageStatistics{}; }
};
