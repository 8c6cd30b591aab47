// Task pool benchmarks: wake-up latency of a sleeping worker and the rate of
// immediate repolls of a self-waking task.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "dwirl/platform/parking.h"
#include "dwirl/pool/builder.h"

namespace {

using Clock = std::chrono::steady_clock;
using dwirl::future::Context;
using dwirl::future::Pending;
using dwirl::future::Poll;

struct Stamp {
  std::atomic<int64_t>* at;
  Poll<void> poll(Context&) {
    at->store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    return Poll<void>::ready();
  }
};

bool worker_asleep(const dwirl::pool::ThreadPool& pool) {
  auto& core = pool.remote().core();
  return core.awake_count() == 0 && dwirl::platform::parked_count(core.park_key()) == 1;
}

// One sample per iteration: spawn from this thread onto the pool's only
// worker while it sleeps, until the task's first instruction runs.
void BM_RemoteSpawnWakesSleepingWorker(benchmark::State& state) {
  auto pool = std::move(dwirl::pool::Builder("bench").max_thread_count(1).build_future_pool()).value();
  std::vector<double> micros;
  std::atomic<int64_t> ran_at{0};
  for (auto _ : state) {
    while (!worker_asleep(*pool)) std::this_thread::sleep_for(std::chrono::microseconds(20));
    ran_at.store(0);
    const auto t0 = Clock::now();
    pool->spawn(Stamp{&ran_at});
    int64_t t1;
    while ((t1 = ran_at.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
    const double us = std::chrono::duration<double, std::micro>(
                          Clock::duration(t1) - t0.time_since_epoch())
                          .count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[static_cast<size_t>(p * (micros.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_RemoteSpawnWakesSleepingWorker)->UseManualTime()->Iterations(3000);

// A task that wakes itself during every poll: the runner repolls it in place.
struct SelfWaking {
  int64_t left;
  std::atomic<bool>* done;
  Poll<void> poll(Context& cx) {
    if (--left == 0) {
      done->store(true, std::memory_order_release);
      return Poll<void>::ready();
    }
    cx.waker().wake_by_ref();
    return Pending;
  }
};

void BM_SelfWakingRepoll(benchmark::State& state) {
  auto pool = std::move(dwirl::pool::Builder("bench").max_thread_count(1).build_future_pool()).value();
  const int64_t polls = state.range(0);
  for (auto _ : state) {
    std::atomic<bool> done{false};
    pool->spawn(SelfWaking{polls, &done});
    while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * polls);
}
BENCHMARK(BM_SelfWakingRepoll)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
