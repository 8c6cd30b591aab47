// Encoding and decoding the engine's VInt, which sits in the inner loops of
// postings and document decoding. Two value mixes: small values (below 2^14,
// 1-2 bytes, the common case of deltas and lengths) and values of every bit
// width from 0 to 64 (1-10 bytes).
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "fulmex/common/vint.h"

namespace {

using fulmex::common::VInt;

constexpr size_t kValues = 1'000'000;

std::vector<uint64_t> make_values(bool small) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> values(kValues);
  for (uint64_t& v : values) {
    v = small ? rng() % (1u << 14) : rng() >> (rng() % 64);
  }
  return values;
}

std::vector<uint8_t> encode_all(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) VInt::serialize_into_vec(v, out);
  return out;
}

void BM_VIntEncode(benchmark::State& state) {
  std::vector<uint64_t> values = make_values(state.range(0) == 0);
  // Slack at the end: serialize_into may write up to 10 bytes.
  std::vector<uint8_t> out(values.size() * VInt::kMaxLen + VInt::kMaxLen);
  for (auto _ : state) {
    size_t pos = 0;
    for (uint64_t v : values) {
      pos += VInt::serialize_into(v, std::span<uint8_t, VInt::kMaxLen>(out.data() + pos,
                                                                       VInt::kMaxLen));
    }
    benchmark::DoNotOptimize(pos);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void BM_VIntDecode(benchmark::State& state) {
  std::vector<uint64_t> values = make_values(state.range(0) == 0);
  std::vector<uint8_t> bytes = encode_all(values);
  for (auto _ : state) {
    std::span<const uint8_t> rest(bytes);
    uint64_t sum = 0;
    while (!rest.empty()) sum += *VInt::deserialize_u64(rest);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_VIntEncode)->ArgName("mixed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VIntDecode)->ArgName("mixed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
