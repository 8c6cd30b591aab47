// Transducer build and lookup speed on a fixed set of 1M sorted keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fulmex/fulmex-fst/raw/builder.h"
#include "fulmex/fulmex-fst/raw/fst.h"
#include "fulmex/fulmex-fst/raw/stream.h"

namespace {

using fulmex::fst::raw::Builder;
using fulmex::fst::raw::Fst;

// 1M distinct lowercase words of 4 to 14 letters, sorted: term-like keys
// with shared prefixes.
const std::vector<std::string>& keys() {
  // Built once, on the first call, and shared by all benchmarks.
  static const std::vector<std::string> k = [] {
    std::mt19937_64 rng(42);
    std::vector<std::string> out;
    out.reserve(1'100'000);
    // Draws 100,000 spare words to cover duplicates. These fall mostly among the 4-letter words:
    // about 100,000 draws from 456,976 possible ones lose some 10,000.
    for (size_t i = 0; i < 1'100'000; ++i) {
      std::string s;
      const size_t len = 4 + rng() % 11;
      for (size_t j = 0; j < len; ++j) s.push_back(static_cast<char>('a' + rng() % 26));
      out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // Drops the words that sort last. The list must still be longer than this here, or resize
    // would append empty strings and break the order.
    out.resize(1'000'000);
    return out;
  }();
  return k;
}

// Only a view: the string must outlive the span.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Inserts the keys in their sorted order, each with its position as value, and finishes the
// builder before taking the bytes from the writer.
std::vector<uint8_t> build_all() {
  fulmex::common::VecWriter w;
  auto b = Builder::new_type(w, 0);
  uint64_t ord = 0;
  for (const std::string& k : keys()) (void)b->insert(span_of(k), ord++);
  (void)b->into_inner();
  return std::move(w).take();
}

void BM_Build1MSortedKeys(benchmark::State& state) {
  // Generates the keys before timing starts.
  keys();
  size_t bytes = 0;
  for (auto _ : state) {
    const auto out = build_all();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys().size()));
  state.counters["fst_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Build1MSortedKeys)->Unit(benchmark::kMillisecond);

// Built on first use and then shared by the lookup and stream benchmarks, which both fetch it
// ahead of their timed loops.
const Fst& fst_1m() {
  static const Fst fst = *Fst::create(fulmex::ownedbytes::OwnedBytes(build_all()));
  return fst;
}

// Random keys among the 1M (arg 0), or among a hot set of 1024 keys whose
// paths stay in the CPU cache (arg 1).
void BM_RandomGet(benchmark::State& state) {
  const Fst& fst = fst_1m();
  std::mt19937_64 rng(7);
  // Both sizes are powers of two, so the mask below wraps the index: with 1024 entries, 1025 &
  // 1023 is 1.
  std::vector<uint32_t> order(state.range(0) == 0 ? 1 << 16 : 1 << 10);
  for (auto& o : order) o = static_cast<uint32_t>(rng() % keys().size());
  size_t i = 0;
  for (auto _ : state) {
    auto v = fst.get(span_of(keys()[order[i++ & (order.size() - 1)]]));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RandomGet)->Arg(0)->Arg(1);

void BM_StreamAll(benchmark::State& state) {
  const Fst& fst = fst_1m();
  for (auto _ : state) {
    fulmex::fst::raw::StreamWithState s(fst);
    size_t n = 0;
    while (s.next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys().size()));
}
BENCHMARK(BM_StreamAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
