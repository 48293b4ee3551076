#include "device_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr uint32_t kFirstLogPower = 7;  // 2^7 == kExactLimitMs
constexpr uint32_t kSubBucketBits = 6;  // 2^6 == kSubBuckets

uint32_t Log2(uint32_t value) { return 31u - static_cast<uint32_t>(__builtin_clz(value)); }

// A device answers with few codes: a sorted list beats a table of 256.
void CountException(std::vector<ExceptionCount>& counts, uint8_t code) {
    auto at = std::lower_bound(counts.begin(), counts.end(), code,
                               [](const ExceptionCount& e, uint8_t c) { return e.code < c; });
    if (at == counts.end() || at->code != code) at = counts.insert(at, {code, 0});
    ++at->count;
}

}  // namespace

size_t ResponseTimes::BucketOf(uint32_t ms) {
    if (ms < kExactLimitMs) return ms;
    if (ms >= kTopMs) return kBucketCount - 1;
    const uint32_t power = Log2(ms);
    const uint32_t sub = (ms >> (power - kSubBucketBits)) - kSubBuckets;
    return kExactLimitMs + (power - kFirstLogPower) * kSubBuckets + sub;
}

uint32_t ResponseTimes::BucketLow(size_t bucket) {
    if (bucket < kExactLimitMs) return static_cast<uint32_t>(bucket);
    if (bucket >= kBucketCount - 1) return kTopMs;
    const auto j = static_cast<uint32_t>(bucket - kExactLimitMs);
    const uint32_t power = kFirstLogPower + j / kSubBuckets;
    return (kSubBuckets + j % kSubBuckets) << (power - kSubBucketBits);
}

uint32_t ResponseTimes::BucketWidth(size_t bucket) {
    if (bucket < kExactLimitMs) return 1;
    if (bucket >= kBucketCount - 1) return 0;
    const auto j = static_cast<uint32_t>(bucket - kExactLimitMs);
    return 1u << (kFirstLogPower + j / kSubBuckets - kSubBucketBits);
}

void ResponseTimes::Add(uint32_t ms) {
    ++m_buckets[BucketOf(ms)];
    if (m_count == 0 || ms < m_min) m_min = ms;
    if (m_count == 0 || ms > m_max) m_max = ms;
    ++m_count;
    m_sumMs += ms;
}

void ResponseTimes::CountAtMost(std::span<const uint32_t> boundsMs,
                                std::span<uint64_t> atMost) const {
    uint64_t seen = 0;
    size_t next = 0;  // the first bucket not yet in seen
    for (size_t i = 0; i < boundsMs.size() && i < atMost.size(); ++i) {
        const size_t last = BucketOf(boundsMs[i]);
        for (; next <= last; ++next) seen += m_buckets[next];
        atMost[i] = seen;
    }
}

double ResponseTimes::Percentile(double p) const {
    if (m_count == 0) return 0;
    auto rank = static_cast<uint64_t>(std::ceil(p * static_cast<double>(m_count)));
    if (rank < 1) rank = 1;
    if (rank > m_count) rank = m_count;
    uint64_t seen = 0;
    for (size_t b = 0; b < kBucketCount; ++b) {
        seen += m_buckets[b];
        if (seen < rank) continue;
        if (b == kBucketCount - 1) return m_max;
        const uint32_t width = BucketWidth(b);
        // The middle of the bucket, kept inside what was seen.
        double value = BucketLow(b) + (width > 1 ? width / 2.0 : 0.0);
        if (value < m_min) value = m_min;
        if (value > m_max) value = m_max;
        return value;
    }
    return m_max;
}

ResponseHistogram ResponseTimes::Histogram() const {
    ResponseHistogram h;
    if (m_count == 0) return h;
    const size_t first = BucketOf(m_min), last = BucketOf(m_max);
    h.edgesMs.reserve(last - first + 2);
    h.counts.reserve(last - first + 1);
    for (size_t b = first; b <= last; ++b) {
        h.edgesMs.push_back(BucketLow(b));
        h.counts.push_back(m_buckets[b]);
    }
    const bool beyond = last == kBucketCount - 1;
    h.edgesMs.push_back(beyond ? static_cast<double>(m_max) + 1
                               : static_cast<double>(BucketLow(last)) + BucketWidth(last));
    return h;
}

const char* AvailabilityName(Availability state) {
    switch (state) {
        case Availability::Online: return "online";
        case Availability::Offline: return "offline";
        default: return "unknown";
    }
}

bool DeviceAvailability::Answered() {
    m_missed = 0;
    if (m_state == Availability::Online) return false;
    m_state = Availability::Online;
    return true;
}

bool DeviceAvailability::Missed(uint32_t offlinePolls) {
    if (m_missed < UINT32_MAX) ++m_missed;
    if (m_state == Availability::Offline || m_missed < offlinePolls) return false;
    m_state = Availability::Offline;
    return true;
}

void DeviceStatistics::Answered(uint8_t device) {
    if (m_availability[device].Answered()) m_changes.push_back({device, Availability::Online, 0});
}

void DeviceStatistics::Missed(uint8_t device) {
    DeviceAvailability& a = m_availability[device];
    if (a.Missed(m_offlinePolls))
        m_changes.push_back({device, Availability::Offline, a.MissedInRow()});
}

void DeviceStatistics::SetOfflinePolls(uint32_t polls) {
    m_offlinePolls = std::clamp<uint32_t>(polls, 1, kOfflinePollsMax);
}

std::vector<AvailabilityChange> DeviceStatistics::TakeAvailabilityChanges() {
    std::vector<AvailabilityChange> changes;
    changes.swap(m_changes);
    return changes;
}

