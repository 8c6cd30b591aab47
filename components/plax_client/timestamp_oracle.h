// The timestamp oracle: batched PLAX timestamps for concurrent callers over
// one Tso stream to the member this connection reaches.
//
// Callers queue requests in a channel of 64; the "tso-worker" thread takes
// up to 64 at a time without waiting for more, sends one TsoRequest per
// batch and splits each answer over its batch, so every batch owns one
// gapless range ending at the answer's timestamp. The oracle never retries
// or reconnects; when its stream is finished the worker ends and `closed`
// completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/result.h"
#include "dwirl/future/mpsc.h"
#include "dwirl/future/oneshot.h"
#include "dwirl/future/task.h"
#include "dwirl/future/watch.h"
#include "plax_client/error.h"
#include "plax_proto/grpc/plax_client.h"

namespace plax_client {

inline constexpr size_t kTsoRequestChannelCapacity = 64;
inline constexpr size_t kMaxTsoBatch = 64;
inline constexpr size_t kMaxPendingTsoGroups = 65536;

// One caller's request; dropping `reply` unanswered tells it none will come.
struct TimestampRequest {
  dwirl::future::OneshotSender<TimeStamp> reply;
  uint32_t count = 0;
};

// One batch sent and waiting for its answer.
struct RequestGroup {
  plaxpb::TsoRequest request;
  std::vector<TimestampRequest> requests;  // in the order they were taken
};

using PendingGroups = std::deque<RequestGroup>;

// Answers the oldest pending group with `response`. Fails (Other) when the
// response has no timestamp (queue unchanged), when no group is pending, or
// when the counts differ (that group is dropped with its replies).
vorn::base::Result<void, Error> allocate_timestamps(const plaxpb::TsoResponse& response,
                                                    PendingGroups& pending);

class TimestampOracle {
 public:
  // Opens the Tso stream with `options` and starts the detached worker; no
  // message is sent yet. Fails with Grpc when the stream cannot be opened
  // (no thread then), with Other when the thread cannot be started.
  // Precondition: the environment behind `client` outlives the worker.
  static vorn::base::Result<TimestampOracle, Error> create(uint64_t cluster_id,
                                                           const plaxpb_grpc::PlaxClient& client,
                                                           const plax_proto::grpc::CallOptions& options);

  TimestampOracle(TimestampOracle&&) noexcept = default;
  TimestampOracle& operator=(TimestampOracle&&) noexcept = default;
  TimestampOracle(const TimestampOracle&) = delete;
  TimestampOracle& operator=(const TimestampOracle&) = delete;

  // The highest of `count` consecutive fresh timestamps. Lazy: nothing is
  // queued before the first poll. Waits while the channel is full. Fails with
  // "TimestampRequest channel is closed" once the worker has ended and with
  // "Timestamp channel is dropped" when the worker dropped the request.
  // Dropping the task abandons the wait; its timestamps are then discarded.
  dwirl::future::Task<vorn::base::Result<TimeStamp, Error>> get_timestamp(uint32_t count) const;

  // Ready once the worker has ended (at once when it already has).
  dwirl::future::WatchChanged closed() const { return close_watch_.changed_from_now(); }

 private:
  TimestampOracle(dwirl::future::MpscSender<TimestampRequest> sender,
                  dwirl::future::WatchReceiver close_watch)
      : request_sender_(std::move(sender)), close_watch_(std::move(close_watch)) {}

  dwirl::future::MpscSender<TimestampRequest> request_sender_;
  dwirl::future::WatchReceiver close_watch_;
};

}  // namespace plax_client
