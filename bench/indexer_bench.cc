// Segment bookkeeping costs: proposing merges over many segments, and the
// round trip of one task through the updater thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "base/log.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/merge_policy.h"
#include "fulmex/src/indexer/segment_updater.h"
#include "testing/temp_dir/temp_dir.h"

namespace {

using fulmex::index::SegmentId;
using fulmex::index::SegmentMeta;

std::vector<SegmentMeta> random_metas(fulmex::index::SegmentMetaRegistry& registry, size_t n) {
  std::mt19937 rng(42);
  std::vector<SegmentMeta> metas;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t docs = 1u << (rng() % 22);
    metas.push_back(registry.new_segment_meta(SegmentId::generate_random(), docs));
  }
  return metas;
}

void BM_LogMergePolicy(benchmark::State& state) {
  fulmex::index::SegmentMetaRegistry registry;
  const auto metas = random_metas(registry, static_cast<size_t>(state.range(0)));
  fulmex::indexer::LogMergePolicy policy;
  for (auto _ : state) benchmark::DoNotOptimize(policy.compute_merge_candidates(metas));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LogMergePolicy)->Arg(100)->Arg(10'000);

// One add-segment task scheduled and waited for: the cost of ordering a
// registration through the updater thread. Every task also lists the
// segments for the (empty) merge policy, so the register grows to 2,000.
void BM_AddSegmentRoundTrip(benchmark::State& state) {
  vorn::testing::TempDir folder("indexer-bench");
  fulmex::schema::SchemaBuilder builder;
  (void)builder.add_u64_field("n", fulmex::schema::NumericOptions().set_indexed());
  auto index = fulmex::index::Index::create_in_dir(folder.path(), std::move(builder).build());
  if (!index.ok()) {
    state.SkipWithError("index");
    return;
  }
  auto updater = fulmex::indexer::SegmentUpdater::create(
      *index, std::make_shared<fulmex::indexer::OpstampCounter>(0), nullptr, 4);
  if (!updater.ok()) {
    state.SkipWithError("updater");
    return;
  }
  updater->set_merge_policy(std::make_shared<fulmex::indexer::NoMergePolicy>());
  for (auto _ : state) {
    SegmentMeta meta = index->segment_registry().new_segment_meta(SegmentId::generate_random(), 10);
    auto done = updater->schedule_add_segment(fulmex::indexer::SegmentEntry(meta, nullptr)).wait();
    benchmark::DoNotOptimize(done.ok());
  }
}
BENCHMARK(BM_AddSegmentRoundTrip)->Iterations(2'000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vorn::base::log::set_filter("warn");  // the updater logs every commit step at info
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
