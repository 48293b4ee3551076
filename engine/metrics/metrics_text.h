// The metric families of a snapshot, in Prometheus's text format 0.0.4.
#pragma once

#include <string>
#include <vector>

#include "metrics_snapshot.h"
#include "prometheus/metric_family.h"

namespace metrics {

// Every sample labelled line; per-device samples also device and, when the
// profile gives one, name. A family without samples is left out.
std::vector<prometheus::MetricFamily> Families(const Snapshot& snapshot);
// The families as the body of a scrape.
std::string Text(const Snapshot& snapshot);

}  // namespace metrics
