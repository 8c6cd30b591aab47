// Timestamps against the fake placement service on loopback: the bare
// oracle, and `get_tso` through the whole client (retried request, shared
// state, timeout) awaited from Asio coroutines. For each: one caller's
// latency (p50/p99) and 256 concurrent callers' throughput with the mean
// batch size. Also reports the requests sent and the cores.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "dwirl/future/block_on.h"
#include "dwirl/pool/builder.h"
#include "dwirl/pool/thread_pool.h"
#include "dwirl/future/asio_bridge.h"
#include "plax_client/rpc_client.h"
#include "plax_client/timestamp_oracle.h"
#include "security/security.h"
#include "testing/fake_plax/fake_plax.h"

namespace {

using plax_client::TimestampOracle;

// Fixture for the two bare-oracle benchmarks: a loopback fake, a one-thread gRPC environment, a
// client on that environment and an oracle on that client. Each benchmark function builds its own,
// so the fake's request log starts fresh and the mean batch isn't mixed with another run's.
// Callers must check start() before touching the oracle, since a failed start leaves some members
// empty.
struct Setup {
  std::unique_ptr<vorn::testing::FakePlax> fake;
  std::shared_ptr<plax_proto::grpc::Environment> env;
  std::optional<plaxpb_grpc::PlaxClient> client;
  std::optional<TimestampOracle> oracle;

  // Builds from the bottom up, as each layer refers to the one before it. A failure at any step
  // returns false and leaves the members set so far to the destructor, which copes with a partly
  // built fixture.
  bool start() {
    auto f = vorn::testing::FakePlax::start();
    auto e = plax_proto::grpc::Environment::create(1, "plax");
    if (!f.ok() || !e.ok()) return false;
    fake = std::move(f).value();
    env = std::move(e).value();
    client.emplace(grpc::CreateChannel(fake->endpoint(), grpc::InsecureChannelCredentials()), *env);
    auto o = TimestampOracle::create(fake->cluster_id(), *client, {});
    if (!o.ok()) return false;
    oracle.emplace(std::move(o).value());
    return true;
  }
  // Takes the layers down by hand because member order alone would destroy the fake last. Here the
  // oracle goes first and the fake stops next, which ends the streams while the client and the
  // environment still exist. Resetting an empty optional or pointer does nothing, so this also
  // works after a failed start.
  ~Setup() {
    oracle.reset();
    if (fake) fake->stop();
    // The worker holds the stream until it ends; give it a moment before
    // the environment waits for its queues.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.reset();
    env.reset();
  }
};

// Divides the timestamps asked for by the requests the fake recorded: 307,200 timestamps over
// 3,000 requests would give a mean batch of 102.4. With no requests it reports 0 rather than
// dividing by zero.
void report_common(benchmark::State& state, Setup& s, size_t timestamps) {
  const double requests = static_cast<double>(s.fake->tso_requests().size());
  state.counters["requests_sent"] = requests;
  state.counters["mean_batch"] = requests > 0 ? static_cast<double>(timestamps) / requests : 0;
  state.counters["cores"] = std::thread::hardware_concurrency();
}

void BM_OneCaller(benchmark::State& state) {
  Setup s;
  if (!s.start()) {
    state.SkipWithError("the fake or the oracle did not start");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    // The clock runs around the whole blocking call, so each figure includes waking this thread as
    // well as the round trip. The next request starts only after this one is answered, so this
    // caller never shares a batch with itself.
    const auto t0 = std::chrono::steady_clock::now();
    auto ts = dwirl::future::block_on(s.oracle->get_timestamp(1));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!ts.ok()) {
      state.SkipWithError(ts.error().to_string().c_str());
      return;
    }
  }
  std::sort(micros.begin(), micros.end());
  // Indexes into the sorted latencies: with 5,000 samples p50 is element 2,500 and p99 is element
  // 4,950. A failed call returns before this point, so the list isn't empty here.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  report_common(state, s, micros.size());
}
BENCHMARK(BM_OneCaller)->Iterations(5000)->UseRealTime();