DeviceStatistics::Device* DeviceStatistics::At(uint8_t device) {
    if (!IsDeviceAddress(device)) return nullptr;
    std::unique_ptr<Device>& slot = m_devices[device];
    if (slot == nullptr) {
        slot = std::make_unique<Device>();
        slot->row.device = device;
    }
    return slot.get();
}

void DeviceStatistics::Add(const DecodedFrame& frame) {
    if (!frame.checkOk) {
        // A garbled frame's address may be any byte: it names no device.
        AddLineCheckError();
        return;
    }
    if (frame.side == FrameSide::Master) {
        if (frame.device == 0) {
            ++m_line.broadcasts;
        } else if (Device* d = At(frame.device)) {
            ++d->row.polls;
        } else {
            ++m_line.otherAddresses;
        }
        return;
    }
    if (!frame.hasPoll) return;
    Device* found = At(frame.device);
    if (found == nullptr) return;
    Device& d = *found;
    switch (frame.outcome) {
        case TransactionOutcome::Answered:
            ++d.row.answered;
            if (frame.hasResponseTime) d.times.Add(frame.responseTimeMs);
            Answered(frame.device);
            break;
        case TransactionOutcome::Exception:
            ++d.row.exceptions;
            CountException(d.row.exceptionsByCode, frame.exceptionCode);
            if (frame.hasResponseTime) d.times.Add(frame.responseTimeMs);
            Answered(frame.device);
            break;
        case TransactionOutcome::NoAnswer:
            // Too late: the master gave up on it, as the no-answer count says.
            ++d.row.noAnswer;
            Missed(frame.device);
            break;
        default: break;
    }
}

void DeviceStatistics::AddNoAnswer(uint8_t device) {
    if (Device* d = At(device)) {
        ++d->row.noAnswer;
        Missed(device);
    }
}

void DeviceStatistics::WithdrawNoAnswer(uint8_t device) {
    Device* d = At(device);
    if (d == nullptr) return;
    if (d->row.noAnswer != 0) --d->row.noAnswer;
    m_availability[device].Unmiss();
}

void DeviceStatistics::AddCheckError(uint8_t device) {
    if (Device* d = At(device))
        ++d->row.checkErrors;
    else
        AddLineCheckError();
}

void DeviceStatistics::Reset() {
    for (std::unique_ptr<Device>& d : m_devices) d.reset();
    m_line = LineCounts{};
}

std::vector<DeviceRow> DeviceStatistics::Rows() const {
    std::vector<DeviceRow> rows;
    for (const std::unique_ptr<Device>& d : m_devices) {
        if (d == nullptr) continue;
        DeviceRow row = d->row;
        row.state = m_availability[row.device].State();
        row.timedResponses = d->times.Count();
        if (row.timedResponses != 0) {
            row.minMs = d->times.Min();
            row.medianMs = d->times.Percentile(0.5);
            row.p95Ms = d->times.Percentile(0.95);
            row.p99Ms = d->times.Percentile(0.99);
            row.maxMs = d->times.Max();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

ResponseHistogram DeviceStatistics::Histogram(uint8_t device) const {
    const std::unique_ptr<Device>& d = m_devices[device];
    return d == nullptr ? ResponseHistogram{} : d->times.Histogram();
}

const ResponseTimes* DeviceStatistics::Times(uint8_t device) const {
    const std::unique_ptr<Device>& d = m_devices[device];
    return d == nullptr ? nullptr : &d->times;
}

std::string LineCountsText(const LineCounts& line) {
    std::string out;
    const auto add = [&out](const char* what, uint64_t count) {
        if (count != 0) out += what + std::to_string(count) + '\n';
    };
    add("Broadcast polls (device 0, no answer expected): ", line.broadcasts);
    add("Polls to addresses 248 to 255: ", line.otherAddresses);
    add("Failed checks outside a transaction (no device for sure): ", line.checkErrors);
    return out;
}

std::string DeviceTableText(const DeviceStatistics& statistics) {
    const std::vector<DeviceRow> rows = statistics.Rows();
    if (rows.empty()) return "Devices: none seen\n" + LineCountsText(statistics.Line());
    std::string out =
        "Device State      Polls Answered Exceptions  NoAnswer CheckErr   Min ms   Median      p95 "
        "     "
        "p99   Max ms  Exception codes\n";
    char line[192];
    for (const DeviceRow& row : rows) {
        std::snprintf(line, sizeof line, "%6u %-7s %8llu %8llu %10llu %9llu %8llu ",
                      static_cast<unsigned>(row.device), AvailabilityName(row.state),
                      static_cast<unsigned long long>(row.polls),
                      static_cast<unsigned long long>(row.answered),
                      static_cast<unsigned long long>(row.exceptions),
                      static_cast<unsigned long long>(row.noAnswer),
                      static_cast<unsigned long long>(row.checkErrors));
        out += line;
        // No timed answer: dashes, not times of 0 ms.
        if (row.timedResponses == 0)
            std::snprintf(line, sizeof line, "%8s %8s %8s %8s %8s ", "-", "-", "-", "-", "-");
        else
            std::snprintf(line, sizeof line, "%8.0f %8.1f %8.1f %8.1f %8.0f ", row.minMs,
                          row.medianMs, row.p95Ms, row.p99Ms, row.maxMs);
        out += line;
        if (row.exceptionsByCode.empty()) out += " -";
        for (const ExceptionCount& e : row.exceptionsByCode) {
            std::snprintf(line, sizeof line, " %u:%llu", static_cast<unsigned>(e.code),
                          static_cast<unsigned long long>(e.count));
            out += line;
        }
        out += '\n';
    }
    return out + LineCountsText(statistics.Line());
}
