#include "vorn_service_discovery/etcd/etcd_client.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "vorn_grpc/client/channel_readiness.h"
#include "vorn_grpc/client/endpoint.h"
#include "vorn_grpc/client/status_text.h"
#include "vorn_grpc/client/unary_call.h"
#include "vorn_service_discovery/etcd/etcd_watch.grpc.pb.h"

namespace asio = boost::asio;

namespace vorn::service_discovery::etcd {

using etcdserverpb::WatchRequest;
using etcdserverpb::WatchResponse;
using ReadOutcome = base::Result<std::optional<WatchResponse>>;
using ReadHandler = asio::any_completion_handler<void(boost::system::error_code, ReadOutcome)>;

namespace {
std::atomic<size_t> g_open_watch_calls{0};

vorn::grpc::GrpcStatus status_of(const ::grpc::Status& s) {
  return {static_cast<vorn::grpc::GrpcCode>(s.error_code()), s.error_message(), {}};
}
}  // namespace

// The bidirectional stream as a gRPC callback reactor. It keeps itself alive
// (`self_`) until gRPC reports the call's end (OnDone), after which no
// operation may be started on it; `done_` guards that. gRPC may run a
// reaction inline inside a Start* call, so the lock is recursive and the
// state is settled before each Start*.
//
// Reads and writes are started from outside gRPC's reactions (by the stream
// and its senders). Without a hold, gRPC finishes the call as soon as no
// operation is in flight and its status is in, and frees its state before
// OnDone runs: a read started in that window runs on freed state. So the
// call carries one hold until its stream goes (cancelling the call) or its
// reads end (the answer side is over, and the status that ended it comes
// with OnDone, which the hold would hold back); the request side closes
// then too, so a sender left behind can start nothing more.
class WatchCall final : public ::grpc::ClientBidiReactor<WatchRequest, WatchResponse>,
                        public std::enable_shared_from_this<WatchCall> {
 public:
  WatchCall(const std::shared_ptr<::grpc::Channel>& channel, asio::any_io_executor home)
      : stub_(etcdserverpb::Watch::NewStub(channel)), home_(std::move(home)) {}

  static std::shared_ptr<WatchCall> open(const std::shared_ptr<::grpc::Channel>& channel,
                                         const WatchRequest& first, asio::any_io_executor home) {
    auto call = std::make_shared<WatchCall>(channel, std::move(home));
    ++g_open_watch_calls;
    std::lock_guard lock(call->mu_);
    call->self_ = call;
    call->stub_->async()->Watch(&call->context_, call.get());
    call->AddHold();
    call->queue_.push_back(first);
    call->writing_ = true;
    call->StartWrite(&call->queue_.front());
    call->StartCall();
    return call;
  }

  void start_read(ReadHandler handler, asio::any_io_executor executor) {
    std::lock_guard lock(mu_);
    read_handler_.emplace(std::move(handler));
    read_executor_ = std::move(executor);
    auto slot = asio::get_associated_cancellation_slot(*read_handler_);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto call = weak.lock()) {
          call->aborted_.store(true);
          call->context_.TryCancel();
        }
      });
    }
    if (done_ || read_failed_) {
      if (done_) finish_read_locked(end_outcome_locked());
      return;
    }
    StartRead(&response_);
  }

  base::Status send(const WatchRequest& request) {
    std::lock_guard lock(mu_);
    if (done_ || writes_closed_) {
      return base::Error(base::ErrorKind::kRemote, "the watch request stream is closed");
    }
    queue_.push_back(request);
    if (!writing_) {
      writing_ = true;
      StartWrite(&queue_.front());
    }
    return {};
  }

  void close_requests() {
    std::lock_guard lock(mu_);
    if (done_ || writes_closed_) return;
    writes_closed_ = true;
    if (!writing_) StartWritesDone();
  }

  void cancel() { context_.TryCancel(); }

  // The stream is gone: no read or write is started from outside any more,
  // and the call may finish.
  void release_stream() {
    std::lock_guard lock(mu_);
    release_hold_locked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    queue_.pop_front();
    if (!ok) {
      // The stream is broken; its status comes with OnDone.
      queue_.clear();
      writing_ = false;
      writes_closed_ = true;
      return;
    }
    if (!queue_.empty()) {
      StartWrite(&queue_.front());
      return;
    }
    writing_ = false;
    if (writes_closed_) StartWritesDone();
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (!ok) {
      // No more messages; OnDone follows with the status that ended them.
      read_failed_ = true;
      release_hold_locked();
      return;
    }
    finish_read_locked(std::optional<WatchResponse>(std::move(response_)));
    response_.Clear();
  }

  void OnDone(const ::grpc::Status& status) override {
    std::shared_ptr<WatchCall> last;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      status_ = status;
      if (read_handler_) finish_read_locked(end_outcome_locked());
      last = std::move(self_);
    }
    // The call holds the channel (through its stub), and the channel must
    // not go on one of gRPC's own callback threads: its end shuts down the
    // queue that thread serves. So the last reference is let go at home.
    // The copy that posts is untracked: the call's own tracked executor
    // keeps the runtime alive until the call ends there, and a tracked copy
    // ending on this thread could touch a runtime that is already gone.
    auto home = asio::prefer(home_, asio::execution::outstanding_work.untracked);
    asio::post(home, [last = std::move(last)] {});
    --g_open_watch_calls;
  }

 private:
  void release_hold_locked() {
    if (hold_released_) return;
    hold_released_ = true;
    writes_closed_ = true;
    RemoveHold();
  }

  ReadOutcome end_outcome_locked() const {
    if (status_.ok()) return std::optional<WatchResponse>();
    return vorn::grpc::grpc_status_error(status_of(status_));
  }

  void finish_read_locked(ReadOutcome outcome) {
    if (!read_handler_) return;
    ReadHandler handler = std::move(*read_handler_);
    read_handler_.reset();
    // Untracked, as in OnDone: the call's member keeps the count.
    auto executor = asio::prefer(read_executor_, asio::execution::outstanding_work.untracked);
    asio::post(executor, [this_call = shared_from_this(), handler = std::move(handler),
                          outcome = std::move(outcome)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      boost::system::error_code ec;
      if (this_call->aborted_.load()) ec = asio::error::operation_aborted;
      std::move(handler)(ec, std::move(outcome));
    });
  }

  std::unique_ptr<etcdserverpb::Watch::Stub> stub_;
  const asio::any_io_executor home_;  // where the call is let go, tracked
  ::grpc::ClientContext context_;
  std::recursive_mutex mu_;
  std::shared_ptr<WatchCall> self_;
  std::deque<WatchRequest> queue_;  // the front is being written while writing_
  bool writing_ = false;
  bool writes_closed_ = false;
  WatchResponse response_;
  std::optional<ReadHandler> read_handler_;
  asio::any_io_executor read_executor_;
  bool read_failed_ = false;
  bool done_ = false;
  bool hold_released_ = false;  // the hold taken at open is let go
  ::grpc::Status status_;
  std::atomic<bool> aborted_{false};
};

