// The worker node's etcd v3 client: the subset the leader observer uses, the
// election's Leader call and the Watch stream, over one gRPC channel.
//
// Every completion gRPC reports on its own threads is posted to the awaiting
// coroutine's executor, so no caller code runs on a gRPC thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>

#include "base/result.h"
#include "vorn_service_discovery/etcd/etcd_election.pb.h"
#include "vorn_service_discovery/etcd/etcd_watch.pb.h"

namespace vorn::service_discovery::etcd {

struct EtcdClientOptions {
  // Bound of one Leader call; a hung etcd then fails the call instead of
  // holding its caller.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(10)};
  // Bound of `connect`'s wait for a member that neither answers nor refuses
  // (packets dropped on the way).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // gRPC's reconnect back-off grows up to this (its default is two minutes),
  // so a restarted etcd is reached again soon.
  std::chrono::milliseconds max_reconnect_backoff{std::chrono::seconds(2)};
};

class WatchCall;

// The request side of a Watch stream. Move-only; dropping it closes the
// request side (the server may go on answering).
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<WatchCall> call);
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender();

  // Queues `request` behind those not yet sent; fails when the request side
  // is closed or the call has ended.
  base::Status send(const etcdserverpb::WatchRequest& request) const;

 private:
  std::shared_ptr<WatchCall> call_;
};

// One open Watch stream. Move-only; dropping it cancels the call, so a
// stream nobody reads does not stay open on the server.
class WatchStream {
 public:
  explicit WatchStream(std::shared_ptr<WatchCall> call) : call_(std::move(call)) {}
  WatchStream(WatchStream&&) noexcept = default;
  WatchStream& operator=(WatchStream&&) noexcept;
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;
  ~WatchStream();

  // The next response; nullopt when the server ended the stream cleanly; an
  // error (the stream's gRPC status) when it failed. One read at a time. An
  // abort of the awaiting task cancels the call and throws the aborted-wait
  // error.
  boost::asio::awaitable<base::Result<std::optional<etcdserverpb::WatchResponse>>> read();
  // A sender for the request side (see WatchSender).
  WatchSender sender() const;
  // Ends the call now; a pending read fails with status 1.
  void cancel();
  // The call, for a holder that must be able to cancel it later.
  std::weak_ptr<WatchCall> call() const { return call_; }

 private:
  std::shared_ptr<WatchCall> call_;
};

// Cancels the call behind `call` if it is still open.
void cancel_watch(const std::weak_ptr<WatchCall>& call);

class EtcdClient {
 public:
  // A client of the etcd member at `address` ("host:port", or with an http://
  // or https:// scheme, as endpoint.h takes it), once its connection is up.
  // A refused connection or a name that does not resolve fails at once, with
  // the transport's own reason; a member that does not answer fails after
  // `options.connect_timeout`. Later losses of the connection are not this
  // call's business: the channel reconnects by itself.
  static boost::asio::awaitable<base::Result<std::shared_ptr<EtcdClient>>> connect(
      std::string address, EtcdClientOptions options = {});

  // The same client without waiting: the channel connects on its first call,
  // so only a bad address fails here. For callers that meet an absent member
  // on their own terms (the leader observer's tests hold etcd silent).
  static base::Result<std::shared_ptr<EtcdClient>> open(std::string_view address,
                                                        EtcdClientOptions options = {});
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // "/v3electionpb.Election/Leader" for election `name`: the response, or the
  // call's status as an error ("gRPC status 9 (FAILED_PRECONDITION): ...").
  boost::asio::awaitable<base::Result<v3electionpb::LeaderResponse>> leader(std::string name) const;

  // Opens "/etcdserverpb.Watch/Watch" with `first` as its first request.
  // Nothing is awaited: a failure to connect shows at the first read. The
  // call is let go on `executor` once it has ended (never on a gRPC thread),
  // so the runtime behind it must outlive the call.
  WatchStream watch(const etcdserverpb::WatchRequest& first,
                    const boost::asio::any_io_executor& executor) const;

  // Watch calls whose gRPC end has not yet been reported, over all clients;
  // for tests that check nothing is left open.
  static size_t open_watch_calls();

 private:
  EtcdClient(std::shared_ptr<::grpc::Channel> channel, std::string target, EtcdClientOptions options)
      : channel_(std::move(channel)), target_(std::move(target)), options_(options) {}

  std::shared_ptr<::grpc::Channel> channel_;
  std::string target_;  // the channel's target, for messages
  EtcdClientOptions options_;
};

}  // namespace vorn::service_discovery::etcd
