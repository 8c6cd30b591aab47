// The route table: one dispatcher for both protocols. Work that blocks (the
// metrics encoding and gzip, symbol lookup, the heap routes) runs on the
// blocking pool, so a burst of such requests never stalls the runtime.
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "status_server/diagnostics.h"
#include "status_server/gzip.h"
#include "status_server/profile/alloc_controls.h"
#include "status_server/profile/cpu_profile.h"
#include "status_server/profile/heap_profile.h"
#include "status_server/query.h"
#include "status_server/server_core.h"
#include "text/debug_str.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/oneshot.h"
#include "vorn_system/async/task.h"
#include "vorn_system/metrics/dump.h"
#include "vorn_system/timer/global_timer.h"

namespace asio = boost::asio;

namespace vorn::status_server::detail {

namespace {

using system::timer::MonoInstant;

// The rendering replaces the values of credential headers, so the echoed request does not repeat
// them.
Response not_found(const Request& req) {
  Response r = make_response(404, "path not found, " + render_request(req));
  // The body echoes the request: a browser must never take it for a page.
  r.headers.push_back(Header{"Content-Type", "text/plain; charset=utf-8"});
  r.headers.push_back(Header{"X-Content-Type-Options", "nosniff"});
  return r;
}

Response bad_request(std::string text) { return make_response(400, std::move(text)); }

// The instant `seconds` from now, when a time point can hold it.
std::optional<MonoInstant> deadline_after(uint64_t seconds) {
  using D = MonoInstant::duration;
  MonoInstant now = std::chrono::steady_clock::now();
  // Whole seconds left between now and the largest time point, rounded down. Refusing anything
  // from that count upwards keeps the addition below from overflowing and bounds the value before
  // its cast to int64_t.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(D::max() - now.time_since_epoch()).count();
  if (room <= 0 || seconds >= static_cast<uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

// ---- metrics ----

Response metrics_response(bool gzip) {
  std::string text = system::metrics::dump(false);
  Response r = make_response(200, "");
  r.headers.push_back(Header{"Content-Type", "text/plain; version=0.0.4"});
  if (!gzip) {
    r.body = std::move(text);
    return r;
  }
  auto packed = gzip_compress(text, 6);
  // A failed compression falls back to plain text, still with status 200. Content-Encoding is
  // added only after success, since a client told "gzip" would try to unpack the plain text.
  if (!packed.ok()) {
    log().warn("prometheus encoding error, err {}", packed.error().to_string());
    r.body = std::move(text);
    return r;
  }
  r.headers.push_back(Header{"Content-Encoding", "gzip"});
  r.body = std::move(packed).value();
  return r;
}

// An awaitable does nothing until it is run, so this wrapper lets co_spawn do the dump and the
// gzip on the blocking pool and not on the caller's thread.
asio::awaitable<Response> metrics_job(bool gzip) { co_return metrics_response(gzip); }

// ---- timer waits ----

// Waits for `d` on a channel that its waker fills from the timer thread.
asio::awaitable<void> wait_delay(system::timer::Delay d) {
  // The channel turns the timer's callback into something a coroutine can await: the waker puts
  // one value in the single slot, and that ends the recv below.
  auto [tx, rx] = system::async::channel<int>(1);
  auto shared_tx = std::make_shared<system::async::Sender<int>>(std::move(tx));
  d.on_fire([shared_tx] { (void)shared_tx->try_send(0); });
  std::optional<int> got = co_await rx.recv();
  (void)got;
}

// The stop of a CPU profile: the deadline, or the client leaving first (an
// error, so the profile is dropped and its permit freed).
asio::awaitable<base::Status> profile_stop(MonoInstant deadline, std::shared_ptr<PeerGone> gone) {
  auto d = system::timer::global_timer_handle().delay(deadline);
  if (!d.ok()) co_return std::move(d).error();
  // Two slots, one for each callback, so a second send still finds room. The single recv takes
  // whichever status came first: OK from the deadline, kCancelled from the peer.
  auto [tx, rx] = system::async::channel<base::Status>(2);
  auto shared_tx = std::make_shared<system::async::Sender<base::Status>>(std::move(tx));
  d->on_fire([shared_tx] { (void)shared_tx->try_send(base::Status{}); });
  gone->on_fire([shared_tx] { (void)shared_tx->try_send(base::Error(base::ErrorKind::kCancelled, "the client went away")); });
  std::optional<base::Status> got = co_await rx.recv();
  // Both sources are withdrawn whichever one won, as the other may still be pending.
  d->cancel();
  gone->clear();
  if (!got) co_return base::Error("the profile's stop signal was lost");
  co_return std::move(*got);
}

// ---- CPU profile ----

asio::awaitable<std::optional<Response>> cpu_profile(Request req, std::shared_ptr<PeerGone> gone) {
  log().info("start CPU profile {}", render_request(req));
  auto query = parse_query(req.query());
  // The defaults below hold only for absent keys. A value that does not parse is answered with 400
  // and the parser's message.
  uint64_t seconds = 10;
  int32_t frequency = 99;
  if (auto it = query.find("seconds"); it != query.end()) {
    auto v = parse_u64(it->second);
    if (!v.ok()) co_return bad_request(v.error().message());
    seconds = *v;
  }
  if (auto it = query.find("frequency"); it != query.end()) {
    auto v = parse_i32(it->second);
    if (!v.ok()) co_return bad_request(v.error().message());
    frequency = *v;
  }
  // The sampler divides by the frequency.
  if (frequency < 1) co_return bad_request("frequency must be at least 1");
  // The deadline is fixed here, before the profile starts, so time spent on starting counts
  // against the requested seconds.
  std::optional<MonoInstant> deadline = deadline_after(seconds);
  if (!deadline) co_return bad_request("seconds is too large for a deadline");
  const std::string* ct = req.header("content-type");
  // The match is exact: a Content-Type with parameters after "application/protobuf" selects SVG.
  bool protobuf = ct != nullptr && *ct == "application/protobuf";

  base::Result<std::string> got =
      co_await profile::start_one_cpu_profile(profile_stop(*deadline, gone), frequency, protobuf);
  // Asked before the result is read: once the client has left there is nobody to answer, so the
  // optional stays empty whether the profile failed or not.
  if (gone->fired()) co_return std::nullopt;
  if (!got.ok()) {
    log().info("dump cpu profile fail, err={}", got.error().to_string());
    co_return make_response(500, got.error().to_string());
  }
  log().info("dump cpu profile successfully");
  Response r = make_response(200, std::move(got).value());
  r.headers.push_back(Header{"Content-Disposition", "attachment; filename=\"cpu_profile\""});
  r.headers.push_back(Header{"Content-Length", std::to_string(r.body.size())});
  r.headers.push_back(Header{"Content-Type", protobuf ? "application/octet-stream" : "image/svg+xml"});
  co_return r;
}

// ---- heap routes ----

const char* heap_flag(const std::map<std::string, std::string>& query) {
  // Maps the query to one of four fixed options, so the client's own text is not passed on. A
  // missing or unknown value gives "--svg".
  auto it = query.find("text");
  if (it == query.end()) return "--svg";
  if (it->second == "raw") return "--raw";
  if (it->second == "text") return "--text";
  if (it->second == "collapsed") return "--collapsed";
  return "--svg";
}

asio::awaitable<Response> heap_profile(std::shared_ptr<ServerCore> core, Request req) {
  auto query = parse_query(req.query());
  auto j = query.find("jeprof");
  // Only the exact value "true" switches this on; "1" or "TRUE" does not.
  bool jeprof = j != query.end() && j->second == "true";
  std::string flag = heap_flag(query);
  base::Result<std::string> got = co_await profile::dump_one_heap_profile_on(core->blocking, jeprof, flag);
  if (!got.ok()) {
    log().info("dump or get heap profile fail, err={}", got.error().to_string());
    co_return make_response(500, got.error().to_string());
  }
  log().info("dump or get heap profile successfully");
  Response r = make_response(200, std::move(got).value());
  r.headers.push_back(Header{"X-Content-Type-Options", "nosniff"});
  r.headers.push_back(Header{"Content-Disposition", "attachment; filename=\"profile\""});
  r.headers.push_back(Header{"Content-Length", std::to_string(r.body.size())});
  // The flag is "--svg" by default even without jeprof, so it cannot decide the type alone; both
  // conditions are needed for an image.
  r.headers.push_back(
      Header{"Content-Type", jeprof && flag == "--svg" ? "image/svg+xml" : "application/octet-stream"});
  co_return r;
}

// Shared between the ticker and the waits it starts, so that each call moves the same interval on
// instead of starting over.
struct HeapTicks {
  system::timer::Interval interval;
};

// One tick of the periodic dump: OK when the time has come, an error when the timer gives no
// delay. The ticks pointer is taken by value, so the interval lives as long as the suspended wait.
asio::awaitable<std::optional<base::Status>> next_heap_tick(std::shared_ptr<HeapTicks> ticks) {
  auto d = ticks->interval.next();
  if (!d.ok()) co_return std::optional<base::Status>(std::move(d).error());
  co_await wait_delay(std::move(d).value());
  co_return std::optional<base::Status>(base::Status{});
}

// The debug form of a periodic profiling that ended before it began.
std::string render_outcome(const system::async::JoinResult<base::Status>& outcome) {
  // Two layers can fail: the task itself, shown as JoinError, and the profiling it ran. A
  // profiling error with the text busy is rendered as Ok(Err("busy")).
  if (!outcome.ok()) return fmt::format("JoinError({})", system::text::debug_quote(outcome.error().to_string()));
  const base::Status& s = *outcome;
  if (s.ok()) return "Ok(Ok(()))";
  return fmt::format("Ok(Err({}))", system::text::debug_quote(s.error().to_string()));
}

// Starts periodic dumps and answers as soon as they have begun, not when they end. The profiling
// task reports its start through a oneshot; if it ends without doing so, the answer is 500 with
// its outcome.
asio::awaitable<Response> heap_activate(std::shared_ptr<ServerCore> core, Request req) {
  auto query = parse_query(req.query());
  uint64_t interval = 60;
  if (auto it = query.find("interval"); it != query.end()) {
    auto v = parse_u64(it->second);
    if (!v.ok()) co_return bad_request(v.error().message());
    interval = *v;
  }
  // A period of 0 would dump in a busy loop.
  if (interval == 0) co_return bad_request("interval must be at least 1 second");
  std::optional<MonoInstant> first = deadline_after(interval);
  // Milliseconds of the period must fit as well.
  if (!first || interval > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000)) {
    co_return bad_request("interval is too large for a deadline");
  }
  // The check above keeps interval * 1000 within int64_t: 9223372036854775 is the largest period
  // it lets through. The first tick is set one period ahead, 60 seconds by default.
  auto ticks = std::make_shared<HeapTicks>(HeapTicks{system::timer::Interval(
      system::timer::global_timer_handle(), *first, std::chrono::milliseconds(static_cast<int64_t>(interval) * 1000))});
  profile::HeapTicker ticker = [ticks] { return next_heap_tick(ticks); };

  auto [tx, rx] = system::async::oneshot<int>();
  // std::function needs a callable that can be copied, which a shared pointer to the sender
  // provides.
  auto started_tx = std::make_shared<system::async::OneshotSender<int>>(std::move(tx));
  std::function<void()> notifier = [started_tx] { (void)started_tx->send(0); };
  auto task = system::async::spawn(core->runtime,
                                   profile::activate_heap_profile(std::move(ticker), core->status_dir,
                                                                  std::move(notifier)));
  // Must come before the wait, as it leaves the notifier with the last reference. If the profiling
  // ends without calling it, the sender goes away too and recv returns empty; a reference kept
  // here would leave the request waiting.
  started_tx.reset();
  std::optional<int> started = co_await rx.recv();
  if (started) co_return make_response(200, "activate heap profile success");
  // Joined only on this path: after a successful start, a join would hold the answer back until
  // the profiling ended.
  system::async::JoinResult<base::Status> outcome = co_await task.join();
  co_return make_response(500, render_outcome(outcome));
}

asio::awaitable<Response> heap_list_job() {
  auto got = profile::list_heap_profiles();
  if (!got.ok()) co_return make_response(500, got.error().to_string());
  std::string body;
  // One line per dump, its two fields parted by two tabs, with no newline after the last. An empty
  // list gives 200 with an empty body.
  for (size_t i = 0; i < got->size(); ++i) {
    if (i > 0) body += "\n";
    body += (*got)[i].first + "\t\t" + (*got)[i].second;
  }
  Response r = make_response(200, std::move(body));
  r.headers.push_back(Header{"Content-Type", "text/plain"});
  r.headers.push_back(Header{"Content-Length", std::to_string(r.body.size())});
  co_return r;
}

// A failed switch is answered with 400, where a failed dump or listing gives 500.
asio::awaitable<Response> prof_switch_job(bool on) {
  base::Status s = profile::set_prof_active(on);
  if (!s.ok()) {
    log().info("set_profile_active with err {}", s.error().to_string());
    co_return make_response(400, s.error().to_string());
  }
  co_return make_response(200, "set prof.active succeed");
}

// No result is read from the purge, so the answer is 200 once the call returns.
asio::awaitable<Response> arena_purge_job() {
  profile::jeprof_purge_arena();
  co_return make_response(200, "purge OK");
}

// The body is taken by value, so the coroutine owns it while the lookup runs on another thread. An
// empty optional is passed on as it is.
asio::awaitable<std::optional<Response>> symbol_job(std::string body) { co_return get_symbol(body); }

}  // namespace

// Has to name the same method and path that dispatch sends to cpu_profile, whose length the client
// sets through "seconds".
bool waits_long(const Request& req) { return req.method == "GET" && req.path() == "/debug/pprof/profile"; }

void warm_up_symbols() { warm_up_symbolizer(); }

// An empty optional means there is no response to send: the client left during a CPU profile, or
// the posted symbol body was not text. Paths are compared whole and with case. A path that matches
// nothing gets the 404, and so does a method other than GET or POST.
asio::awaitable<std::optional<Response>> dispatch(std::shared_ptr<ServerCore> core, Request req,
                                                  std::shared_ptr<PeerGone> gone) {
  const std::string path(req.path());
  if (req.method == "POST") {
    if (path == "/debug/pprof/symbol") {
      std::optional<Response> r = co_await asio::co_spawn(core->blocking, symbol_job(std::move(req.body)),
                                                          asio::use_awaitable);
      co_return r;
    }
    co_return not_found(req);
  }
  if (req.method != "GET") co_return not_found(req);

  if (path == "/status") co_return make_response(200, "");
  if (path == "/metrics") {
    // Read before the job is spawned, so that the job carries a plain bool and no pointer into the
    // request.
    bool gzip = accepts_gzip(req.header("accept-encoding"));
    Response r = co_await asio::co_spawn(core->blocking, metrics_job(gzip), asio::use_awaitable);
    co_return r;
  }
  if (path == "/debug/pprof/profile") {
    std::optional<Response> r = co_await cpu_profile(std::move(req), std::move(gone));
    co_return r;
  }
  if (path == "/debug/pprof/heap") {
    // Not spawned on the blocking pool as a whole: the handler hands core->blocking to the dump
    // itself.
    Response r = co_await heap_profile(core, std::move(req));
    co_return r;
  }
  if (path == "/debug/pprof/heap_activate") {
    Response r = co_await heap_activate(core, std::move(req));
    co_return r;
  }
  if (path == "/debug/pprof/heap_deactivate") {
    // Deactivating when nothing runs is no error: both cases answer 200 and differ only in the
    // text.
    bool was = profile::deactivate_heap_profile();
    co_return make_response(200, was ? "deactivate heap profile success" : "no heap profile is running");
  }
  if (path == "/debug/pprof/heap_list") {
    Response r = co_await asio::co_spawn(core->blocking, heap_list_job(), asio::use_awaitable);
    co_return r;
  }
  if (path == "/debug/pprof/set_prof_active" || path == "/debug/pprof/set_prof_inactive") {
    // One job serves both paths; this flag is all that sets them apart.
    bool on = path == "/debug/pprof/set_prof_active";
    Response r = co_await asio::co_spawn(core->blocking, prof_switch_job(on), asio::use_awaitable);
    co_return r;
  }
  if (path == "/debug/pprof/arena_purge") {
    Response r = co_await asio::co_spawn(core->blocking, arena_purge_job(), asio::use_awaitable);
    co_return r;
  }
  if (path == "/debug/pprof/memory_status") co_return make_response(200, get_malloc_stats());
  if (path == "/debug/pprof/cmdline") co_return get_cmdline(core->cmdline);
  if (path == "/debug/pprof/symbol") co_return get_symbol_count();
  if (path == "/op/meta/compact_range") co_return compact_range_operator();
  co_return not_found(req);
}

}  // namespace vorn::status_server::detail