WatchSender::WatchSender(std::shared_ptr<WatchCall> call) : call_(std::move(call)) {}

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    if (call_) call_->close_requests();
    call_ = std::move(other.call_);
  }
  return *this;
}

WatchSender::~WatchSender() {
  if (call_) call_->close_requests();
}

base::Status WatchSender::send(const WatchRequest& request) const { return call_->send(request); }

WatchStream& WatchStream::operator=(WatchStream&& other) noexcept {
  if (this != &other) {
    if (call_) {
      call_->cancel();
      call_->release_stream();
    }
    call_ = std::move(other.call_);
  }
  return *this;
}

WatchStream::~WatchStream() {
  if (call_) {
    call_->cancel();
    call_->release_stream();
  }
}

WatchSender WatchStream::sender() const { return WatchSender(call_); }

asio::awaitable<ReadOutcome> WatchStream::read() {
  const asio::any_io_executor executor = asio::prefer(
      co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  // Only plain pointers in the initiation: g++ 12 destroys some temporaries
  // of a co_await expression twice, which would drop a reference each read.
  // The stream keeps the call alive across its read.
  WatchCall* call = call_.get();
  const asio::any_io_executor* ex = &executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(boost::system::error_code, ReadOutcome)>(
      [call, ex](ReadHandler handler) { call->start_read(std::move(handler), *ex); },
      asio::use_awaitable);
}

void WatchStream::cancel() { call_->cancel(); }

void cancel_watch(const std::weak_ptr<WatchCall>& call) {
  if (auto c = call.lock()) c->cancel();
}

base::Result<std::shared_ptr<EtcdClient>> EtcdClient::open(std::string_view address,
                                                           EtcdClientOptions options) {
  auto parsed = vorn::grpc::parse_grpc_endpoint(address);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(fmt::format("invalid etcd address \"{}\"", address));
  }
  ::grpc::ChannelArguments args;
  const int max_backoff = static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(options.max_reconnect_backoff.count(), 1, 1 << 30));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, max_backoff);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(max_backoff, 1000));
  auto credentials = parsed->tls ? ::grpc::SslCredentials(::grpc::SslCredentialsOptions())
                                 : ::grpc::InsecureChannelCredentials();
  auto channel = ::grpc::CreateCustomChannel(parsed->target, credentials, args);
  return std::shared_ptr<EtcdClient>(new EtcdClient(std::move(channel), parsed->target, options));
}

