// The three stream operations' inner parts: the attempt that queues one
// message for a stream (under the connection state's write lock), the
// sending task that moves queued messages into the stream call, and the rule
// by which that task sets the pending gauges.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "plax_client/client.h"
#include "plax_client/shared_client.h"

namespace plax_client::util {

// When the sending task sets a pending gauge: `take(last)`, given the count
// before the task took one message, gives the value to set, or none. It
// sets the gauge when the backlog shrank by more than 10 since it last set
// it, or has emptied.
class PendingGaugeRule {
 public:
  std::optional<int64_t> take(uint64_t last) {
    if (last + 10 < last_report_ || last == 1) {
      last_report_ = last;
      return static_cast<int64_t>(last - 1);
    }
    if (last > last_report_) last_report_ = last - 1;
    return std::nullopt;
  }

 private:
  uint64_t last_report_ = std::numeric_limits<uint64_t>::max();
};

// One attempt of each stream operation: queues (a copy of) the message on
// its stream, making the queue and its tasks at the first use of a freshly
// opened call. StreamDisconnect once that stream's sending task has ended.
PlaxResult<void> queue_region_heartbeat(Client& client, plaxpb::RegionHeartbeatRequest request);
PlaxResult<void> queue_region_buckets(Client& client, plaxpb::ReportBucketsRequest request);
PlaxResult<void> queue_ru_metrics(Client& client, resource_manager::TokenBucketsRequest request);

}  // namespace plax_client::util
