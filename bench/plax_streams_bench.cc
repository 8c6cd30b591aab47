// The region heartbeat stream of the placement client against the fake
// service on loopback.
//   BM_RegionHeartbeatEnqueue: one `region_heartbeat` built, polled and
//     queued (the caller's whole cost; aim: at most 2 us a call).
//   BM_FlushQueuedHeartbeats: 100,000 heartbeats queued at once, timed until
//     the service has received all of them (aim: at least 50,000 messages/s).
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "dwirl/future/block_on.h"
#include "plax_client/rpc_client.h"
#include "security/security.h"
#include "testing/fake_plax/fake_plax.h"

namespace {

using namespace std::chrono_literals;

struct Setup {
  std::unique_ptr<vorn::testing::FakePlax> fake;
  std::unique_ptr<plax_client::RpcClient> client;

  bool start() {
    auto f = vorn::testing::FakePlax::start();
    if (!f.ok()) return false;
    fake = std::move(f).value();
    plax_client::Config config;
    config.endpoints = {fake->endpoint()};
    config.retry_interval = 10ms;
    auto security = security::SecurityManager::create({}).value();
    auto c = dwirl::future::block_on(plax_client::RpcClient::new_async(config, nullptr, security));
    if (!c.ok()) return false;
    client = std::move(c).value();
    return true;
  }
  ~Setup() {
    client.reset();
    if (fake) fake->stop();
  }
};

plax_client::RegionHeartbeatStats stats() {
  plax_client::RegionHeartbeatStats s;
  s.written_bytes = 4096;
  s.written_keys = 16;
  s.approx_size = 96 << 20;
  s.interval_start_secs = 1'700'000'000;
  return s;
}

metapb::Region region(uint64_t id) {
  metapb::Region r;
  r.set_id(id);
  r.set_start_key("region-start-key");
  r.set_end_key("region-end-key");
  r.add_peers()->set_id(id * 10);
  return r;
}

// Copies every recorded message under the fake's lock, so it is asked
// seldom: a frequent copy of 100,000 messages would hold up the fake's reads.
size_t received(const vorn::testing::FakePlax& fake) {
  return fake.stream_messages(vorn::testing::kRegionHeartbeatPath).size();
}

void BM_RegionHeartbeatEnqueue(benchmark::State& state) {
  Setup s;
  if (!s.start()) {
    state.SkipWithError("no fake service or client");
    return;
  }
  const auto r = region(7);
  const auto st = stats();
  metapb::Peer leader;
  leader.set_id(70);
  uint64_t term = 0;
  for (auto _ : state) {
    auto done = dwirl::future::block_on(s.client->region_heartbeat(++term, r, leader, st, std::nullopt));
    if (!done.ok()) state.SkipWithError("heartbeat failed");
  }
  state.counters["us_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// A fixed 100,000 calls: an open-ended run would grow the queue without end
// (the sending task drains at the service's pace), timing page faults.
BENCHMARK(BM_RegionHeartbeatEnqueue)->Iterations(100000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_FlushQueuedHeartbeats(benchmark::State& state) {
  constexpr size_t kCount = 100'000;
  for (auto _ : state) {
    state.PauseTiming();
    Setup s;
    if (!s.start()) {
      state.SkipWithError("no fake service or client");
      return;
    }
    const auto r = region(7);
    const auto st = stats();
    state.ResumeTiming();
    const auto begun = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kCount; ++i) {
      auto done = dwirl::future::block_on(s.client->region_heartbeat(i, r, {}, st, std::nullopt));
      if (!done.ok()) state.SkipWithError("heartbeat failed");
    }
    const auto queued = std::chrono::steady_clock::now();
    const auto bound = begun + 120s;
    while (received(*s.fake) < kCount && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(250ms);
    const auto flushed = std::chrono::steady_clock::now();
    state.PauseTiming();
    const size_t got = received(*s.fake);
    const double secs = std::chrono::duration<double>(flushed - begun).count();
    state.counters["received"] = static_cast<double>(got);
    state.counters["messages_per_s"] = static_cast<double>(got) / secs;
    state.counters["queue_ms"] = std::chrono::duration<double, std::milli>(queued - begun).count();
    if (got < kCount) state.SkipWithError("the service did not receive every heartbeat");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FlushQueuedHeartbeats)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