asio::awaitable<base::Result<std::shared_ptr<EtcdClient>>> EtcdClient::connect(
    std::string address, EtcdClientOptions options) {
  base::Result<std::shared_ptr<EtcdClient>> opened = open(address, options);
  if (!opened.ok()) co_return opened;
  std::shared_ptr<EtcdClient> client = std::move(*opened);
  const auto start = std::chrono::system_clock::now();
  const auto deadline = start + options.connect_timeout;
  vorn::grpc::ChannelReadiness readiness(client->channel_);
  const grpc_connectivity_state state = co_await readiness.wait(deadline);
  if (state == GRPC_CHANNEL_READY) co_return client;
  if (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout);
    co_return base::Error(base::ErrorKind::kRemote,
                          fmt::format("no connection to etcd at {} within {} ms (channel {})",
                                      client->target_, waited.count(),
                                      vorn::grpc::connectivity_state_name(state)));
  }
  // The channel does not say why it failed; a fail-fast call does, in the
  // transport's words ("Connection refused", "DNS resolution failed"). Any
  // answer other than UNAVAILABLE means the member was reached after all
  // (it came back meanwhile).
  const auto probe_deadline =
      std::max(deadline, std::chrono::system_clock::now() + std::chrono::seconds(1));
  auto probe = co_await vorn::grpc::unary_call(client->channel_, "/etcdserverpb.Maintenance/Status",
                                               std::string(), probe_deadline);
  const vorn::grpc::GrpcStatus* failed = vorn::grpc::failed_status(probe);
  if (failed == nullptr || failed->code != vorn::grpc::GrpcCode::kUnavailable) co_return client;
  co_return base::Error(base::ErrorKind::kRemote,
                        fmt::format("failed to connect to etcd at {}: {}", client->target_,
                                    failed->message));
}

asio::awaitable<base::Result<v3electionpb::LeaderResponse>> EtcdClient::leader(
    std::string name) const {
  v3electionpb::LeaderRequest request;
  request.set_name(std::move(name));
  auto outcome = co_await vorn::grpc::unary_call(
      channel_, "/v3electionpb.Election/Leader", request.SerializeAsString(),
      std::chrono::system_clock::now() + options_.call_timeout);
  if (auto* status = vorn::grpc::failed_status(outcome)) {
    co_return vorn::grpc::grpc_status_error(*status);
  }
  v3electionpb::LeaderResponse response;
  if (!response.ParseFromString(std::get<std::string>(outcome))) {
    co_return base::Error(base::ErrorKind::kDataCorruption, "the Leader response does not decode");
  }
  co_return response;
}

WatchStream EtcdClient::watch(const WatchRequest& first,
                              const asio::any_io_executor& executor) const {
  return WatchStream(WatchCall::open(
      channel_, first, asio::prefer(executor, asio::execution::outstanding_work.tracked)));
}

size_t EtcdClient::open_watch_calls() { return g_open_watch_calls.load(); }

}  // namespace vorn::service_discovery::etcd
