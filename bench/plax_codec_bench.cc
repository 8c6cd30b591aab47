// The placement protocol's strict codec against protobuf's generated parser
// and serializer on the same bytes: 1,000 metapb::Store records of five
// labels each (about 210 KB), the same 1,000 stores as one
// GetAllStoresResponse, and one fully filled StoreHeartbeatRequest (every
// statistics field, 100 peer statistics, 100 peer reports with their raft and
// region states). Our decode is the wire walk plus protobuf's parse of the
// canonical bytes; our encode is the descriptor-driven two-pass encoder
// (protobuf's own passes where its serializer writes the same bytes). The
// targets are decode >= 0.5x and encode >= 0.7x of protobuf's speed in the
// same run: the "speed" counters of the *Speed benchmarks, which alternate
// the two sides.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "plax_proto/message_ops.h"
#include "plax_proto/metapb.pb.h"
#include "plax_proto/plaxpb.pb.h"
#include "proto_wire/decode.h"
#include "proto_wire/encode.h"

namespace {

// Number of records in every store-based benchmark. The addresses in make_stores stay valid IPv4
// up to 64,000 stores, where i / 250 would reach 256.
constexpr int kStores = 1000;

// Builds the records from the index alone, with no randomness, so every run encodes and decodes
// identical data.
std::vector<metapb::Store> make_stores() {
  std::vector<metapb::Store> stores(kStores);
  for (int i = 0; i < kStores; ++i) {
    metapb::Store& s = stores[static_cast<size_t>(i)];
    s.set_id(static_cast<uint64_t>(i + 1));
    s.set_address(fmt::format("10.0.{}.{}:20160", i / 250, i % 250));
    // Every tenth store is Offline, which makes 100 of the 1,000.
    s.set_state(i % 10 == 0 ? metapb::Offline : metapb::Up);
    const char* keys[] = {"zone", "rack", "host", "disk", "engine"};
    for (int l = 0; l < 5; ++l) {
      auto* label = s.add_labels();
      label->set_key(keys[l]);
      // The number is padded to four digits, so a given label key has the same value length in
      // every store. Store 143 gives (143 * 7 + 0) % 1000 = 1, hence "zone-0001".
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

// Built on the first call and then shared by all benchmarks. The vector is deliberately never
// deleted, so the reference stays valid until the process exits and no destructor runs at
// shutdown.
const std::vector<metapb::Store>& stores() {
  static const auto* s = new std::vector<metapb::Store>(make_stores());
  return *s;
}

// The stores' bytes; protobuf's and ours are the same for Store.
const std::vector<std::string>& encoded() {
  // One string per store, in the order of stores(), built once and kept for the life of the
  // process like the vector it comes from.
  static const auto* e = [] {
    auto* out = new std::vector<std::string>;
    for (const auto& s : stores()) out->push_back(vorn::proto_wire::encode(s));
    return out;
  }();
  return *e;
}

// Size of one full pass over the records. It walks all the strings on each call, so the benchmarks
// call it after their timed loop has ended.
int64_t total_bytes() {
  int64_t n = 0;
  for (const auto& e : encoded()) n += static_cast<int64_t>(e.size());
  return n;
}

void BM_DecodeStrict(benchmark::State& state) {
  // One message is the target for all records, here and in the protobuf counterpart, so neither
  // side is charged for constructing a new Store per record.
  metapb::Store s;
  for (auto _ : state) {
    for (const auto& e : encoded()) {
      auto r = vorn::proto_wire::decode_into(e, s, vorn::proto_wire::kPlaxRules);
      // Consuming the status keeps the compiler from discarding the decode as unused work.
      benchmark::DoNotOptimize(r.ok());
    }
  }
  // One iteration covers all the stores, so the iteration count times the size of a full pass
  // gives the bytes per second.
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
  // An encode benchmark has no input bytes, so throughput is counted by the encoded size of the
  // same stores.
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
  // The braces matter: a default-initialized duration would hold an indeterminate value, and both
  // are only ever added to.
  Clock::duration ours_time{}, theirs_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    // This one reading ends our side and starts protobuf's, so no time falls between the two
    // measurements.
    const auto t1 = Clock::now();
    theirs();
    const auto t2 = Clock::now();
    ours_time += t1 - t0;
    theirs_time += t2 - t1;
  }
  // A ratio of total times, not a mean of per-iteration ratios. Time is inverse to speed, so
  // protobuf's time goes on top: 50 ms for protobuf against 100 ms for ours gives 0.5, half its
  // speed.
  state.counters["speed"] =
      static_cast<double>(theirs_time.count()) / static_cast<double>(ours_time.count());
}

void BM_DecodeSpeed(benchmark::State& state) {
  // Both lambdas capture this message by reference and decode into it in turn, so each side starts
  // from an object the other has just filled.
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

// The same stores gathered in a single message, so the decoder meets them as nested fields of one
// large input instead of 1,000 small ones. Each store is copied in, which leaves the shared vector
// unchanged.
const plaxpb::GetAllStoresResponse& all_stores() {
  static const auto* r = [] {
    auto* out = new plaxpb::GetAllStoresResponse;
    out->mutable_header()->set_cluster_id(7);
    for (const auto& s : stores()) *out->add_stores() = s;
    return out;
  }();
  return *r;
}

const std::string& all_stores_bytes() {
  static const auto* b = new std::string(vorn::proto_wire::encode(all_stores()));
  return *b;
}

void BM_GetAllStoresDecodeSpeed(benchmark::State& state) {
  plaxpb::GetAllStoresResponse r;
  // Fetched before compare starts, so building and encoding the response is not part of either
  // side's time.
  const std::string& bytes = all_stores_bytes();
  compare(
      state,
      [&] {
        benchmark::DoNotOptimize(
            vorn::proto_wire::decode_into(bytes, r, vorn::proto_wire::kPlaxRules).ok());
      },
      [&] { benchmark::DoNotOptimize(r.ParseFromString(bytes)); });
  // Doubled because each iteration decodes the bytes twice, once per side. The reported rate
  // therefore covers both decoders together; only "speed" separates them.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()) * 2);
}
BENCHMARK(BM_GetAllStoresDecodeSpeed);

// Sets eleven consecutive values from base + 1, so every counter is non-zero even when base is 0.
void fill_query_stats(plaxpb::QueryStats& q, uint64_t base) {
  q.set_gets(base + 1);
  q.set_scans(base + 2);
  q.set_puts(base + 3);
  q.set_deletes(base + 4);
  q.set_range_deletes(base + 5);
  q.set_locks(base + 6);
  q.set_rollbacks(base + 7);
  q.set_prewrites(base + 8);
  q.set_commits(base + 9);
  q.set_coprocessor_reads(base + 10);
  q.set_others(base + 11);
}

metapb::Region bench_region(uint64_t id) {
  metapb::Region r;
  r.set_id(id);
  // A region ends where the next one starts: id 1000 covers t_00001000_r to t_00001001_r. Zero
  // padding makes the byte order of the keys follow the ids.
  r.set_start_key(fmt::format("t_{:08}_r", id));
  r.set_end_key(fmt::format("t_{:08}_r", id + 1));
  r.mutable_counters()->set_membership_counter(id % 7 + 1);
  r.mutable_counters()->set_range_counter(id % 11 + 1);
  for (uint64_t p = 0; p < 3; ++p) {
    auto* peer = r.add_peers();
    // Multiplying by ten leaves room for the three peers, so peer ids never collide between
    // regions: region 1000 has 10000, 10001 and 10002.
    peer->set_id(id * 10 + p);
    peer->set_store_id(p + 1);
  }
  return r;
}

// Every field of StoreStats set, with lists of realistic length, and a store
// report of 100 peers.
plaxpb::StoreHeartbeatRequest full_store_heartbeat() {
  plaxpb::StoreHeartbeatRequest req;
  plaxpb::RequestHeader header;
  header.set_cluster_id(7);
  plaxpb::set_header(req, header);
  plaxpb::StoreStats& s = *req.mutable_stats();
  s.set_store_id(4);
  // The ull suffix is required, since shifting a 32-bit int by 40 is undefined. Capacity is 4 TiB,
  // which the 3 TiB available and 1 TiB used below add up to.
  s.set_capacity(4ull << 40);
  s.set_available(3ull << 40);
  s.set_region_count(12000);
  s.set_sending_snap_count(2);
  s.set_receiving_snap_count(3);
  s.set_start_time(1700000000);
  s.set_applying_snap_count(1);
  s.set_is_busy(true);
  s.set_used_size(1ull << 40);
  s.set_written_bytes(123456789);
  s.set_written_keys(98765);
  s.set_read_bytes(223456789);
  s.set_read_keys(198765);
  plaxpb::mut_interval(s).set_start_secs(1700000000);
  plaxpb::mut_interval(s).set_end_secs(1700000010);
  const char* pairs[] = {"raftstore", "apply", "grpc-server", "scheduler", "unified-read-pool",
                         "sst-importer", "snap-handler", "store-writer"};
  // The four lists must share one element type for this loop to compile. Each gets the same eight
  // keys, with v restarting at 1, so the values run from 1000 for raftstore to 8000 for
  // store-writer.
  for (auto* list : {s.mutable_cpu_usages(), s.mutable_read_io_rates(),
                     s.mutable_write_io_rates(), s.mutable_op_latencies()}) {
    uint64_t v = 1;
    for (const char* key : pairs) {
      auto* pair = list->Add();
      pair->set_key(key);
      pair->set_value(v++ * 1000);
    }
  }
  for (uint64_t i = 0; i < 100; ++i) {
    auto* p = s.add_peer_stats();
    // Regions 1000 to 1099, the same ids that the peer reports below use.
    p->set_region_id(1000 + i);
    p->set_read_keys(i * 3);
    p->set_read_bytes(i * 300);
    fill_query_stats(*p->mutable_query_stats(), i);
    p->set_written_keys(i * 2);
    p->set_written_bytes(i * 200);
  }
  fill_query_stats(*s.mutable_query_stats(), 1000);
  s.set_slow_score(1);
  for (uint64_t i = 0; i < 16; ++i) s.add_damaged_regions(5000 + i);
  s.set_is_apply_busy(true);
  for (uint64_t i = 0; i < 8; ++i) {
    auto* snap = s.add_snapshot_stats();
    snap->set_region_id(2000 + i);
    snap->set_generate_secs(i + 1);
    snap->set_send_secs(i + 2);
    snap->set_total_secs(i + 3);
    // The index is 64 bits wide and shifted to whole MiB, so sizes run from 0 to 7 MiB.
    snap->set_transport_size(i << 20);
  }
  s.mutable_slow_trend()->set_cause_value(1.25);
  s.mutable_slow_trend()->set_cause_rate(-0.5);
  s.mutable_slow_trend()->set_result_value(3.5);
  s.mutable_slow_trend()->set_result_rate(0.125);
  s.set_is_grpc_paused(true);
  s.set_disk_used_size(1ull << 39);
  s.set_network_slow_score(2);

  plaxpb::StoreReport report;
  report.set_step(3);
  for (uint64_t i = 0; i < 100; ++i) {
    auto* peer = report.add_peer_reports();
    auto* raft = peer->mutable_raft_local_state();
    raft->mutable_hard_state()->set_term(6);
    raft->mutable_hard_state()->set_vote(i % 3 + 1);
    // Commit matches the applied index set at the end of the loop, and the last index is five
    // entries ahead: peer 3 has 10003, 10003 and 10008.
    raft->mutable_hard_state()->set_commit(10000 + i);
    raft->set_last_index(10005 + i);
    auto* region = peer->mutable_region_local_state();
    region->set_state(raft_serverpb::PeerNormal);
    *region->mutable_region() = bench_region(1000 + i);
    // Ten of the 100 peers carry a merge record, whose target is the peer's own region: peer 20
    // records source 920 and target 1020.
    if (i % 10 == 0) {
      // The source peer is copied out of a temporary region, which lives until the end of that
      // statement, so no reference to it may be kept.
      auto* merged = region->add_merged_records();
      merged->set_source_region_id(900 + i);
      *merged->add_source_peers() = bench_region(900 + i).peers(0);
      merged->set_target_region_id(1000 + i);
      merged->set_index(77);
    }
    peer->set_applied_index(10000 + i);
  }
  // The report is moved from here, so it has to be complete by now and must not be read
  // afterwards.
  plaxpb::set_store_report(req, std::move(report));
  req.mutable_dr_auto_sync_status()->set_state(replication_modepb::StateAsync);
  req.mutable_dr_auto_sync_status()->set_state_id(9);
  return req;
}

void BM_StoreHeartbeatEncodeSpeed(benchmark::State& state) {
  // The request is built and measured once, outside the timed loop, and is const, so both
  // serializers read the same unchanged message.
  const plaxpb::StoreHeartbeatRequest req = full_store_heartbeat();
  const size_t size = vorn::proto_wire::encode(req).size();
  compare(
      state, [&] { benchmark::DoNotOptimize(vorn::proto_wire::encode(req)); },
      [&] { benchmark::DoNotOptimize(req.SerializeAsString()); });
  // Size of a single encoded request, reported for scale; it is not a throughput.
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_StoreHeartbeatEncodeSpeed);

}  // namespace

BENCHMARK_MAIN();
