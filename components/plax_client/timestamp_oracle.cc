#include "plax_client/timestamp_oracle.h"

#include <memory>
#include <optional>
#include <string>

#include "dwirl/future/block_on.h"
#include "dwirl/future/combinators.h"
#include "dwirl/future/join.h"
#include "log_wrappers/global_logger.h"
#include "plax_client/metrics.h"
#include "quaro_util/sys/thread.h"

namespace plax_client {

namespace df = dwirl::future;
using plax_proto::grpc::StreamReceiver;
using plax_proto::grpc::StreamSender;

vorn::base::Result<void, Error> allocate_timestamps(const plaxpb::TsoResponse& response,
                                                    PendingGroups& pending) {
  if (!response.has_timestamp()) return PLAX_OTHER_ERROR("No timestamp in TsoResponse");
  if (pending.empty()) return PLAX_OTHER_ERROR("PLAX gives more TsoResponse than expected");
  RequestGroup group = std::move(pending.front());
  pending.pop_front();
  if (group.request.count() != response.count()) {
    return PLAX_OTHER_ERROR("PLAX gives unexpected number of timestamps");
  }
  // Offsets run backwards, so the last request gets the answer itself and
  // each earlier one the answer less the counts behind it. Wrapping on
  // purpose: the service's values are used as they come.
  const uint64_t top = (static_cast<uint64_t>(response.timestamp().physical()) << 18) +
                       static_cast<uint64_t>(response.timestamp().logical());
  uint32_t offset = response.count();
  for (auto& r : group.requests) {
    offset -= r.count;
    // A caller that went away is skipped.
    (void)std::move(r.reply).send(top - static_cast<uint64_t>(offset));
  }
  return {};
}

namespace {

// Everything the "tso-worker" thread owns. Both loops run interleaved on
// that thread, so nothing here needs a lock.
struct Worker {
  uint64_t cluster_id = 0;
  std::optional<StreamSender<plaxpb::TsoRequest>> sender;
  std::optional<StreamReceiver<plaxpb::TsoResponse>> receiver;
  df::MpscReceiver<TimestampRequest> requests;
  std::optional<df::WatchSender> close_sender;
  PendingGroups pending;
  // The sending loop's wake-up while it waits for room in `pending` (or
  // for a request).
  df::Waker stream_waker;
  bool receiver_ended = false;

  Worker(df::MpscReceiver<TimestampRequest> rx) : requests(std::move(rx)) {}

  void set_gauge() { PLAX_PENDING_TSO_REQUEST_GAUGE().set(static_cast<int64_t>(pending.size())); }