void BM_ConcurrentCallers(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  constexpr int kEach = 400;
  Setup s;
  if (!s.start()) {
    state.SkipWithError("the fake or the oracle did not start");
    return;
  }
  // The callers are tasks on a small pool, as on the runtime, not one
  // thread each.
  auto pool = dwirl::pool::Builder("caller").max_thread_count(4).min_thread_count(4)
                  .target_thread_count(4).build_future_pool();
  if (!pool.ok()) {
    state.SkipWithError("no caller pool");
    return;
  }
  // Counts failures from all pool threads, hence atomic. It is read once, after every iteration's
  // tasks have counted down.
  std::atomic<size_t> failures{0};
  size_t timestamps = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    // Plain int guarded by mu. It is set to the full caller count before anything is spawned, so
    // early finishers can't bring it to zero while later tasks are still being started.
    int running = callers;
    // The coroutine lambda captures nothing and takes all it needs as parameters. Parameters are
    // kept in the coroutine frame, while captures would live in the temporary lambda object, which
    // is gone once the spawn statement ends.
    for (int c = 0; c < callers; ++c) {
      (*pool)->spawn([](TimestampOracle& oracle, std::atomic<size_t>& failed, std::mutex& m,
                        std::condition_variable& done, int& left) -> dwirl::future::Task<void> {
        for (int i = 0; i < kEach; ++i) {
          // Each task awaits its answer before asking again, so at most 256 timestamps are
          // outstanding with Arg(256). That limits how much there is to batch at any moment.
          auto get = oracle.get_timestamp(1);
          auto ts = co_await std::move(get);
          if (!ts.ok()) ++failed;
        }
        // The last task notifies with the lock still held, so the waiting thread can't leave the
        // iteration and destroy the condition variable before notify_one has returned.
        std::lock_guard lock(m);
        if (--left == 0) done.notify_one();
      }(*s.oracle, failures, mu, cv, running));
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
    // Adds every attempt, failed or not: 256 callers of 400 calls make 102,400 per iteration and
    // 307,200 over the three.
    timestamps += static_cast<size_t>(callers) * kEach;
  }
  if (failures) state.SkipWithError("some timestamps failed");
  state.counters["timestamps_per_s"] =
      benchmark::Counter(static_cast<double>(timestamps), benchmark::Counter::kIsRate);
  report_common(state, s, timestamps);
}
// Real time is the base for the rate, because the benchmark thread mostly sleeps in the wait while
// other threads do the work.
BENCHMARK(BM_ConcurrentCallers)->Arg(256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- get_tso through RpcClient, awaited from Asio coroutines -------------

namespace asio = boost::asio;

// Fixture for the get_tso benchmarks, which go through RpcClient instead of a hand-built oracle.
// It follows the same contract as Setup: use the client only after start() returned true.
struct ClientSetup {
  std::unique_ptr<vorn::testing::FakePlax> fake;
  std::unique_ptr<plax_client::RpcClient> client;

  bool start() {
    auto f = vorn::testing::FakePlax::start();
    if (!f.ok()) return false;
    fake = std::move(f).value();
    plax_client::Config config;
    config.endpoints = {fake->endpoint()};
    config.retry_max_count = 0;
    auto security = security::SecurityManager::create({});
    if (!security.ok()) return false;
    // Drives the asynchronous construction to its end on this thread, so start() returns with a
    // client or with false.
    auto c = dwirl::future::block_on(plax_client::RpcClient::new_async(config, nullptr, std::move(security).value()));
    if (!c.ok()) return false;
    client = std::move(c).value();
    return true;
  }
  ~ClientSetup() {
    client.reset();  // ends its threads before the fake goes
    if (fake) fake->stop();
  }
};

void report_client(benchmark::State& state, ClientSetup& s, size_t timestamps) {
  const double requests = static_cast<double>(s.fake->tso_requests().size());
  state.counters["requests_sent"] = requests;
  state.counters["mean_batch"] = requests > 0 ? static_cast<double>(timestamps) / requests : 0;
  state.counters["cores"] = std::thread::hardware_concurrency();
}

// Runs `callers` coroutines of `each` get_tso calls on a four-thread Asio
// pool; returns the failures. `micros` gets each call's latency when set.
size_t run_coroutines(const plax_client::PlaxClient& client, int callers, int each, std::vector<double>* micros) {
  // The pool is local, so its start and its join count in the callers' timed loop, though not in
  // the latencies of single calls.
  asio::thread_pool io(4);
  std::atomic<size_t> failures{0};
  for (int c = 0; c < callers; ++c) {
    asio::co_spawn(io, [](const plax_client::PlaxClient& cl, int n, std::atomic<size_t>& failed,
                          std::vector<double>* lat) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto ts = co_await dwirl::future::await_future(cl.get_tso());
        // The push takes no lock, so a latency vector may be passed only with one caller, whose
        // steps run one after another. The 256-caller benchmark passes null.
        if (lat) lat->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        // The post-increment runs only for a failed call and yields the earlier count, so every
        // failure is counted but only the first is printed.
        if (!ts.ok() && failed++ == 0) fprintf(stderr, "first failure: %s\n", ts.error().debug().c_str());
      }
    }(client, each, failures, micros), asio::detached);
  }
  // Waits for every coroutine to finish. They hold references to the client and to the local
  // counter, and a pointer to the caller's vector, so returning earlier would leave those
  // dangling.
  io.join();
  return failures.load();
}

void BM_ClientOneCoroutine(benchmark::State& state) {
  ClientSetup s;
  if (!s.start()) {
    state.SkipWithError("the fake or the client did not start");
    return;
  }
  std::vector<double> micros;
  size_t failures = 0;
  // One iteration makes all 5,000 calls, so the percentiles below come from 5,000 samples. Failed
  // calls are timed too.
  for (auto _ : state) failures += run_coroutines(*s.client, 1, 5000, &micros);
  if (failures) state.SkipWithError("some timestamps failed");
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  report_client(state, s, micros.size());
}
BENCHMARK(BM_ClientOneCoroutine)->Iterations(1)->UseRealTime();

void BM_ClientConcurrentCoroutines(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  constexpr int kEach = 400;
  ClientSetup s;
  if (!s.start()) {
    state.SkipWithError("the fake or the client did not start");
    return;
  }
  size_t failures = 0;
  size_t timestamps = 0;
  for (auto _ : state) {
    failures += run_coroutines(*s.client, callers, kEach, nullptr);
    timestamps += static_cast<size_t>(callers) * kEach;
  }
  if (failures) state.SkipWithError("some timestamps failed");
  state.counters["timestamps_per_s"] =
      benchmark::Counter(static_cast<double>(timestamps), benchmark::Counter::kIsRate);
  report_client(state, s, timestamps);
}
BENCHMARK(BM_ClientConcurrentCoroutines)->Arg(256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
