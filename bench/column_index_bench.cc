// The column index on fixed workloads: rank_if_exists over dense and sparse
// blocks (random rows, half of them present), a select pass over every
// rank, writing the optional index of 1M rows, and writing the merged index
// of four stacked multivalued segments.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fulmex/columnar/column_index/column_index.h"
#include "fulmex/columnar/column_index/column_index_merge.h"
#include "fulmex/columnar/column_index/optional_index.h"

namespace {

namespace ci = fulmex::columnar::column_index;
namespace cv = fulmex::columnar::column_values;

// Row sets are generated from fixed seeds, serialized into memory and opened again, so the lookups
// run on the same encoded form that a reader would get. The rank and select benchmarks prepare
// their index outside the timed loop and vary the share of present rows; the two writing
// benchmarks time serialization itself. What counts as an item differs: queries, present rows or
// all rows, so the rates are not directly comparable.
constexpr uint32_t kRows = 1'048'576;  // 16 blocks

// Present rows: `per_mille` of every block (sparse below 78, dense above).
std::vector<uint32_t> present_rows(uint32_t per_mille) {
  std::mt19937 rng(7);
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < kRows; ++r) {
    // Each row is drawn on its own, so the share is approximate: 50 per mille gives about 3,277 of
    // the 65,536 rows in a block. Walking r upwards leaves the list sorted and free of duplicates.
    if (rng() % 1000 < per_mille) rows.push_back(r);
  }
  return rows;
}

// The serialized bytes are moved into the OwnedBytes that the index is opened on, so nothing
// depends on the local writer afterwards.
ci::OptionalIndex open_index(const std::vector<uint32_t>& rows) {
  fulmex::common::VecWriter out;
  (void)ci::serialize_optional_index(cv::SpanIterable<uint32_t>(rows), kRows, out);
  return ci::open_optional_index(fulmex::ownedbytes::OwnedBytes(std::move(out).take())).value();
}

// Queries: half present rows, half random rows (mostly absent when sparse).
std::vector<uint32_t> queries_for(const std::vector<uint32_t>& rows) {
  std::mt19937 rng(11);
  std::vector<uint32_t> queries(1 << 16);
  for (size_t i = 0; i < queries.size(); ++i) {
    // rows must not be empty, or the modulo divides by zero. Random rows can be present too: at
    // 500 per mille about three quarters of all queries hit, at 5 per mille just over half.
    queries[i] = i % 2 == 0 ? rows[rng() % rows.size()] : rng() % kRows;
  }
  return queries;
}

void BM_RankIfExists(benchmark::State& state) {
  std::vector<uint32_t> rows = present_rows(static_cast<uint32_t>(state.range(0)));
  ci::OptionalIndex index = open_index(rows);
  std::vector<uint32_t> queries = queries_for(rows);
  for (auto _ : state) {
    uint64_t sum = 0;
    // An absent row has no rank and adds 0, so hits and misses go through the same loop.
    for (uint32_t q : queries) sum += index.rank_if_exists(q).value_or(0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
  // The first block stands for the rest, as every row is drawn with the same probability.
  state.SetLabel(index.block_metas()[0].dense ? "dense blocks" : "sparse blocks");
}
BENCHMARK(BM_RankIfExists)->Arg(500)->Arg(50)->Arg(5);

void BM_SelectPass(benchmark::State& state) {
  std::vector<uint32_t> rows = present_rows(static_cast<uint32_t>(state.range(0)));
  ci::OptionalIndex index = open_index(rows);
  for (auto _ : state) {
    // A new cursor for each pass, because the ranks start again from 0 and then only rise.
    ci::OptionalIndexSelectCursor cursor = index.select_cursor();
    uint64_t sum = 0;
    for (uint32_t k = 0; k < index.num_non_nulls(); ++k) sum += cursor.select(k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * index.num_non_nulls()));
}
BENCHMARK(BM_SelectPass)->Arg(500)->Arg(50);

void BM_SerializeOptionalIndex(benchmark::State& state) {
  std::vector<uint32_t> rows = present_rows(500);
  for (auto _ : state) {
    fulmex::common::VecWriter out;
    (void)ci::serialize_optional_index(cv::SpanIterable<uint32_t>(rows), kRows, out);
    benchmark::DoNotOptimize(out.bytes().data());
  }
  // Items are the present rows, about 524,000, not the 1,048,576 rows covered.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_SerializeOptionalIndex);

// Four segments of 262,144 rows, each row holding 0 to 3 values.
void BM_SerializeStackedMerge(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<ci::ColumnIndex> columns;
  std::vector<uint32_t> row_counts;
  for (int s = 0; s < 4; ++s) {
    // offsets starts with 0 and so has one entry more than rows. Rows holding 2, 0 and 3 values
    // give rows {0, 2} and offsets {0, 2, 5}: the empty row appears in neither list.
    std::vector<uint32_t> rows, offsets{0};
    for (uint32_t r = 0; r < kRows / 4; ++r) {
      uint32_t n = rng() % 4;
      if (n == 0) continue;
      rows.push_back(r);
      offsets.push_back(offsets.back() + n);
    }
    ci::SerializableColumnIndex fresh = ci::SerializableMultivalueIndex{
        ci::SerializableOptionalIndex{std::make_unique<cv::SpanIterable<uint32_t>>(rows), kRows / 4},
        std::make_unique<cv::SpanIterable<uint32_t>>(offsets)};
    fulmex::common::VecWriter out;
    (void)ci::serialize_column_index(fresh, out);
    columns.push_back(ci::open_column_index(fulmex::ownedbytes::OwnedBytes(std::move(out).take()), 2).value());
    row_counts.push_back(kRows / 4);
  }
  // The order is built from the row counts, pushed in the same sequence as the columns, and stacks
  // the segments to 4 * 262,144 = 1,048,576 rows.
  ci::StackMergeOrder order = ci::StackMergeOrder::stack(row_counts);
  for (auto _ : state) {
    // The merge is inside the timed loop along with the write.
    ci::SerializableColumnIndex merged = ci::merge_column_index(columns, order).value();
    fulmex::common::VecWriter out;
    (void)ci::serialize_column_index(merged, out);
    benchmark::DoNotOptimize(out.bytes().data());
  }
  // Counts rows, including those without a value; a row holds 1.5 values on average.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_SerializeStackedMerge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
