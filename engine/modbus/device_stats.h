// Per-device statistics of the line's transactions, with response-time
// percentiles over the session. Pure: fed plain values by the engine.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frame_decode.h"

struct ExceptionCount {
    uint8_t code = 0;
    uint64_t count = 0;
};

// Whether a device answers its polls: Unknown until it answers or misses
// the offline count of polls in a row.
enum class Availability : uint8_t { Unknown, Online, Offline };

// "online", "offline", "unknown".
const char* AvailabilityName(Availability state);

constexpr uint32_t kDefaultOfflinePolls = 3;
constexpr uint32_t kOfflinePollsMax = 1000;

// One device's availability: online at an answer (an exception is one),
// offline at offlinePolls polls in a row left without an answer. Pure.
class DeviceAvailability {
public:
    // Each returns true when the state changed.
    bool Answered();
    bool Missed(uint32_t offlinePolls);
    // A miss counted too soon (its answer came in time after all).
    void Unmiss() {
        if (m_missed != 0) --m_missed;
    }
    Availability State() const { return m_state; }
    uint32_t MissedInRow() const { return m_missed; }

private:
    Availability m_state = Availability::Unknown;
    uint32_t m_missed = 0;
};

struct AvailabilityChange {
    uint8_t device = 0;
    Availability state = Availability::Unknown;
    uint32_t missedPolls = 0;  // in a row, when it went offline
};

struct DeviceRow {
    uint8_t device = 0;
    Availability state = Availability::Unknown;
    uint64_t polls = 0;
    uint64_t answered = 0;
    uint64_t exceptions = 0;                       // all codes
    std::vector<ExceptionCount> exceptionsByCode;  // ascending code, counts above 0
    uint64_t noAnswer = 0;
    uint64_t checkErrors = 0;     // either side
    uint64_t timedResponses = 0;  // answered and exception responses with a time
    // Response times in milliseconds; all 0 while timedResponses is 0.
    double minMs = 0, medianMs = 0, p95Ms = 0, p99Ms = 0, maxMs = 0;
};

// Bars of the response times: bar i counts the times in
// [edgesMs[i], edgesMs[i + 1]); edgesMs has one more entry than counts.
struct ResponseHistogram {
    std::vector<double> edgesMs;
    std::vector<uint64_t> counts;
};

// Response times of one device in a fixed histogram: exact to the
// millisecond below kExactLimitMs, then kSubBuckets buckets per power of
// two up to kTopMs, and one bucket for all beyond (reported as the max). A
// percentile is the nearest rank's bucket, reported at its middle: within
// 1/128 of the exact value. Min and max are exact. 705 counters of 4 bytes.
class ResponseTimes {
public:
    static constexpr uint32_t kExactLimitMs = 128;
    static constexpr uint32_t kSubBuckets = 64;
    static constexpr uint32_t kTopMs = 65536;
    static constexpr size_t kBucketCount = 128 + 9 * 64 + 1;  // exact, 2^7 to 2^16, beyond

    void Add(uint32_t ms);
    uint64_t Count() const { return m_count; }
    uint32_t Min() const { return m_min; }
    uint32_t Max() const { return m_max; }
    uint64_t SumMs() const { return m_sumMs; }
    // p in (0, 1]: nearest rank; 0 when empty.
    double Percentile(double p) const;
    ResponseHistogram Histogram() const;
    // For each of boundsMs (ascending), the times counted at or below it,
    // into atMost (as long): exact below kExactLimitMs; above, the bucket
    // that holds a bound counts whole, so a bound may take in times up to
    // 1/64 above it.
    void CountAtMost(std::span<const uint32_t> boundsMs, std::span<uint64_t> atMost) const;

    static size_t BucketOf(uint32_t ms);
    static uint32_t BucketLow(size_t bucket);
    static uint32_t BucketWidth(size_t bucket);  // 0 for the bucket beyond kTopMs

private:
    std::array<uint32_t, kBucketCount> m_buckets{};
    uint64_t m_count = 0;
    uint64_t m_sumMs = 0;
    uint32_t m_min = 0;
    uint32_t m_max = 0;
};

// What the line carried that belongs to no device's row.
struct LineCounts {
    uint64_t broadcasts = 0;      // polls to device 0: answered by nobody
    uint64_t otherAddresses = 0;  // polls to 248 to 255, addresses no device may have
    // Frames that failed their check outside a transaction: their address
    // byte can't be trusted to name a device.
    uint64_t checkErrors = 0;
};

// The addresses a device may have; 0 is the broadcast.
constexpr uint8_t kFirstDevice = 1;
constexpr uint8_t kLastDevice = 247;
constexpr bool IsDeviceAddress(uint8_t device) {
    return device >= kFirstDevice && device <= kLastDevice;
}

class DeviceStatistics {
public:
    // One frame as the engine decoded it, its outcome set: a poll counts for
    // its device, a matched response as answered, an exception or (late) no
    // answer. A broadcast, a poll to an address no device may have and a
    // failed check go to Line(), as they name no device for sure. A response
    // without a poll counts nothing. Only a device that a poll with its
    // check held named gets a row.
    void Add(const DecodedFrame& frame);
    // The pending poll of device got no answer (another poll came, or its
    // time-out passed).
    void AddNoAnswer(uint8_t device);
    // Takes back one no answer of device that AddNoAnswer counted too soon
    // (its answer came in time after all); none left: nothing.
    void WithdrawNoAnswer(uint8_t device);
    // A frame of device's transaction failed its check; outside 1 to 247: Line().
    void AddCheckError(uint8_t device);
    // A frame outside any transaction failed its check.
    void AddLineCheckError() { ++m_line.checkErrors; }
    // The counts only: availability goes on, as the line does.
    void Reset();

    // Polls in a row without an answer that make a device offline (1 to
    // kOfflinePollsMax; others are clamped).
    void SetOfflinePolls(uint32_t polls);
    uint32_t OfflinePolls() const { return m_offlinePolls; }
    Availability State(uint8_t device) const { return m_availability[device].State(); }
    // The changes since the last call, in the order they came.
    std::vector<AvailabilityChange> TakeAvailabilityChanges();
    bool HasAvailabilityChanges() const { return !m_changes.empty(); }

    // One row for each device seen, in device order.
    std::vector<DeviceRow> Rows() const;
    const LineCounts& Line() const { return m_line; }
    // Buckets from the fastest time's to the slowest's; empty when none.
    ResponseHistogram Histogram(uint8_t device) const;
    // The response times of device; null when it was not seen.
    const ResponseTimes* Times(uint8_t device) const;

private:
    struct Device {
        DeviceRow row;  // its exceptionsByCode kept in code order as they come
        ResponseTimes times;
    };
    // Null for an address outside 1 to 247, which gets no row.
    Device* At(uint8_t device);
    void Answered(uint8_t device);
    void Missed(uint8_t device);
    std::array<std::unique_ptr<Device>, 256> m_devices;
    std::array<DeviceAvailability, 256> m_availability{};
    std::vector<AvailabilityChange> m_changes;
    uint32_t m_offlinePolls = kDefaultOfflinePolls;
    LineCounts m_line;
};

// The per-device table for the headless summary, one line per device and a
// header ("none seen" when there is none), then a line for each of Line()'s
// counts that is not 0.
std::string DeviceTableText(const DeviceStatistics& statistics);
// Those lines alone, each ending in a newline; empty when all are 0.
std::string LineCountsText(const LineCounts& line);
