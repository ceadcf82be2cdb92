// Process figures read from /proc/self at each scrape: resident and virtual
// memory, open and allowed file descriptors, threads, CPU time, start time.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace qos::metrics {

class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace qos::metrics
