// The placement protocol's strict codec against protobuf's generated parser
// and serializer on the same bytes: 1,000 metapb::Store records of five
// labels each (about 210 KB). Our decode is the wire walk plus protobuf's
// parse of the canonical bytes; our encode is the descriptor-driven two-pass
// encoder. The targets are decode >= 0.5x and encode >= 0.7x of protobuf's
// speed in the same run: the "speed" counters of BM_DecodeSpeed and
// BM_EncodeSpeed, which alternate the two sides.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "plax_proto/metapb.pb.h"
#include "proto_wire/decode.h"
#include "proto_wire/encode.h"

namespace {

constexpr int kStores = 1000;

std::vector<metapb::Store> make_stores() {
  std::vector<metapb::Store> stores(kStores);
  for (int i = 0; i < kStores; ++i) {
    metapb::Store& s = stores[static_cast<size_t>(i)];
    s.set_id(static_cast<uint64_t>(i + 1));
    s.set_address(fmt::format("10.0.{}.{}:20160", i / 250, i % 250));
    s.set_state(i % 10 == 0 ? metapb::Offline : metapb::Up);
    const char* keys[] = {"zone", "rack", "host", "disk", "engine"};
    for (int l = 0; l < 5; ++l) {
      auto* label = s.add_labels();
      label->set_key(keys[l]);
      label->set_value(fmt::format("{}-{:04}", keys[l], (i * 7 + l) % 1000));
    }
    s.set_version("7.5.1");
    s.set_peer_address(fmt::format("10.0.{}.{}:20161", i / 250, i % 250));
    s.set_status_address(fmt::format("10.0.{}.{}:20180", i / 250, i % 250));
    s.set_git_hash("3f1c2b7a9d0e4f5a6b7c8d9e0f1a2b3c4d5e6f70");
    s.set_start_timestamp(1700000000 + i);
    s.set_deploy_path("/opt/store/bin");
    s.set_last_heartbeat(1700000000000000000LL + i);
    s.set_node_state(metapb::Serving);
  }
  return stores;
}

const std::vector<metapb::Store>& stores() {
  static const auto* s = new std::vector<metapb::Store>(make_stores());
  return *s;
}

// The stores' bytes; protobuf's and ours are the same for Store.
const std::vector<std::string>& encoded() {
  static const auto* e = [] {
    auto* out = new std::vector<std::string>;
    for (const auto& s : stores()) out->push_back(vorn::proto_wire::encode(s));
    return out;
  }();
  return *e;
}

int64_t total_bytes() {
  int64_t n = 0;
  for (const auto& e : encoded()) n += static_cast<int64_t>(e.size());
  return n;
}

void BM_DecodeStrict(benchmark::State& state) {
  metapb::Store s;
  for (auto _ : state) {
    for (const auto& e : encoded()) {
      auto r = vorn::proto_wire::decode_into(e, s, vorn::proto_wire::kPlaxRules);
      benchmark::DoNotOptimize(r.ok());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_DecodeStrict);

void BM_DecodeProtobuf(benchmark::State& state) {
  metapb::Store s;
  for (auto _ : state) {
    for (const auto& e : encoded()) benchmark::DoNotOptimize(s.ParseFromString(e));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_DecodeProtobuf);

void BM_EncodeStrict(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : stores()) benchmark::DoNotOptimize(vorn::proto_wire::encode(s));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_EncodeStrict);

void BM_EncodeProtobuf(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : stores()) benchmark::DoNotOptimize(s.SerializeAsString());
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_EncodeProtobuf);

// Both sides of one comparison alternate inside every iteration, so a busy
// machine slows both alike; "speed" is ours as a fraction of protobuf's.
template <typename Ours, typename Theirs>
void compare(benchmark::State& state, Ours ours, Theirs theirs) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_time{}, theirs_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    theirs();
    const auto t2 = Clock::now();
    ours_time += t1 - t0;
    theirs_time += t2 - t1;
  }
  state.counters["speed"] =
      static_cast<double>(theirs_time.count()) / static_cast<double>(ours_time.count());
}

void BM_DecodeSpeed(benchmark::State& state) {
  metapb::Store s;
  compare(
      state,
      [&] {
        for (const auto& e : encoded()) {
          benchmark::DoNotOptimize(
              vorn::proto_wire::decode_into(e, s, vorn::proto_wire::kPlaxRules).ok());
        }
      },
      [&] {
        for (const auto& e : encoded()) benchmark::DoNotOptimize(s.ParseFromString(e));
      });
}
BENCHMARK(BM_DecodeSpeed);

void BM_EncodeSpeed(benchmark::State& state) {
  compare(
      state,
      [] {
        for (const auto& s : stores()) benchmark::DoNotOptimize(vorn::proto_wire::encode(s));
      },
      [] {
        for (const auto& s : stores()) benchmark::DoNotOptimize(s.SerializeAsString());
      });
}
BENCHMARK(BM_EncodeSpeed);

}  // namespace

BENCHMARK_MAIN();
