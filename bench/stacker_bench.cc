// Arena hash map against absl::flat_hash_map on the same keys and the same
// count-per-key workload: 200,000 distinct term-like keys, each seen 5 times
// (one insert and four updates), in a fixed shuffled order.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>
#include <benchmark/benchmark.h>

#include "fulmex/stacker/arena_hashmap.h"
#include "fulmex/stacker/expull.h"

namespace {

using fulmex::stacker::ArenaHashMap;

// Replays one prebuilt list of key views against a new map on each iteration: two benchmarks count
// how often a key occurs, the third appends running numbers to a byte list per key. The list is
// built on first use and then shared, so all three see the same keys in the same order. Its views
// point into the strings of distinct, so that vector must stay unchanged once they are taken.
struct Workload {
  std::vector<std::string> distinct;
  std::vector<std::string_view> ops;
};

const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    std::mt19937_64 rng(42);
    constexpr std::size_t kKeys = 200'000;
    w.distinct.reserve(kKeys);
    for (std::size_t i = 0; i < kKeys; ++i) {
      // 4 to 16 bytes, like terms with a field prefix.
      std::string key = "t" + std::to_string(rng() % 100'000'000);
      // Adds 0 to 7 copies of one letter chosen by i: i = 27 gives 27 % 26 = 1, so 'b'.
      key += std::string(rng() % 8, static_cast<char>('a' + i % 26));
      key += std::to_string(i);
      w.distinct.push_back(std::move(key));
    }
    // Starts only when distinct is full, as growing it could move the strings under the views.
    // Five rounds over 200,000 keys give 1,000,000 operations.
    for (int round = 0; round < 5; ++round) {
      for (const auto& k : w.distinct) w.ops.emplace_back(k);
    }
    std::shuffle(w.ops.begin(), w.ops.end(), rng);
    return w;
  }();
  return w;
}

void BM_ArenaHashMapCount(benchmark::State& state) {
  const Workload& w = workload();
  for (auto _ : state) {
    // Built inside the timed loop, so growth from the small start and the teardown count towards
    // the result.
    ArenaHashMap map = ArenaHashMap::with_capacity(1 << 10);
    for (std::string_view k : w.ops) {
      map.mutate_or_create<std::uint32_t>(k, [](std::optional<std::uint32_t> v) { return v ? *v + 1 : 1; });
    }
    benchmark::DoNotOptimize(map.len());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.ops.size()));
}

void BM_AbslFlatHashMapCount(benchmark::State& state) {
  const Workload& w = workload();
  for (auto _ : state) {
    absl::flat_hash_map<std::string, std::uint32_t> map;
    map.reserve(1 << 9);  // the same half-full start as 1,024 arena slots
    // A new key starts at 0, so the increment makes it 1. Looking up by view builds a std::string
    // only when the key is inserted.
    for (std::string_view k : w.ops) ++map[absl::string_view(k.data(), k.size())];
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.ops.size()));
}

// Postings-like use: every key's value is a growing byte list.
void BM_ArenaHashMapPostings(benchmark::State& state) {
  const Workload& w = workload();
  for (auto _ : state) {
    ArenaHashMap map = ArenaHashMap::with_capacity(1 << 10);
    std::uint32_t doc = 0;
    for (std::string_view k : w.ops) {
      // Counts operations, not keys, so the numbers in each key's list rise strictly.
      ++doc;
      map.mutate_or_create<fulmex::stacker::ExpUnrolledLinkedList>(
          k, [&](std::optional<fulmex::stacker::ExpUnrolledLinkedList> old) {
            fulmex::stacker::ExpUnrolledLinkedList list = old.value_or(fulmex::stacker::ExpUnrolledLinkedList{});
            fulmex::stacker::ExpUnrolledLinkedListWriter(list, map.arena()).write_u32_vint(doc);
            // The writer worked on a local copy, so the map learns of the append only through this
            // return value.
            return list;
          });
    }
    benchmark::DoNotOptimize(map.len());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.ops.size()));
}

BENCHMARK(BM_ArenaHashMapCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AbslFlatHashMapCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArenaHashMapPostings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