  // One step of the request stream: the next batch, the end (nullopt), or
  // pending.
  df::Poll<std::optional<plaxpb::TsoRequest>> step(df::Context& cx) {
    using P = df::Poll<std::optional<plaxpb::TsoRequest>>;
    if (pending.size() >= kMaxPendingTsoGroups) {
      // With no receiving loop left nobody frees a place: end instead of
      // parking for ever, so the worker ends and `closed` fires.
      if (receiver_ended) {
        requests.close();
        return P::ready(std::nullopt);
      }
      stream_waker = cx.waker();
      return df::Pending;
    }
    std::vector<TimestampRequest> taken;
    std::optional<TimestampRequest> item;
    df::TryRecv r = df::TryRecv::kEmpty;
    for (;;) {
      while (taken.size() < kMaxTsoBatch) {
        item.reset();
        r = requests.try_recv(item);
        if (r != df::TryRecv::kValue) break;
        taken.push_back(std::move(*item));
      }
      if (!taken.empty()) break;
      if (r == df::TryRecv::kClosed) return P::ready(std::nullopt);
      stream_waker = cx.waker();
      item.reset();
      r = requests.poll_recv(cx, item);  // keeps the channel's own wake-up
      if (r == df::TryRecv::kClosed) return P::ready(std::nullopt);
      if (r == df::TryRecv::kEmpty) return df::Pending;
      taken.push_back(std::move(*item));
    }
    plaxpb::TsoRequest message;
    message.mutable_header()->set_cluster_id(cluster_id);
    uint32_t count = 0;
    for (const auto& t : taken) count += t.count;  // wraps, as the service's u32 does
    message.set_count(count);
    pending.push_back(RequestGroup{message, std::move(taken)});
    set_gauge();
    return P::ready(std::move(message));
  }
};

df::Task<std::string> send_loop(Worker& w) {
  for (;;) {
    auto step = df::poll_fn([&w](df::Context& cx) { return w.step(cx); });
    std::optional<plaxpb::TsoRequest> message = co_await step;
    if (!message) break;
    // Messages go with the default write flags, so each write reaches the
    // wire by itself: there is nothing left to flush in between.
    auto write = w.sender->send(std::move(*message));
    auto written = co_await std::move(write);
    if (!written.ok()) {
      w.sender.reset();  // cancels the call: the receiving loop ends too
      co_return Error(std::move(written).error()).debug();
    }
  }
  auto close = w.sender->close();
  auto closed = co_await std::move(close);
  std::string cause = closed.ok() ? std::string() : Error(std::move(closed).error()).debug();
  w.sender.reset();
  co_return cause;
}

df::Task<std::string> receive_loop(Worker& w) {
  std::string cause;
  for (;;) {
    auto next = w.receiver->next();
    auto item = co_await std::move(next);
    if (!item.ok()) {
      // The loop still ends as a success, but the cause is kept for the log
      // line so that a real failure shows.
      cause = Error(std::move(item).error()).debug();
      break;
    }
    if (!item.value()) break;
    // A place is about to be freed: let a sending loop parked at the limit go.
    if (w.pending.size() >= kMaxPendingTsoGroups) std::move(w.stream_waker).wake();
    auto allocated = allocate_timestamps(*item.value(), w.pending);
    if (!allocated.ok()) {
      cause = allocated.error().debug();
      break;
    }
    w.set_gauge();
  }
  w.receiver.reset();  // cancels the call unless it has finished
  w.receiver_ended = true;
  std::move(w.stream_waker).wake();
  co_return cause;
}

void run_tso(std::shared_ptr<Worker> w) {
  auto [sender_cause, receiver_cause] = df::block_on(df::join(send_loop(*w), receive_loop(*w)));
  w->pending.clear();  // their callers see "Timestamp channel is dropped"
  if (w->close_sender->receiver_count() > 0) w->close_sender->send();
  log_wrappers::borrow_global_logger()->log(
      log_wrappers::Level::kInfo,
      {{"sender_cause", sender_cause}, {"receiver_cause", receiver_cause}},
      "TSO worker terminated");
  w->close_sender.reset();
  w->requests.close();
}

df::Task<vorn::base::Result<TimeStamp, Error>> wait_timestamp(
    df::MpscSender<TimestampRequest> sender, uint32_t count) {
  auto channel = df::oneshot<TimeStamp>();
  bool queued = false;
  {
    // The sender goes with the send, so a caller waiting for its answer
    // does not keep the request channel open.
    df::MpscSend<TimestampRequest> send(std::move(sender),
                                        TimestampRequest{std::move(channel.first), count});
    queued = co_await send;
  }
  if (!queued) co_return PLAX_OTHER_ERROR("TimestampRequest channel is closed");
  std::optional<TimeStamp> answer = co_await channel.second;
  if (!answer) co_return PLAX_OTHER_ERROR("Timestamp channel is dropped");
  co_return *answer;
}

}  // namespace

vorn::base::Result<TimestampOracle, Error> TimestampOracle::create(
    uint64_t cluster_id, const plaxpb_grpc::PlaxClient& client,
    const plax_proto::grpc::CallOptions& options) {
  auto [request_sender, request_receiver] =
      df::bounded_channel<TimestampRequest>(kTsoRequestChannelCapacity);
  auto stream = client.tso_opt(options);
  if (!stream.ok()) return Error(std::move(stream).error());
  auto [close_sender, close_receiver] = df::watch_channel();

  auto w = std::make_shared<Worker>(std::move(request_receiver));
  w->cluster_id = cluster_id;
  w->sender.emplace(std::move(stream.value().sender));
  w->receiver.emplace(std::move(stream.value().receiver));
  w->close_sender.emplace(std::move(close_sender));

  auto spawned = quaro_util::sys::thread::StdThreadBuildWrapper::spawn_wrapper(
      thread_runtime::ThreadBuilder{}.with_name("tso-worker"), [w]() mutable {
        run_tso(std::move(w));
      });
  if (!spawned.ok()) return PLAX_OTHER_ERROR("unable to create tso worker thread");
  spawned.value().detach();
  return TimestampOracle(std::move(request_sender), std::move(close_receiver));
}

df::Task<vorn::base::Result<TimeStamp, Error>> TimestampOracle::get_timestamp(
    uint32_t count) const {
  return wait_timestamp(request_sender_, count);
}

}  // namespace plax_client
