// The meta-service leader observer: where the meta service's elected leader
// is. It reads the election's leader once, then follows changes through an
// etcd watch on the election's key prefix, and hands out the cached address.
//
// Every watch event makes the watch task ask etcd for the leader again: in an
// etcd election every candidate writes its own key under the prefix and the
// leader is the oldest one, so a standby's campaign must not redirect the node
// and a stray key that merely extends the prefix must not end the watch. An
// answer without a leader (or one that fails) keeps the previous address.
//
// The observer recovers on its own: once its watch has ended (etcd restarted,
// the network cut) or while no start has succeeded yet (the start loop of the
// process gave up), a background task reads the leader and opens a new watch,
// with a pause of 1 s doubling up to 30 s between failed tries. Meanwhile the
// getter fails with "Watch handle is finished" or "Leader watch was never
// started".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_service_discovery/etcd/etcd_client.h"
#include "vorn_system/async/clock.h"
#include "vorn_system/async/join.h"
#include "vorn_system/async/rw_lock.h"

namespace vorn::service_discovery::election {

using SharedEtcdClient =
    std::shared_ptr<system::async::RwLock<std::shared_ptr<etcd::EtcdClient>>>;

struct LeaseAndAddress {
  int64_t lease_id = 0;
  std::string address;
  friend bool operator==(const LeaseAndAddress&, const LeaseAndAddress&) = default;
};

// Reads an election key and value: the key is `prefix`, any one byte, then
// the lease id in hexadecimal (either case, one optional sign, fitting i64);
// the value is the address as UTF-8. A key outside the prefix fails with
// "Invalid KV: [k, e, y] -> [v, a, l]" (decimal bytes).
base::Result<LeaseAndAddress> parse_kv(std::string_view key, std::string_view value,
                                       std::string_view prefix);

// The end of etcd's range of keys that begin with `prefix`: trailing 0xFF
// bytes dropped, the last remaining byte plus one; "\0" when none remains.
std::string prefix_range_end(std::string_view prefix);

// What the watch task makes of one watch response.
enum class WatchStep {
  kNothing,  // no event that needs a look (a progress answer, events without a pair)
  kReread,   // a PUT or DELETE under the prefix: ask for the leader again
  kEnd,      // this watch was cancelled: the task ends
};
// Fails with "unknown event {n}" for an event with a pair whose type is
// neither PUT nor DELETE, which ends the task (recovery then re-reads).
base::Result<WatchStep> judge_watch_response(const etcdserverpb::WatchResponse& response,
                                             int64_t watch_id);

// The open watch: the id etcd gave it and its request side; dropping it
// closes the request side.
struct WatchHandle {
  int64_t watch_id = 0;
  etcd::WatchSender sender;
};

struct LeaderTermOptions {
  system::async::Clock* clock = &system::async::steady_clock();
  system::async::Span first_retry = std::chrono::seconds(1);
  system::async::Span max_retry = std::chrono::seconds(30);
};

class LeaderTerm {
 public:
  // No I/O. `prefix` is the election name ("/vorn/metaservice/election").
  LeaderTerm(std::string prefix, SharedEtcdClient client, LeaderTermOptions options = {});
  // Stops the recovery task and cancels every watch this observer opened;
  // nothing waits for them. Their ends are handed to the runtime they ran
  // on, so that runtime must still run (and outlive them: see
  // EtcdClient::open_watch_calls for a test that waits).
  ~LeaderTerm();
  LeaderTerm(const LeaderTerm&) = delete;
  LeaderTerm& operator=(const LeaderTerm&) = delete;

  // get_leader, then start_watch, then keeps the watch's handle. A failure is
  // returned at once; the cache keeps what get_leader wrote. Safe to abandon
  // at any wait (an aborted task or a cancelled await): the locks it holds
  // are released and a watch not yet handed to its task is cancelled. The
  // first call also starts the recovery task on the awaiting executor.
  boost::asio::awaitable<base::Status> start();

  // One Leader call and the cache update: "Unexpected err={etcd error}",
  // "Unexpected empty response" or parse_kv's error, cache unchanged then.
  boost::asio::awaitable<base::Status> get_leader();

  // Opens the watch (create, then its `created` answer, then one progress
  // request), starts the watch task and keeps its task handle.
  boost::asio::awaitable<base::Result<WatchHandle>> start_watch();

  // A copy of the cached address. Fails with "Leader watch was never
  // started", "Watch handle is finished" or "Leader address is empty". Any
  // number of tasks may call it at once.
  boost::asio::awaitable<base::Result<std::string>> get_leader_address() const;

 private:
  struct Shared;
  static boost::asio::awaitable<base::Status> get_leader_of(std::shared_ptr<Shared> s);
  static boost::asio::awaitable<base::Result<WatchHandle>> start_watch_of(std::shared_ptr<Shared> s);
  static boost::asio::awaitable<base::Status> attempt(std::shared_ptr<Shared> s,
                                                      bool unless_watching);
  static boost::asio::awaitable<void> recover(std::shared_ptr<Shared> s);

  std::shared_ptr<Shared> shared_;
  std::optional<system::async::JoinHandle<void>> recovery_;
};

}  // namespace vorn::service_discovery::election
