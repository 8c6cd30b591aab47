// The columnar writer and reader on one U64 column of 1,000,000 rows (one
// value per row, values below 2^40 from a fixed seed): recording the values,
// serializing the file (into memory), both together, and opening the file
// and reading every value back through the reader.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fulmex/columnar/reader/columnar_reader.h"
#include "fulmex/columnar/writer/columnar_writer.h"
#include "fulmex/ownedbytes/file_slice.h"

namespace {

using fulmex::columnar::NumericalValue;
using fulmex::columnar::reader::Column;
using fulmex::columnar::reader::ColumnarReader;
using fulmex::columnar::writer::ColumnarWriter;
using fulmex::columnar::writer::ColumnType;

constexpr uint32_t kRows = 1'000'000;

const std::vector<uint64_t>& values() {
  static const std::vector<uint64_t> v = [] {
    std::mt19937_64 rng(7);
    std::vector<uint64_t> out(kRows);
    for (uint64_t& x : out) x = rng() >> 24;
    return out;
  }();
  return v;
}

void record_all(ColumnarWriter& w) {
  w.record_column_type("value", ColumnType::kU64, false);
  const std::vector<uint64_t>& v = values();
  for (uint32_t row = 0; row < kRows; ++row) w.record_numerical(row, "value", NumericalValue::u64(v[row]));
}

std::vector<uint8_t> written_file() {
  ColumnarWriter w;
  record_all(w);
  fulmex::common::VecWriter out;
  if (!w.serialize(kRows, out).ok()) std::abort();
  return std::move(out).take();
}

void BM_RecordU64(benchmark::State& state) {
  for (auto _ : state) {
    ColumnarWriter w;
    record_all(w);
    benchmark::DoNotOptimize(w.mem_usage());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RecordU64)->Unit(benchmark::kMillisecond);

void BM_RecordAndSerializeU64(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    ColumnarWriter w;
    record_all(w);
    fulmex::common::VecWriter out;
    if (!w.serialize(kRows, out).ok()) state.SkipWithError("serialize failed");
    bytes = out.bytes().size();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecordAndSerializeU64)->Unit(benchmark::kMillisecond);

void BM_SerializeU64(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ColumnarWriter w;
    record_all(w);
    fulmex::common::VecWriter out;
    state.ResumeTiming();
    if (!w.serialize(kRows, out).ok()) state.SkipWithError("serialize failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SerializeU64)->Unit(benchmark::kMillisecond);

void BM_OpenAndReadU64(benchmark::State& state) {
  const std::vector<uint8_t> file = written_file();
  const fulmex::ownedbytes::FileSlice slice = fulmex::ownedbytes::FileSlice::from(file);
  for (auto _ : state) {
    auto reader = ColumnarReader::open_inner(slice);
    auto handles = reader->all_column_handles();
    auto column = (*handles)[0].handle.open();
    const auto& col = std::get<Column<uint64_t>>(column->variant());
    uint64_t sum = 0;
    for (uint32_t row = 0; row < kRows; ++row) sum += *col.first(row);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OpenAndReadU64)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
