// The monitor's counts at one scrape, as plain values: filled on the thread
// that owns them, then formatted on the metrics server's thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_stats.h"
#include "statistics.h"

namespace metrics {

// Upper bounds of tavrel_device_response_seconds, in milliseconds (+Inf
// follows them).
constexpr std::array<uint32_t, 13> kResponseBoundsMs = {1,   2,   5,    10,   20,   50,   100,
                                                        200, 500, 1000, 2000, 5000, 10000};

struct DeviceMetrics {
    uint8_t device = 0;
    std::string name;        // from the profile; empty: none
    std::optional<bool> up;  // availability, when it is judged
    uint64_t polls = 0;
    uint64_t answers = 0;
    uint64_t noAnswer = 0;
    std::vector<ExceptionCount> exceptionsByCode;
    // Response times: cumulative counts at kResponseBoundsMs, all of them,
    // and their sum.
    std::array<uint64_t, kResponseBoundsMs.size()> atMost{};
    uint64_t timed = 0;
    double sumSeconds = 0;
};

// A named value of the profile while it is fresh.
struct PointValue {
    uint8_t device = 0;
    std::string deviceName;  // empty: none
    std::string point;       // its name
    std::string unit;        // empty: none
    double value = 0;
};

struct Snapshot {
    std::string line;                       // the line label of every sample
    std::array<uint64_t, 2> frames{};       // [0] master side, [1] slave side
    std::array<uint64_t, 2> checkErrors{};  // frames that failed their check
    std::vector<DeviceMetrics> devices;     // in device order
    std::vector<PointValue> points;
    std::optional<uint64_t> serverClients;  // while the Modbus/TCP server is open
    std::optional<uint64_t> mqttPublished;  // with --mqtt
    std::optional<uint64_t> mqttDropped;
    std::optional<uint64_t> captureWritten;  // with --capture
};

// The side counts of the message statistics and one row per device seen,
// with its availability and response times; names and points stay for the
// caller to add.
void FillCounts(Snapshot& snapshot, const MessageStatistics& stats,
                const DeviceStatistics& devices);

}  // namespace metrics
