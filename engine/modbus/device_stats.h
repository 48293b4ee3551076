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

struct DeviceRow {
    uint8_t device = 0;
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

class DeviceStatistics {
public:
    // One frame as the engine decoded it, its outcome set: a poll counts for
    // its device (a broadcast too), a matched response as answered, an
    // exception or (late) no answer, a failed check as a check error of the
    // device it names. A response without a poll counts nothing.
    void Add(const DecodedFrame& frame);
    // The pending poll of device got no answer (another poll came, or its
    // time-out passed).
    void AddNoAnswer(uint8_t device);
    // Takes back one no answer of device that AddNoAnswer counted too soon
    // (its answer came in time after all); none left: nothing.
    void WithdrawNoAnswer(uint8_t device);
    // A frame of device's transaction failed its check.
    void AddCheckError(uint8_t device);
    void Reset();

    // One row for each device seen, in device order.
    std::vector<DeviceRow> Rows() const;
    // Buckets from the fastest time's to the slowest's; empty when none.
    ResponseHistogram Histogram(uint8_t device) const;
    // The response times of device; null when it was not seen.
    const ResponseTimes* Times(uint8_t device) const;

private:
    struct Device {
        DeviceRow row;  // its exceptionsByCode kept in code order as they come
        ResponseTimes times;
    };
    Device& At(uint8_t device);
    std::array<std::unique_ptr<Device>, 256> m_devices;
};

// The per-device table for the headless summary, one line per device and a
// header; "no devices" when none was seen.
std::string DeviceTableText(const DeviceStatistics& statistics);
