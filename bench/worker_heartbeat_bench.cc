// The heartbeat report of a large node: 10,000 shards and 100 running
// compactions of 20 fragments each, copied out of the registers (each under
// its own read lock) and encoded; and one shard registration against the
// fake meta service. Aims: the whole report under 5 ms, each lock held under
// 1 ms, a registration under 50 ms. The report's size is printed as a counter.
#include <benchmark/benchmark.h>

#include <chrono>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "worker/heartbeat.h"
#include "worker/worker_node_service.h"

namespace {

namespace asio = boost::asio;
using namespace vorn::worker;

// Answers with a fixed address and never suspends for a lookup, so leader discovery adds next to
// nothing to a measured registration.
class FixedLeader final : public LeaderLookup {
 public:
  explicit FixedLeader(std::string a) : a_(std::move(a)) {}
  asio::awaitable<vorn::base::Result<std::string>> get_leader_address() override { co_return a_; }

 private:
  std::string a_;
};

// Reports success for each added shard without starting anything, and has no writer to hand back
// from take_shard. This keeps shard writing out of the registration figure.
class NoWriters final : public ShardWriterSet {
 public:
  asio::awaitable<vorn::base::Status> add_shard(vorn::shard::utils::ShardMeta, vorn::shard::utils::schema::IndexMeta,
                                                vorn::shard::utils::GrpcMetaClient,
                                                std::shared_ptr<const vorn::shard::utils::frag_id::FragPathGenerator>,
                                                MetaReresolve) override {
    co_return vorn::base::ok_status();
  }
  asio::awaitable<std::unique_ptr<RemovedShardWriter>> take_shard(uint64_t) override { co_return nullptr; }
  asio::awaitable<void> shutdown() override { co_return; }
};

// A worker core wired to a fake meta service. Member order matters: members are destroyed in
// reverse, so the core goes first, then the service, and the runtime that executes their work goes
// last.
struct Node {
  vorn::testing::TestRuntime rt{2};
  std::unique_ptr<vorn::testing::FakeMetaService> meta = std::move(*vorn::testing::FakeMetaService::start());
  std::shared_ptr<WorkerNodeServiceCore> core;

  Node() {
    vorn::shard::config::WorkerServerConfig config;
    config.grpc_address = "http://10.0.0.1:9000";
    CoreOptions options;
    options.runtime.executor = rt.executor();
    // Created in the constructor body because it needs both the service's endpoint and the
    // runtime's executor, which the member initializers have set up by then.
    core = std::make_shared<WorkerNodeServiceCore>(config, std::make_unique<FixedLeader>(meta->endpoint()), options);
  }

