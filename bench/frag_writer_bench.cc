// The per-event work in front of the engine: building a FulmexDoc and
// deciding its fate in the HandleSet, over 1,000,000 distinct 9-byte handles
// in random order plus 10% repeats, beside a plain std::map insert of the
// same keys. Then the pipeline metrics' update cost (a cached counter, a
// histogram, the event counter's label lookup) beside one relaxed atomic add.
//
// Aims: >= 1.5M rows/s per core for doc + set, the set within 2x the map,
// counter inc <= 20 ns, histogram observe <= 40 ns.
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn_shard/utils/metrics/metrics.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_shard/writer/fulmex_doc.h"
#include "vorn_shard/writer/handle_set.h"

namespace {

namespace writer = vorn::shard::writer;
namespace metrics = vorn::shard::utils::metrics;
using vorn::shard::utils::schema::test_columns::col;

constexpr size_t kDistinct = 1'000'000;

// A row handle: one tag byte, then the row id big-endian.
std::string handle_of(uint64_t id) {
  std::string h(9, '\0');
  h[0] = 'r';
  for (int b = 0; b < 8; ++b) h[1 + b] = static_cast<char>(id >> (56 - 8 * b));
  return h;
}

const std::vector<std::string>& events() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kDistinct + kDistinct / 10);
    for (uint64_t i = 0; i < kDistinct; ++i) out.push_back(handle_of(i * 7919));
    std::mt19937_64 rng(11);
    for (size_t i = 0; i < kDistinct / 10; ++i) out.push_back(out[rng() % kDistinct]);
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return all;
}

// One text index column and a big-integer key: the common table shape.
struct Row {
  Row() : meta({col(2, 15)}, {col(1, 8, 0, true)}) {
    schema = *meta.build_index_schema();
    fields.emplace(*writer::DocFields::resolve(schema, meta.index_columns(), meta.pk_columns()));
    raw.index_column_values = {{2, "a short line of text to index"}};
    raw.pk_column_values = {{1, "123456789"}};
  }
  vorn::shard::utils::schema::IndexMeta meta;
  fulmex::schema::Schema schema;
  std::optional<writer::DocFields> fields;
  writer::RawDoc raw;
};

void BM_FulmexDocAndHandleSet(benchmark::State& state) {
  const Row row;
  const auto& keys = events();
  for (auto _ : state) {
    writer::HandleSet set;
    uint64_t version = 0;
    for (const std::string& h : keys) {
      auto doc = writer::FulmexDoc::create(h, ++version, row.raw, *row.fields);
      benchmark::DoNotOptimize(set.insert(doc->handle, doc->version, true));
    }
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_FulmexDocAndHandleSet)->Unit(benchmark::kMillisecond);

void BM_FulmexDocCreate(benchmark::State& state) {
  const Row row;
  const std::string h = handle_of(42);
  uint64_t version = 0;
  for (auto _ : state) benchmark::DoNotOptimize(writer::FulmexDoc::create(h, ++version, row.raw, *row.fields));
}
BENCHMARK(BM_FulmexDocCreate);

void BM_HandleSetInsert(benchmark::State& state) {
  const auto& keys = events();
  for (auto _ : state) {
    writer::HandleSet set;
    uint64_t version = 0;
    for (const std::string& h : keys) benchmark::DoNotOptimize(set.insert(h, ++version, true));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_HandleSetInsert)->Unit(benchmark::kMillisecond);

void BM_StdMapInsert(benchmark::State& state) {
  const auto& keys = events();
  for (auto _ : state) {
    std::map<std::string, std::pair<uint64_t, bool>> map;
    uint64_t version = 0;
    for (const std::string& h : keys) benchmark::DoNotOptimize(map.insert({h, {++version, true}}));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_StdMapInsert)->Unit(benchmark::kMillisecond);

void BM_CachedCounterInc(benchmark::State& state) {
  for (auto _ : state) metrics::frag_operation_count(metrics::FragOperation::kFlushSuccess).inc();
}
BENCHMARK(BM_CachedCounterInc);

void BM_HistogramObserve(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) metrics::frag_operation_latency(metrics::FragLatency::kFlush).observe(v += 0.5);
}
BENCHMARK(BM_HistogramObserve);

void BM_EventCounterKnownType(benchmark::State& state) {
  for (auto _ : state) metrics::cdc_event_count("UPDATE").inc();
}
BENCHMARK(BM_EventCounterKnownType);

void BM_RelaxedAtomicAdd(benchmark::State& state) {
  static std::atomic<uint64_t> n{0};
  for (auto _ : state) n.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_RelaxedAtomicAdd);

}  // namespace

BENCHMARK_MAIN();
