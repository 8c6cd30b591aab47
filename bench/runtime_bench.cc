// Byte readers of the row codec and byte escaping, on fixed workloads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/byte_readers.h"
#include "codec/memcomparable.h"
#include "quaro_util/escape.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The stored form of `data`: 8-byte groups with markers, last group padded.
std::vector<uint8_t> memcomparable_encode(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(i), data.begin() + static_cast<ptrdiff_t>(i + 8));
    out.push_back(0xFF);
  }
  size_t rest = data.size() - i;
  out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(i), data.end());
  out.insert(out.end(), 8 - rest, 0);
  out.push_back(static_cast<uint8_t>(0xFF - (8 - rest)));
  return out;
}

void BM_MemComparableDecode1KiB(benchmark::State& state) {
  auto encoded = memcomparable_encode(random_bytes(1024, 1));
  std::vector<uint8_t> dest(encoded.size());
  for (auto _ : state) {
    auto r = vorn::codec::MemComparableByteCodec::try_decode_first_internal(encoded, dest);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_MemComparableDecode1KiB);

void BM_VarU64DecodeOneByte(benchmark::State& state) {
  // 4096 one-byte values in a buffer walked by the returned counts.
  std::vector<uint8_t> buf = random_bytes(4096, 2);
  for (auto& b : buf) b &= 0x7F;
  buf.resize(4096 + 16, 0);  // every position has >= 10 bytes ahead: the fast path
  for (auto _ : state) {
    uint64_t sum = 0;
    size_t pos = 0;
    while (pos < 4096) {
      auto r = vorn::codec::NumberCodec::try_decode_var_u64({buf.data() + pos, buf.size() - pos});
      sum += r->first;
      pos += r->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_VarU64DecodeOneByte);

void BM_VarU64DecodeTenBytes(benchmark::State& state) {
  std::vector<uint8_t> buf(10, 0xFF);
  buf[9] = 0x01;
  for (auto _ : state) {
    auto r = vorn::codec::NumberCodec::try_decode_var_u64(buf);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VarU64DecodeTenBytes);

void BM_Escape(benchmark::State& state) {
  // Mostly printable text with a sprinkle of bytes that need escapes.
  auto bytes = random_bytes(64 * 1024, 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 != 0) bytes[i] = static_cast<uint8_t>(0x20 + bytes[i] % 0x5F);
  }
  for (auto _ : state) {
    auto s = quaro_util::escape(bytes);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Escape);

}  // namespace

BENCHMARK_MAIN();
