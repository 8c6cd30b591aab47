#include "vorn_service_discovery/election/leader.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "text/debug_str.h"
#include "text/utf8.h"
#include "vorn_system/async/mutex.h"
#include "vorn_system/async/task.h"

namespace asio = boost::asio;

namespace vorn::service_discovery::election {

using system::async::JoinHandle;
using system::async::Mutex;
using system::async::RwLock;

namespace {

// `[47, 120]`: bytes as decimal numbers, as the observer's errors show keys.
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += "]";
  return out;
}

base::Error invalid(std::string message) {
  return base::Error(base::ErrorKind::kInvalidInput, std::move(message));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One optional sign, then hexadecimal digits of either case; the value must
// fit i64 ("-8000000000000000" does, "8000000000000000" does not).
base::Result<int64_t> parse_lease_id(std::string_view text) {
  const std::string quoted = system::text::debug_quote(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return invalid(fmt::format("invalid lease id {}: no digits", quoted));
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return invalid(fmt::format("invalid lease id {}: invalid digit", quoted));
    if (magnitude > (limit - static_cast<uint64_t>(d)) / 16) {
      return invalid(fmt::format("invalid lease id {}: number too {} to fit in i64", quoted,
                                 negative ? "small" : "large"));
    }
    magnitude = magnitude * 16 + static_cast<uint64_t>(d);
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  if (magnitude == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

base::Error error(std::string message) {
  return base::Error(base::ErrorKind::kRemote, std::move(message));
}

}  // namespace

base::Result<LeaseAndAddress> parse_kv(std::string_view key, std::string_view value,
                                       std::string_view prefix) {
  if (!key.starts_with(prefix)) {
    return invalid(fmt::format("Invalid KV: {} -> {}", byte_list(key), byte_list(value)));
  }
  if (key.size() == prefix.size()) {
    return invalid(fmt::format("Invalid KV: nothing follows the prefix in {}", byte_list(key)));
  }
  // Exactly one separator byte, whatever it is: the first byte of a
  // multi-byte character leaves the rest invalid, and the key fails.
  const std::string_view lease_text = key.substr(prefix.size() + 1);
  if (!system::text::is_valid_utf8(lease_text)) {
    return invalid(fmt::format("the lease id is not valid UTF-8: {}", byte_list(lease_text)));
  }
  auto lease = parse_lease_id(lease_text);
  if (!lease.ok()) return std::move(lease).error();
  if (!system::text::is_valid_utf8(value)) {
    return invalid(fmt::format("the leader address is not valid UTF-8: {}", byte_list(value)));
  }
  return LeaseAndAddress{*lease, std::string(value)};
}

std::string prefix_range_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return std::string(1, '\0');
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

base::Result<WatchStep> judge_watch_response(const etcdserverpb::WatchResponse& response,
                                             int64_t watch_id) {
  if (response.canceled() && response.watch_id() == watch_id) return WatchStep::kEnd;
  WatchStep step = WatchStep::kNothing;
  for (const auto& event : response.events()) {
    if (!event.has_kv()) continue;
    switch (static_cast<int>(event.type())) {
      case mvccpb::Event::PUT:
      case mvccpb::Event::DELETE: step = WatchStep::kReread; break;
      default: return error(fmt::format("unknown event {}", static_cast<int>(event.type())));
    }
  }
  return step;
}

struct LeaderTerm::Shared {
  Shared(std::string p, SharedEtcdClient c, LeaderTermOptions o)
      : prefix(std::move(p)), client(std::move(c)), options(o) {}

  // Keeps `call` to be cancelled when the observer goes; false once it has.
  bool keep_call(std::weak_ptr<etcd::WatchCall> call) {
    std::lock_guard lock(calls_mu);
    if (closed) return false;
    std::erase_if(calls, [](const auto& c) { return c.expired(); });
    calls.push_back(std::move(call));
    return true;
  }

  const std::string prefix;
  const SharedEtcdClient client;
  RwLock<std::optional<JoinHandle<base::Status>>> watch_handle;
  RwLock<LeaseAndAddress> leader;
  // The open watch; its lock also keeps start attempts (the process's and
  // the recovery task's) one at a time.
  Mutex<std::optional<WatchHandle>> watcher;
  const LeaderTermOptions options;

  std::mutex calls_mu;
  bool closed = false;
  std::vector<std::weak_ptr<etcd::WatchCall>> calls;
};

namespace {

asio::awaitable<bool> watching(RwLock<std::optional<JoinHandle<base::Status>>>& slot) {
  auto handle = co_await slot.read();
  co_return handle->has_value() && !(*handle)->is_finished();
}

}  // namespace

LeaderTerm::LeaderTerm(std::string prefix, SharedEtcdClient client, LeaderTermOptions options)
    : shared_(std::make_shared<Shared>(std::move(prefix), std::move(client), options)) {}

LeaderTerm::~LeaderTerm() {
  if (recovery_) recovery_->abort();
  std::vector<std::weak_ptr<etcd::WatchCall>> calls;
  {
    std::lock_guard lock(shared_->calls_mu);
    shared_->closed = true;
    calls.swap(shared_->calls);
  }
  for (const auto& c : calls) etcd::cancel_watch(c);
}

asio::awaitable<base::Status> LeaderTerm::start() {
  // The executor is fetched in a statement of its own: g++ 12 may destroy
  // the temporaries of a full-expression that holds a co_await twice.
  const auto executor = co_await asio::this_coro::executor;
  if (!recovery_) recovery_.emplace(system::async::spawn(executor, recover(shared_)));
  co_return co_await attempt(shared_, /*unless_watching=*/false);
}

asio::awaitable<base::Status> LeaderTerm::get_leader() { return get_leader_of(shared_); }

asio::awaitable<base::Result<WatchHandle>> LeaderTerm::start_watch() {
  return start_watch_of(shared_);
}

asio::awaitable<base::Status> LeaderTerm::attempt(std::shared_ptr<Shared> s, bool unless_watching) {
  auto watcher = co_await s->watcher.lock();
  if (unless_watching) {
    const bool live = co_await watching(s->watch_handle);
    if (live) co_return base::ok_status();
  }
  auto read = co_await get_leader_of(s);
  if (!read.ok()) co_return std::move(read).error();
  auto handle = co_await start_watch_of(s);
  if (!handle.ok()) co_return std::move(handle).error();
  // The replaced handle closes its watch's request side.
  *watcher = std::move(handle).value();
  co_return base::ok_status();
}

asio::awaitable<base::Status> LeaderTerm::get_leader_of(std::shared_ptr<Shared> s) {
  auto client = co_await s->client->write();
  auto response = co_await (*client)->leader(s->prefix);
  if (!response.ok()) co_return error("Unexpected err=" + response.error().to_string());
  if (!response->has_kv()) co_return error("Unexpected empty response");
  auto parsed = parse_kv(response->kv().key(), response->kv().value(), s->prefix);
  if (!parsed.ok()) co_return std::move(parsed).error();
  auto leader = co_await s->leader.write();
  *leader = std::move(parsed).value();
  co_return base::ok_status();
}

namespace {

// The watch task: every response with an event under the prefix makes it
// read the leader again; it ends with the stream, with the cancel of its own
// watch or with an event it does not know.
asio::awaitable<base::Status> follow(etcd::WatchStream stream, int64_t watch_id,
                                     std::function<asio::awaitable<base::Status>()> reread) {
  for (;;) {
    auto response = co_await stream.read();
    if (!response.ok()) co_return std::move(response).error();
    if (!response->has_value()) co_return base::ok_status();
    auto step = judge_watch_response(**response, watch_id);
    if (!step.ok()) co_return std::move(step).error();
    if (*step == WatchStep::kEnd) co_return base::ok_status();
    // An answer without a leader, or a failed one, keeps the previous address.
    if (*step == WatchStep::kReread) (void)co_await reread();
  }
}

}  // namespace

asio::awaitable<base::Result<WatchHandle>> LeaderTerm::start_watch_of(std::shared_ptr<Shared> s) {
  etcdserverpb::WatchRequest create;
  create.mutable_create_request()->set_key(s->prefix);
  create.mutable_create_request()->set_range_end(prefix_range_end(s->prefix));

  const auto executor = co_await asio::this_coro::executor;
  std::optional<etcd::WatchStream> stream;
  int64_t watch_id = 0;
  {
    auto client = co_await s->client->write();
    stream.emplace((*client)->watch(create, executor));
    auto first = co_await stream->read();
    if (!first.ok()) co_return std::move(first).error();
    if (!first->has_value()) {
      co_return error("the watch stream ended before its first response");
    }
    if (!(**first).created()) co_return error("not a create watch response");
    watch_id = (**first).watch_id();
  }
  etcdserverpb::WatchRequest progress;
  progress.mutable_progress_request();
  etcd::WatchSender sender = stream->sender();
  auto sent = sender.send(progress);
  if (!sent.ok()) co_return std::move(sent).error();
  if (!s->keep_call(stream->call())) {
    co_return base::Error(base::ErrorKind::kCancelled, "the leader observer is gone");
  }

  // The slot is taken before the task starts, so an abandoned wait here
  // leaves no task behind (the stream is cancelled as it goes).
  auto slot = co_await s->watch_handle.write();
  std::weak_ptr<Shared> weak = s;
  auto reread = [weak]() -> asio::awaitable<base::Status> {
    auto shared = weak.lock();
    if (!shared) co_return error("the leader observer is gone");
    co_return co_await get_leader_of(std::move(shared));
  };
  // The previous handle, if any, is dropped: its task runs on, detached.
  *slot = system::async::spawn(executor, follow(std::move(*stream), watch_id, std::move(reread)));
  co_return WatchHandle{watch_id, std::move(sender)};
}

asio::awaitable<void> LeaderTerm::recover(std::shared_ptr<Shared> s) {
  system::async::Span pause = s->options.first_retry;
  for (;;) {
    co_await s->options.clock->sleep(pause);
    const bool live = co_await watching(s->watch_handle);
    if (live) {
      pause = s->options.first_retry;
      continue;
    }
    auto tried = co_await attempt(s, /*unless_watching=*/true);
    pause = tried.ok() ? s->options.first_retry : std::min(pause * 2, s->options.max_retry);
  }
}

asio::awaitable<base::Result<std::string>> LeaderTerm::get_leader_address() const {
  {
    auto slot = co_await shared_->watch_handle.read();
    // An observer that never started has seen no leader either.
    if (!slot->has_value()) co_return error("Leader address is empty");
    if ((*slot)->is_finished()) co_return error("Watch handle is finished");
  }
  std::string address;
  {
    auto leader = co_await shared_->leader.read();
    address = leader->address;
  }
  if (address.empty()) co_return error("Leader address is empty");
  co_return address;
}

}  // namespace vorn::service_discovery::election
