#include "metrics_snapshot.h"

#include <utility>

namespace metrics {

void FillCounts(Snapshot& snapshot, const MessageStatistics& stats,
                const DeviceStatistics& devices) {
    for (size_t side = 0; side < 2; ++side) {
        snapshot.frames[side] = stats.m_frameCount[side];
        snapshot.checkErrors[side] = stats.m_crcErrorCount[side];
    }
    snapshot.devices.clear();
    for (const DeviceRow& row : devices.Rows()) {
        DeviceMetrics d;
        d.device = row.device;
        d.polls = row.polls;
        d.answers = row.answered;
        d.noAnswer = row.noAnswer;
        d.exceptionsByCode = row.exceptionsByCode;
        if (row.state != Availability::Unknown) d.up = row.state == Availability::Online;
        d.timed = row.timedResponses;
        if (const ResponseTimes* t = devices.Times(row.device)) {
            t->CountAtMost(kResponseBoundsMs, d.atMost);
            d.sumSeconds = static_cast<double>(t->SumMs()) / 1000.0;
        }
        snapshot.devices.push_back(std::move(d));
    }
}

}  // namespace metrics
