// Deduplication's in-memory walk: 4 inputs of 1,048,576 handles of 20 bytes
// each, every input sharing 10% of its handles with the next one (the newer
// holder keeps them). Measures trimming every list to the shard range and
// the stream walk that finds the superseded handles, in handles per second
// over all inputs, and the heap the flat handle lists hold beside the aim of
// 1.5 x the handle bytes + 16 bytes per handle.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn_shard/compactor/frag_utils.h"
#include "vorn_shard/compactor/handle_list.h"

namespace {

using vorn::shard::compactor::collect_obsolete;
using vorn::shard::compactor::DeletedSet;
using vorn::shard::compactor::HandleList;
using vorn::shard::compactor::trim_range;
using vorn::shard::utils::handle::HandleRange;

constexpr size_t kInputs = 4;
constexpr uint64_t kPerInput = 1'048'576;
constexpr uint64_t kStride = kPerInput - kPerInput / 10;  // 10% overlap with the next input
constexpr size_t kHandleLen = 20;

// An 8-byte big-endian row number, then 12 bytes derived from it, so equal
// numbers give equal handles and the order is the number's.
void append_handle(HandleList& list, uint64_t row) {
  char h[kHandleLen];
  for (int b = 0; b < 8; ++b) h[b] = static_cast<char>(row >> (56 - 8 * b));
  uint64_t x = row * 0x9e3779b97f4a7c15ull;
  for (size_t b = 8; b < kHandleLen; ++b) {
    h[b] = static_cast<char>(x);
    x = (x >> 8) | (x << 56);
  }
  list.push_back(std::string_view(h, kHandleLen));
}

std::vector<HandleList> make_inputs() {
  std::vector<HandleList> inputs(kInputs);
  for (size_t i = 0; i < kInputs; ++i) {
    inputs[i].reserve(kPerInput, kPerInput * kHandleLen);
    for (uint64_t r = 0; r < kPerInput; ++r) append_handle(inputs[i], 1 + i * kStride + r);
  }
  return inputs;
}

void BM_DedupWalk(benchmark::State& state) {
  const std::vector<HandleList> base = make_inputs();
  const HandleRange range = *HandleRange::half_open(std::string(1, '\0'), std::string(8, '\xff'));
  const std::vector<DeletedSet> no_sets(kInputs);
  size_t peak_heap = 0;
  uint64_t deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<HandleList> lists = base;
    state.ResumeTiming();
    std::vector<HandleList> deletes(kInputs);
    for (size_t i = 0; i < kInputs; ++i) deletes[i] = trim_range(lists[i], range);
    collect_obsolete(no_sets, lists, deletes);
    state.PauseTiming();
    size_t heap = 0;
    deleted = 0;
    for (size_t i = 0; i < kInputs; ++i) {
      heap += lists[i].heap_bytes() + deletes[i].heap_bytes();
      deleted += deletes[i].size();
    }
    peak_heap = std::max(peak_heap, heap);
    benchmark::DoNotOptimize(deletes.data());
    state.ResumeTiming();
  }
  const double handles = static_cast<double>(kInputs * kPerInput);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kInputs * kPerInput));
  state.counters["handles_per_s"] = benchmark::Counter(handles, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["deleted"] = static_cast<double>(deleted);
  state.counters["heap_bytes_per_handle"] = static_cast<double>(peak_heap) / handles;
  state.counters["aim_bytes_per_handle"] = 1.5 * kHandleLen + 16;
}
BENCHMARK(BM_DedupWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same handles as one string per handle, the layout the lists replace:
// its heap per handle is the comparison for the flat lists' figure.
void BM_StringPerHandleFootprint(benchmark::State& state) {
  const std::vector<HandleList> base = make_inputs();
  double per_handle = 0;
  for (auto _ : state) {
    std::vector<std::string> strs = base[0].to_strings();
    // 32-byte string object plus a 32-byte heap block for 21 bytes.
    per_handle = static_cast<double>(strs.capacity() * sizeof(std::string) + strs.size() * 32) /
                 static_cast<double>(strs.size());
    benchmark::DoNotOptimize(strs.data());
  }
  state.counters["heap_bytes_per_handle"] = per_handle;
}
BENCHMARK(BM_StringPerHandleFootprint)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
