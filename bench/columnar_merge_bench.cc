// merge_column over 1,000,000 rows from four segments of 250,000 rows,
// written to a null output: the merge's own cost (index merge, the value
// traversals of the codec choice and the write).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "fulmex/columnar/merge/merge_column.h"
#include "fulmex/columnar/reader/columnar_reader.h"
#include "fulmex/columnar/writer/columnar_writer.h"
#include "fulmex/common/write.h"

namespace {

using namespace fulmex::columnar;
using reader::DynamicColumn;
using writer::ColumnType;

// Four small columnar files are written and opened once, and their single column is then merged
// again and again under a given row order. One shared routine does this for each benchmark; they
// differ just in column type and order. The order has to describe the same segments and row counts
// as the inputs.
constexpr uint32_t kSegments = 4;
constexpr uint32_t kRowsPerSegment = 250'000;

// The two vectors run in parallel: entry s of each belongs to segment s. The columns are optional
// by type, but make_inputs fills every one.
struct Inputs {
  std::vector<uint32_t> row_counts;
  std::vector<std::optional<DynamicColumn>> columns;
};

Inputs make_inputs(ColumnType type) {
  Inputs in;
  // One generator serves all segments, so their contents differ while each run stays the same.
  std::mt19937_64 rng(42);
  for (uint32_t s = 0; s < kSegments; ++s) {
    writer::ColumnarWriter w;
    w.record_column_type("c", type, false);
    for (uint32_t row = 0; row < kRowsPerSegment; ++row) {
      if (type == ColumnType::kStr) {
        // 5,000 possible terms over 250,000 rows repeat each about 50 times a segment, so the
        // segments share most of their terms.
        w.record_str(row, "c", "term" + std::to_string(rng() % 5000));
      } else {
        w.record_numerical(row, "c", NumericalValue::u64(rng() % 100000));
      }
    }
    fulmex::common::VecWriter out;
    if (!w.serialize(kRowsPerSegment, out).ok()) std::abort();
    auto r = reader::ColumnarReader::open_inner(fulmex::ownedbytes::FileSlice::from(out.bytes())).value();
    // Handle 0 is the column "c", the only one recorded.
    in.columns.push_back(r.all_column_handles().value().at(0).handle.open().value());
    in.row_counts.push_back(kRowsPerSegment);
  }
  return in;
}

void run(benchmark::State& state, ColumnType type, const column_index::MergeRowOrder& order) {
  const Inputs in = make_inputs(type);
  for (auto _ : state) {
    fulmex::common::NullWriter out;
    auto st = merge::merge_column(type, in.row_counts, in.columns, order, out);
    // An error ends the loop and marks the benchmark as failed, instead of reporting a time for an
    // unfinished merge.
    if (!st.ok()) state.SkipWithError(st.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kSegments} * kRowsPerSegment);
}

// Segments follow one another: row 0 of segment 1 becomes row 250,000 of the result.
column_index::MergeRowOrder stacked() {
  return column_index::StackMergeOrder::stack(std::vector<uint32_t>(kSegments, kRowsPerSegment));
}

void BM_MergeColumnU64Stacked(benchmark::State& state) { run(state, ColumnType::kU64, stacked()); }

void BM_MergeColumnU64Shuffled(benchmark::State& state) {
  // Every row survives, interleaved across the segments.
  column_index::ShuffleMergeOrder order;
  for (uint32_t row = 0; row < kRowsPerSegment; ++row) {
    // New row 4 * row + s comes from segment s, so new row 5 is row 1 of segment 1. Neighbouring
    // output rows thus come from different segments.
    for (uint32_t s = 0; s < kSegments; ++s) order.new_row_id_to_old_row_id.push_back({s, row});
  }
  // One entry per segment, left at its default.
  order.alive_bitsets.resize(kSegments);
  run(state, ColumnType::kU64, order);
}

void BM_MergeColumnStrStacked(benchmark::State& state) { run(state, ColumnType::kStr, stacked()); }

BENCHMARK(BM_MergeColumnU64Stacked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeColumnU64Shuffled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeColumnStrStacked)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