  void fill(int shards, int compactions, int frags) {
    // The lambda captures nothing and takes all it needs as parameters. Those are copied into the
    // coroutine frame, so the coroutine does not depend on the lifetime of the lambda object.
    rt.run([](Node* n, int shards, int compactions, int frags) -> asio::awaitable<int> {
      {
        // The enclosing block ends this write guard's life before the next register is locked, so
        // the two locks are never held together.
        auto g = co_await n->core->shard_status->write();
        for (int i = 0; i < shards; ++i) {
          vorn::WorkerNodeShardStatus s;
          s.set_shard_id(i);
          s.set_start_key("t\x80\x00\x00\x00\x00\x00\x00\x07_r" + std::to_string(i));
          s.set_end_key("t\x80\x00\x00\x00\x00\x00\x00\x07_r" + std::to_string(i + 1));
          s.set_epoch(3);
          (*g)[i] = s;
        }
      }
      auto g = co_await n->core->running_compactions->write();
      for (int c = 0; c < compactions; ++c) {
        vorn::CompactFragRequest r;
        r.mutable_shard()->set_shard_id(c);
        r.set_table_id(7);
        r.set_index_id(8);
        r.set_worker("http://10.0.0.1:9000");
        for (int f = 0; f < frags; ++f) {
          auto* m = r.add_input_frags();
          // Gives each fragment its own number: with 20 fragments per compaction, c = 2 and f = 5
          // yield 1000045.
          m->set_frag_path("/data/t_7/i_8/f_" + std::to_string(1000000 + c * frags + f));
          // Three segments per fragment, with ids of 32 equal letters: all 'a', all 'b' and all
          // 'c'. Only their length and number matter for the size of the report.
          for (int s = 0; s < 3; ++s) m->add_segs()->set_seg_id(std::string(32, static_cast<char>('a' + s)));
        }
        // The key is derived from the request, so the request has to be complete by now. Two
        // requests with equal keys would leave one entry, the later one.
        auto key = *vorn::meta::writer::CompactionStateKey::from(r);
        (*g)[key] = RunningCompaction{r, true};
      }
      co_return 0;
    }(this, shards, compactions, frags));
  }
};

// The registers are filled once and only read in the loop, so each iteration encodes the same
// load: 10,000 shards, 2,000 input fragments and 6,000 segment ids.
void BM_HeartbeatReport(benchmark::State& state) {
  Node node;
  node.fill(10000, 100, 20);
  size_t bytes = 0;
  for (auto _ : state) {
    // Timed inside the task: the three copies and the encoding.
    auto timed = node.rt.run([](WorkerNodeServiceCore* core) -> asio::awaitable<std::pair<double, size_t>> {
      // Starting the clock here leaves out the time it takes to hand the task to the runtime and
      // to wake the calling thread.
      auto t0 = std::chrono::steady_clock::now();
      std::string addr = "http://10.0.0.1:9000";
      auto req = co_await collect_heartbeat_request(*core, addr, 0.25);
      std::string wire = req.SerializeAsString();
      // The clock is read before the request and the encoded string are destroyed, so freeing them
      // is not part of the figure.
      co_return std::pair{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), wire.size()};
    }(node.core.get()));
    // Takes seconds, which is what a duration<double> counts. UseManualTime on the registration
    // makes the benchmark report this value in place of its own clock.
    state.SetIterationTime(timed->first);
    bytes = timed->second;
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HeartbeatReport)->UseManualTime()->Unit(benchmark::kMillisecond);

// The longest lock hold of a report: the copy of the 10,000 shard statuses.
void BM_ShardStatusCopyUnderLock(benchmark::State& state) {
  Node node;
  node.fill(10000, 0, 0);
  for (auto _ : state) {
    // Timed inside the task: from the lock taken to the lock released.
    auto held = node.rt.run([](WorkerNodeServiceCore* core) -> asio::awaitable<double> {
      vorn::WorkerNodeHeartbeatRequest request;
      auto g = co_await core->shard_status->read();
      // Read after the lock is granted, so waiting for it is not counted, only the time it is
      // held.
      auto t0 = std::chrono::steady_clock::now();
      // The request is new in each iteration, so the figure includes the allocations made as its
      // list grows.
      for (const auto& [id, s] : *g) *request.add_shards() = s;
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }(node.core.get()));
    state.SetIterationTime(*held);
  }
}
BENCHMARK(BM_ShardStatusCopyUnderLock)->UseManualTime()->Unit(benchmark::kMillisecond);

// Counterpart of the shard benchmark for the other register: no shards, but 100 nested requests,
// each a deep copy of 20 fragments with three segment ids apiece.
void BM_CompactionCopyUnderLock(benchmark::State& state) {
  Node node;
  node.fill(0, 100, 20);
  for (auto _ : state) {
    auto held = node.rt.run([](WorkerNodeServiceCore* core) -> asio::awaitable<double> {
      vorn::WorkerNodeHeartbeatRequest request;
      auto g = co_await core->running_compactions->read();
      auto t0 = std::chrono::steady_clock::now();
      // Copies the stored request alone; the rest of the register entry is not touched.
      for (const auto& [k, e] : *g) *request.add_compactions()->mutable_request() = e.request;
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }(node.core.get()));
    state.SetIterationTime(*held);
  }
}
BENCHMARK(BM_CompactionCopyUnderLock)->UseManualTime()->Unit(benchmark::kMillisecond);

// One registration, the meta-service connection included.
void BM_AddShard(benchmark::State& state) {
  // One node serves all iterations, so the shards registered earlier remain in it while later ones
  // are added.
  Node node;
  auto dispatch = make_dispatch(std::make_unique<NoWriters>());
  auto paths = std::make_shared<const vorn::shard::utils::frag_id::FragPathGenerator>(
      "/data", std::make_unique<vorn::shard::utils::frag_id::FakeFragIDGenerator>(1));
  vorn::AddShardRequest r;
  auto* table = r.mutable_table_info();
  table->set_is_clustered(true);
  auto* pk = table->add_columns();
  pk->set_column_id(1);
  pk->set_type(8);
  pk->set_is_primary_key(true);
  r.mutable_index_info()->add_columns()->set_column_id(2);
  // Index 0 is the column that the line above has just added.
  r.mutable_index_info()->mutable_columns(0)->set_type(15);
  r.mutable_cdc_location()->set_bucket("cdc");
  r.mutable_upload_location()->set_bucket("up");
  uint64_t id = 0;
  for (auto _ : state) {
    // A new id each time, starting at 1, makes each iteration register another shard instead of
    // repeating the first.
    r.mutable_shard()->set_shard_id(++id);
    // Two layers can fail: the outer result tells whether the task ran to its end, the inner
    // status whether the registration was accepted. Both are tested.
    auto st = node.rt.run(node.core->add_shard(dispatch, r, paths, std::string("rpc")));
    if (!st || !st->ok()) state.SkipWithError("registration failed");
  }
}
BENCHMARK(BM_AddShard)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
