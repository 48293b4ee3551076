// Message statistics, held by the application object.
#pragma once

#include <cstdint>
#include <string>

struct MessageStatistics {
    uint32_t m_frameCount[2] = {0, 0};     // [0] master side, [1] slave side
    uint32_t m_crcErrorCount[2] = {0, 0};  // frames that failed their check
    uint32_t m_quickestResponse = 0;       // 0 means none yet
    uint32_t m_longestResponse = 0;
    uint32_t m_timedResponses = 0;
    float m_averageResponse = 0.0f;

    void ResetStatistics() { *this = MessageStatistics{}; }
};

// Since when the counts (these and the device table's) run.
struct CountsOrigin {
    enum class Kind : uint8_t {
        Start,    // the program's start: nothing has restarted them
        Connect,  // the line's Connect, the first with nothing counted before it
        Reset,    // the statistics dialog's Reset
        Capture,  // a capture file playing: its own counts, the line's kept aside
    };
    Kind kind = Kind::Start;
    int64_t second = 0;  // calendar second it happened
    std::string file;    // the capture's file name, for Capture
};
