// Async kit benchmarks: a channel of capacity 100 between a producer and a
// consumer task on a two-thread runtime, saturated (messages/s and the time
// from send to receive) and with one message in flight (the hop latency);
// a raw asio::post ping-pong between two strands is the reference hop.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "vorn_system/async/channel.h"
#include "vorn_system/async/task.h"

namespace {

namespace asio = boost::asio;
namespace async = vorn::system::async;
using Clock = std::chrono::steady_clock;

// Each message is the sender's own clock reading, so whoever receives it gets the latency of the
// hop by subtracting that payload from a fresh now_ns(). The coroutines and handlers run on the
// threads of Runtime and append these differences to vectors owned by the benchmark body. The body
// blocks on a future before it reads or clears them, and that wait is what lets the vectors do
// without a lock. Samples from many iterations are pooled and turned into percentiles once, after
// the loop.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class Runtime {
 public:
  // The work guard keeps run() from returning while nothing is queued; without it the threads
  // could end before the first iteration posts anything. It is built from io_, so io_ has to be
  // declared first.
  explicit Runtime(int threads) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    // stop() makes run() return without draining the handlers still queued. The joins must follow
    // it and finish before io_ is destroyed, since the threads are still inside io_.run().
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Sorts the caller's vector in place, so the samples lose their arrival order. With no samples it
// sets no counters.
void report_latency(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  // The index is cut down to a whole number, not rounded: with 5 samples p99 gives 0.99 * 4 =
  // 3.96, hence element 3 and not the largest. Dividing by 1000.0 turns nanoseconds into
  // microseconds.
  auto pct = [&](double p) { return ns[static_cast<size_t>(p * (ns.size() - 1))] / 1000.0; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

constexpr int kCapacity = 100;

// Taking tx by value ties the sender to this coroutine's frame. No end marker is sent; consume
// stops when recv() yields nothing.
asio::awaitable<void> produce(async::Sender<int64_t> tx, int n) {
  for (int i = 0; i < n; ++i) (void)co_await tx.send(now_ns());
}

asio::awaitable<void> consume(async::Receiver<int64_t> rx, std::vector<int64_t>* latencies) {
  while (auto sent = co_await rx.recv()) latencies->push_back(now_ns() - *sent);
}

// Saturated: the producer keeps the channel full, so the latency counters
// include the wait behind up to 100 queued messages.
void BM_ChannelHopSaturated(benchmark::State& state) {
  Runtime rt(2);
  const int n = static_cast<int>(state.range(0));
  std::vector<int64_t> latencies;
  latencies.reserve(static_cast<size_t>(n));
  std::vector<int64_t> all;
  for (auto _ : state) {
    latencies.clear();
    auto [tx, rx] = async::channel<int64_t>(kCapacity);
    auto consumer = async::spawn(rt.executor(), consume(std::move(rx), &latencies));
    async::spawn(rt.executor(), produce(std::move(tx), n));
    // The handle goes in as a parameter because the lambda is a temporary that is gone after this
    // statement, while its coroutine runs on. The reference holds because done.get() blocks before
    // consumer leaves scope.
    auto done = asio::co_spawn(rt.executor(), [](async::JoinHandle<void>& h) -> asio::awaitable<void> {
      (void)co_await h.join();
    }(consumer), asio::use_future);
    done.get();
    // The size is tested before the insert. At 200,000 samples an iteration the pool is full after
    // ten, and later iterations add to the throughput only.
    if (all.size() < 2'000'000) all.insert(all.end(), latencies.begin(), latencies.end());
  }
  state.SetItemsProcessed(state.iterations() * n);
  report_latency(state, all);
}
// Wall time is the measure, as the work runs on the Runtime's threads while the benchmark's own
// thread sleeps in done.get().
BENCHMARK(BM_ChannelHopSaturated)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<void> echo(async::Receiver<int64_t> in, async::Sender<int64_t> out,
                           std::vector<int64_t>* latencies) {
  while (auto sent = co_await in.recv()) {
    // Records the outward leg, then replies with a new timestamp, so the way back is timed on its
    // own.
    latencies->push_back(now_ns() - *sent);
    (void)co_await out.send(now_ns());
  }
}

asio::awaitable<void> ping(async::Sender<int64_t> out, async::Receiver<int64_t> in, int n,
                           std::vector<int64_t>* latencies) {
  for (int i = 0; i < n; ++i) {
    (void)co_await out.send(now_ns());
    // Waiting for the reply before the next send is what keeps one message in flight; the channels
    // would hold 100.
    auto back = co_await in.recv();
    latencies->push_back(now_ns() - *back);
  }
}

// One message in flight: every receive waits, so each hop is a full wake-up
// of the other task, the latency the pipeline sees when it is not saturated.
void BM_ChannelHopPingPong(benchmark::State& state) {
  Runtime rt(2);
  const int n = static_cast<int>(state.range(0));
  std::vector<int64_t> there;
  std::vector<int64_t> back;
  std::vector<int64_t> all;
  for (auto _ : state) {
    there.clear();
    back.clear();
    auto [to_tx, to_rx] = async::channel<int64_t>(kCapacity);
    auto [from_tx, from_rx] = async::channel<int64_t>(kCapacity);
    auto echoer = async::spawn(rt.executor(), echo(std::move(to_rx), std::move(from_tx), &there));
    auto pinger = async::spawn(rt.executor(), ping(std::move(to_tx), std::move(from_rx), n, &back));
    // Both tasks are joined because each fills its own vector, echo there and ping back, and both
    // are read next.
    auto done = asio::co_spawn(rt.executor(), [](async::JoinHandle<void>& a, async::JoinHandle<void>& b)
                                                  -> asio::awaitable<void> {
      (void)co_await a.join();
      (void)co_await b.join();
    }(pinger, echoer), asio::use_future);
    done.get();
    if (all.size() < 2'000'000) {
      all.insert(all.end(), there.begin(), there.end());
      all.insert(all.end(), back.begin(), back.end());
    }
  }
  // One round trip is two hops, so n = 50,000 counts as 100,000 items.
  state.SetItemsProcessed(state.iterations() * n * 2);
  report_latency(state, all);
}
BENCHMARK(BM_ChannelHopPingPong)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: a handler bouncing between two strands with asio::post,
// carrying its send time; no channel, no coroutine.
struct PostPingPong {
  asio::any_io_executor a;
  asio::any_io_executor b;
  // A plain int is enough: a hop posts its successor as its last act, so no two hops touch the
  // members at once.
  int remaining;
  std::vector<int64_t>* latencies;
  std::promise<void>* done;

  void hop(bool to_b, int64_t sent) {
    latencies->push_back(now_ns() - sent);
    // The last hop posts nothing. Once the promise is set the waiting thread may destroy this
    // object, so no member may be touched after it.
    if (--remaining == 0) {
      done->set_value();
      return;
    }
    // The flag names the strand to post to and flips each time. The first hop runs on a with to_b
    // true, posts to b with false, and that one posts back to a.
    asio::post(to_b ? b : a, [this, to_b, t = now_ns()] { hop(!to_b, t); });
  }
};

void BM_RawPostPingPong(benchmark::State& state) {
  Runtime rt(2);
  const int n = static_cast<int>(state.range(0));
  std::vector<int64_t> latencies;
  std::vector<int64_t> all;
  for (auto _ : state) {
    latencies.clear();
    latencies.reserve(static_cast<size_t>(n));
    std::promise<void> done;
    PostPingPong p{asio::make_strand(rt.executor()), asio::make_strand(rt.executor()), n, &latencies, &done};
    // The handlers hold p by reference or as this, which is valid because the body waits on the
    // future before p goes out of scope.
    asio::post(p.a, [&p, t = now_ns()] { p.hop(true, t); });
    done.get_future().get();
    if (all.size() < 2'000'000) all.insert(all.end(), latencies.begin(), latencies.end());
  }
  state.SetItemsProcessed(state.iterations() * n);
  report_latency(state, all);
}
BENCHMARK(BM_RawPostPingPong)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
