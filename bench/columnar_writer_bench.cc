// The columnar writer and reader on one U64 column of 1,000,000 rows (one
// value per row, values below 2^40 from a fixed seed): recording the values,
// serializing the file (into memory), both together, and opening the file
// and reading every value back through the reader.
//
// The BM_RecordMemory* cases compare what recording really takes from the
// allocator with what `mem_usage()` reports, for 1M U64 values in one
// column, 1M U64 values spread over 1,000 columns and 1M short texts (nearly
// all distinct) in one Str column. Heap use is read with mallinfo2() (glibc
// malloc: small-block arena plus mmapped blocks) before and after a fresh
// writer records; the transient peak of operator new (table growth keeps the
// old and the new table at once) is tracked by replacing the global
// operator new/delete in this binary.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "fulmex/columnar/reader/columnar_reader.h"
#include "fulmex/columnar/writer/columnar_writer.h"
#include "fulmex/ownedbytes/file_slice.h"

// Live and peak bytes handed out through operator new (usable sizes).
std::atomic<int64_t> g_new_live{0};
std::atomic<int64_t> g_new_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t live = g_new_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                       static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_new_peak.load();
  while (live > peak && !g_new_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void counted_free(void* p) {
  if (p == nullptr) return;
  g_new_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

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

int64_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

// Resident pages of the process, in bytes.
int64_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<int64_t>(resident) * 4096;
}

// Runs `record` on a fresh writer and reports the writer's own figure beside
// the heap it holds afterwards and the peak it needed on the way.
template <typename Record>
void measure_memory(benchmark::State& state, Record record) {
  double reported = 0, held = 0, peak = 0, resident = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t heap_before = heap_in_use();
    const int64_t rss_before = resident_bytes();
    const int64_t new_before = g_new_live.load();
    g_new_peak.store(new_before);
    state.ResumeTiming();
    {
      ColumnarWriter w;
      record(w);
      state.PauseTiming();
      reported = static_cast<double>(w.mem_usage());
      held = static_cast<double>(heap_in_use() - heap_before);
      // Arena pages only grow while recording, so the pages held at the end
      // plus the peak of everything else bounds the true peak from above.
      const int64_t new_growth = g_new_live.load() - new_before;
      const int64_t new_peak_growth = g_new_peak.load() - new_before;
      peak = held - static_cast<double>(new_growth) + static_cast<double>(new_peak_growth);
      resident = static_cast<double>(resident_bytes() - rss_before);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["mem_usage_bytes"] = reported;
  state.counters["allocated_bytes"] = held;
  state.counters["peak_bytes"] = peak;
  state.counters["resident_bytes"] = resident;
  state.counters["allocated_ratio"] = held / reported;
  state.counters["peak_ratio"] = peak / reported;
}

void BM_RecordMemoryU64OneColumn(benchmark::State& state) {
  measure_memory(state, [](ColumnarWriter& w) { record_all(w); });
}
BENCHMARK(BM_RecordMemoryU64OneColumn)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecordMemoryU64ThousandColumns(benchmark::State& state) {
  constexpr uint32_t kColumns = 1000;
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (uint32_t c = 0; c < kColumns; ++c) out.push_back("column_" + std::to_string(c));
    return out;
  }();
  measure_memory(state, [](ColumnarWriter& w) {
    const std::vector<uint64_t>& v = values();
    // One value per column per row: 1,000 rows of 1,000 values.
    for (uint32_t i = 0; i < kRows; ++i) {
      w.record_numerical(i / kColumns, names[i % kColumns], NumericalValue::u64(v[i]));
    }
  });
}
BENCHMARK(BM_RecordMemoryU64ThousandColumns)->Unit(benchmark::kMillisecond)->Iterations(3);

const std::vector<std::string>& short_texts() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> out;
    out.reserve(kRows);
    for (uint32_t i = 0; i < kRows; ++i) out.push_back("t" + std::to_string(values()[i] % 100'000'000));
    return out;
  }();
  return t;
}

void BM_RecordMemoryShortStr(benchmark::State& state) {
  short_texts();
  measure_memory(state, [](ColumnarWriter& w) {
    w.record_column_type("text", ColumnType::kStr, false);
    const std::vector<std::string>& t = short_texts();
    for (uint32_t row = 0; row < kRows; ++row) w.record_str(row, "text", t[row]);
  });
}
BENCHMARK(BM_RecordMemoryShortStr)->Unit(benchmark::kMillisecond)->Iterations(3);

// BM_RecordU64 with the freed arena pages kept by malloc instead of going
// back to the system: what is left is the record path itself, without the
// kernel's first touch of ~12 MB of fresh pages per writer (which dominates
// BM_RecordU64 on a virtual machine). Changes malloc settings for the rest
// of the process, so it is registered last.
void BM_RecordU64ReusedHeap(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  BM_RecordU64(state);
}
BENCHMARK(BM_RecordU64ReusedHeap)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
