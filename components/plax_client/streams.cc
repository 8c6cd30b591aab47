#include "plax_client/streams.h"

#include <memory>
#include <utility>

#include "dwirl/future/unbounded.h"
#include "plax_client/cq_spawn.h"
#include "plax_client/metrics.h"
#include "plax_client/slog.h"
#include "plax_proto/message_ops.h"

namespace plax_client::util {

namespace df = dwirl::future;
using detail::KeyValue;
using detail::Level;
using detail::slog;
using plax_proto::grpc::StreamSender;

namespace {

// The producer end that replaces a fresh call in a sender slot.
template <typename Req>
class StreamQueue final : public QueueProducer {
 public:
  explicit StreamQueue(df::UnboundedSender<Req> tx) : tx(std::move(tx)) {}
  df::UnboundedSender<Req> tx;
};

// The next queued message, or none once the queue has ended.
template <typename Req>
struct NextMessage {
  df::UnboundedReceiver<Req>* rx;
  df::Poll<std::optional<Req>> poll(df::Context& cx) {
    std::optional<Req> out;
    switch (rx->poll_recv(cx, out)) {
      case df::UnboundedReceiver<Req>::Recv::kValue:
        return df::Poll<std::optional<Req>>::ready(std::move(out));
      case df::UnboundedReceiver<Req>::Recv::kEnded:
        return df::Poll<std::optional<Req>>::ready(std::nullopt);
      case df::UnboundedReceiver<Req>::Recv::kEmpty:
        break;
    }
    return df::Pending;
  }
};

// A write, raced against the client's stop: none when the client stopped
// first. A stopped client cancels a write the service never takes, which
// would otherwise keep the call, and so the client's release, waiting.
struct WriteOrStop {
  df::Task<vorn::base::Result<void, plax_proto::grpc::GrpcError>>* write;
  df::WatchChanged* stop;
  df::Poll<std::optional<vorn::base::Result<void, plax_proto::grpc::GrpcError>>> poll(df::Context& cx) {
    auto w = write->poll(cx);
    if (w.is_ready()) return df::Poll<std::optional<vorn::base::Result<void, plax_proto::grpc::GrpcError>>>::ready(w.take());
    if (stop->poll(cx).is_ready()) return df::Poll<std::optional<vorn::base::Result<void, plax_proto::grpc::GrpcError>>>::ready(std::nullopt);
    return df::Pending;
  }
};

// The rest of a write already started.
struct PollWrite {
  df::Task<vorn::base::Result<void, plax_proto::grpc::GrpcError>>* write;
  df::Poll<vorn::base::Result<void, plax_proto::grpc::GrpcError>> poll(df::Context& cx) { return write->poll(cx); }
};

// What tells the three streams apart.
struct StreamTexts {
  const char* refreshed;  // null: no refresh record
  const char* cancelled;
  const char* failed;
  prom::IntGauge* gauge;  // null: no pending counter
};

const StreamTexts& heartbeat_texts() {
  static const StreamTexts t{"heartbeat sender is refreshed", "cancel region heartbeat sender",
                             "failed to send heartbeat", &PLAX_PENDING_HEARTBEAT_GAUGE()};
  return t;
}
const StreamTexts& buckets_texts() {
  static const StreamTexts t{"region buckets sender is refreshed", "cancel region buckets sender",
                             "failed to send region buckets", &PLAX_PENDING_BUCKETS_GAUGE()};
  return t;
}
const StreamTexts& token_texts() {
  static const StreamTexts t{nullptr, "cancel report_ru_metrics sender", "failed to report_ru_metrics buckets",
                             nullptr};
  return t;
}

// Moves queued messages into the call, one write in flight at a time. Ends
// when the queue ends (everything written, then the call is cancelled) or a
// write fails; the queue's consumer goes with it, so later sends fail.
template <typename Req>
df::Task<void> sending_task(StreamSender<Req> sender, df::UnboundedReceiver<Req> rx, PendingCounter pending,
                            const StreamTexts* texts, df::WatchChanged stop) {
  bool stopped = false;
  PendingGaugeRule rule;
  std::optional<Error> failed;
  for (;;) {
    auto next = co_await NextMessage<Req>{&rx};
    if (!next) break;
    if (pending) {
      const uint64_t last = pending->fetch_sub(1, std::memory_order_acq_rel);
      if (auto set = rule.take(last)) texts->gauge->set(*set);
    }
    auto send = sender.send(std::move(*next));
    std::optional<vorn::base::Result<void, plax_proto::grpc::GrpcError>> written;
    if (!stopped) {
      written = co_await WriteOrStop{&send, &stop};
    }
    if (!written) {
      stopped = true;
      sender.cancel();
      written = co_await PollWrite{&send};
    }
    if (!written->ok()) {
      failed.emplace(Error(std::move(*written).error()));
      break;
    }
  }
  if (!failed) {
    // Every write above was awaited, so everything queued has gone out.
    sender.cancel();
    slog(Level::kInfo, detail::no_fields, "{}", texts->cancelled);
    co_return;
  }
  slog(Level::kError,
       [&] {
         return std::vector<KeyValue>{{"err_code", std::string(failed->error_code().code)}, {"err", failed->debug()}};
       },
       "{}", texts->failed);
}

df::Task<void> buckets_answer_task(plax_proto::grpc::ClientStreamReceiver<plaxpb::ReportBucketsResponse> receiver) {
  auto answer = receiver.response();
  auto got = co_await std::move(answer);
  if (got.ok()) {
    slog(Level::kWarning, detail::no_fields, "region buckets stream exited: Ok({})", plaxpb::debug_text(got.value()));
  } else {
    slog(Level::kWarning, detail::no_fields, "region buckets stream exited: Err({})", got.error().to_string());
  }
}

df::Task<void> token_answers_task(
    plax_proto::grpc::StreamReceiver<resource_manager::TokenBucketsResponse> receiver) {
  // Answers and errors alike are read and dropped.
  for (;;) {
    auto next = receiver.next();
    auto got = co_await std::move(next);
    if (!got.ok() || !got.value()) break;
  }
  slog(Level::kDebug, detail::no_fields, "report_ru_metrics stream exited");
}

void spawn(Inner& in, df::Task<void> task, const char* what) {
  auto spawned = spawn_on_queue(*in.grpc_env->pick_cq(), std::move(task));
  if (!spawned.ok()) {
    // Only at shutdown: the queue goes with the task unpolled, and the next
    // send finds no consumer.
    slog(Level::kWarning, detail::no_fields, "cannot start the {} task: {}", what, spawned.error().to_string());
  }
}

// One attempt under the write lock. `Slots` picks the stream's sender slot,
// receiver slot and pending counter out of the state.
template <typename Req, typename TakeReceiver>
PlaxResult<void> queue_message(Client& client, SenderSlot<Req> Inner::*slot, PendingCounter Inner::*counter,
                               const StreamTexts& texts, TakeReceiver take_receiver, Req message) {
  return client.write([&](Inner& in) -> PlaxResult<void> {
    SenderSlot<Req>& sender_slot = in.*slot;
    if (auto* fresh = std::get_if<StreamSender<Req>>(&sender_slot)) {
      if (texts.refreshed) slog(Level::kDebug, detail::no_fields, "{}", texts.refreshed);
      StreamSender<Req> sender = std::move(*fresh);
      auto [tx, rx] = df::unbounded_channel<Req>();
      PendingCounter pending;
      if (counter) {
        pending = std::make_shared<std::atomic<uint64_t>>(0);
        in.*counter = pending;
      }
      sender_slot = std::unique_ptr<QueueProducer>(new StreamQueue<Req>(std::move(tx)));
      take_receiver(in);
      spawn(in, sending_task<Req>(std::move(sender), std::move(rx), std::move(pending), &texts, client.stop_signal()),
            "stream sending");
    }
    if (counter) {
      const uint64_t now = (in.*counter)->fetch_add(1, std::memory_order_acq_rel) + 1;
      texts.gauge->set(static_cast<int64_t>(now));
    }
    auto* producer = std::get_if<std::unique_ptr<QueueProducer>>(&sender_slot);
    if (!producer || !*producer) return Error(SendError{SendErrorKind::kDisconnected});
    auto* queue = static_cast<StreamQueue<Req>*>(producer->get());
    if (queue->tx.send(std::move(message))) return Error(SendError{SendErrorKind::kDisconnected});
    return {};
  });
}

}  // namespace

PlaxResult<void> queue_region_heartbeat(Client& client, plaxpb::RegionHeartbeatRequest request) {
  return queue_message<plaxpb::RegionHeartbeatRequest>(
      client, &Inner::heartbeat_sender, &Inner::pending_heartbeats, heartbeat_texts(), [](Inner&) {},
      std::move(request));
}

PlaxResult<void> queue_region_buckets(Client& client, plaxpb::ReportBucketsRequest request) {
  return queue_message<plaxpb::ReportBucketsRequest>(
      client, &Inner::buckets_sender, &Inner::pending_buckets, buckets_texts(),
      [](Inner& in) {
        if (!in.buckets_receiver) return;
        auto receiver = std::move(*in.buckets_receiver);
        in.buckets_receiver.reset();
        spawn(in, buckets_answer_task(std::move(receiver)), "bucket answer");
      },
      std::move(request));
}

PlaxResult<void> queue_ru_metrics(Client& client, resource_manager::TokenBucketsRequest request) {
  return queue_message<resource_manager::TokenBucketsRequest>(
      client, &Inner::token_buckets_sender, nullptr, token_texts(),
      [](Inner& in) {
        if (!in.token_buckets_receiver) return;
        auto receiver = std::move(*in.token_buckets_receiver);
        in.token_buckets_receiver.reset();
        spawn(in, token_answers_task(std::move(receiver)), "token bucket answer");
      },
      std::move(request));
}

}  // namespace plax_client::util
