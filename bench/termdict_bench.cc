// Term-info decoding speed on a fixed dictionary of 1M terms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "fulmex/src/termdict/term_dictionary.h"

namespace {

using fulmex::termdict::TermDictionary;
using fulmex::termdict::TermInfo;

// Built on first use and shared by both benchmarks, so its million insertions are paid for once.
const TermDictionary& dict() {
  static const TermDictionary d = [] {
    fulmex::common::VecWriter w;
    auto b = fulmex::termdict::TermDictionaryBuilder::create(w);
    std::mt19937_64 rng(3);
    uint64_t p = 0, q = 0;
    char key[16];
    for (uint32_t i = 0; i < 1'000'000; ++i) {
      // Zero padding makes byte order equal numeric order: "t00000009" sorts before "t00000010",
      // while unpadded "t9" would sort after "t10". Keys are therefore inserted in ascending
      // order.
      const int n = std::snprintf(key, sizeof key, "t%08u", i);
      (void)b->insert_key({reinterpret_cast<const uint8_t*>(key), static_cast<size_t>(n)});
      // The first range has 1 to 2000 bytes and is never empty; the second has 0 to 9999. Each
      // starts where the previous term's ended, so offsets only grow.
      const uint64_t pl = 1 + rng() % 2000, ql = rng() % 10000;
      (void)b->insert_value(TermInfo{static_cast<uint32_t>(1 + rng() % 5000), {p, p + pl}, {q, q + ql}});
      p += pl;
      q += ql;
    }
    (void)b->finish();
    return *TermDictionary::open(fulmex::ownedbytes::FileSlice::from(std::move(w).take()));
  }();
  return d;
}

// Random ordinals among all 1M (arg 0), or among 1024 whose blocks stay in
// the CPU cache (arg 1).
void BM_TermInfoFromOrd(benchmark::State& state) {
  const TermDictionary& d = dict();
  std::mt19937_64 rng(9);
  // Both sizes, 65536 and 1024, are powers of two, so the mask in the loop works as a cheap
  // modulo.
  std::vector<uint32_t> ords(state.range(0) == 0 ? 1 << 16 : 1 << 10);
  for (auto& o : ords) o = static_cast<uint32_t>(rng() % d.num_terms());
  size_t i = 0;
  for (auto _ : state) {
    auto info = d.term_info_from_ord(ords[i++ & (ords.size() - 1)]);
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TermInfoFromOrd)->Arg(0)->Arg(1);

void BM_TermDictionaryGet(benchmark::State& state) {
  const TermDictionary& d = dict();
  std::mt19937_64 rng(10);
  char key[16];
  std::vector<std::string> probes;
  for (int j = 0; j < 4096; ++j) {
    // Probes are drawn from the inserted key range, so this measures successful lookups, not
    // misses.
    const int n = std::snprintf(key, sizeof key, "t%08u", static_cast<uint32_t>(rng() % d.num_terms()));
    probes.emplace_back(key, static_cast<size_t>(n));
  }
  size_t i = 0;
  for (auto _ : state) {
    // 4095 is the number of probes less one; the index wraps to the first probe after the last.
    const std::string& k = probes[i++ & 4095];
    auto info = d.get({reinterpret_cast<const uint8_t*>(k.data()), k.size()});
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TermDictionaryGet);

}  // namespace

BENCHMARK_MAIN();
