// Test-only drivers of the race between spawning and a worker going to sleep,
// shared by the default tests and the long stress run.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dwirl/pool/builder.h"

namespace dwirl::pool::testing {

struct CountRun {
  std::atomic<size_t>* ran;
  future::Poll<void> poll(future::Context&) {
    ran->fetch_add(1, std::memory_order_relaxed);
    return future::Poll<void>::ready();
  }
};

// One spawn at a time onto a one-worker pool, each after a varying pause of up
// to ~20 µs (about the worker's backoff before it sleeps), so that spawns keep
// landing in its move from the last backoff pop to sleep. A wake-up lost there
// strands the task, as nothing else would wake the worker. Stops after
// `rounds` or when `budget` is spent, whichever comes first.
inline void spawn_one_at_a_time(size_t rounds, std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  std::atomic<size_t> ran{0};  // outlives the pool
  auto built = Builder("edge").max_thread_count(1).build_future_pool();
  ASSERT_TRUE(built.ok());
  auto pool = std::move(built).value();
  uint64_t x = 88172645463325252ull;
  const auto stop = Clock::now() + budget;
  for (size_t round = 1; round <= rounds && Clock::now() < stop; ++round) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const auto pause_end = Clock::now() + std::chrono::nanoseconds(x % 20'000);
    while (Clock::now() < pause_end) {
    }
    pool->spawn(CountRun{&ran});
    // Spin rather than sleep, so that the next round starts while the worker
    // is still backing off.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ran.load() != round && Clock::now() < deadline) {
    }
    ASSERT_EQ(ran.load(), round) << "a spawn was never run";
  }
}

// 2 x `per_thread` remote spawns from two threads onto a two-worker pool,
// pausing now and then so that the workers run dry and go to sleep.
inline void spawn_race_from_two_threads(size_t per_thread) {
  std::atomic<size_t> ran{0};  // outlives the pool
  auto built = Builder("race").max_thread_count(2).build_future_pool();
  ASSERT_TRUE(built.ok());
  auto pool = std::move(built).value();
  std::vector<std::thread> spawners;
  for (int s = 0; s < 2; ++s) {
    spawners.emplace_back([&] {
      for (size_t i = 0; i < per_thread; ++i) {
        pool->spawn(CountRun{&ran});
        if (i % 4096 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (auto& t : spawners) t.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran.load() != 2 * per_thread && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(ran.load(), 2 * per_thread);
}

}  // namespace dwirl::pool::testing
