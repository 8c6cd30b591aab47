// The bit packer's hot paths on fixed workloads of 1M values: the range
// filter (decode and filter, and the filter alone on both paths), packing,
// and sequential single reads.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "fulmex/bitpacker/bit_packer.h"
#include "fulmex/bitpacker/bit_unpacker.h"
#include "fulmex/bitpacker/value_range_filter.h"

namespace {

using fulmex::bitpacker::BitPacker;
using fulmex::bitpacker::BitUnpacker;

// Seeded random values are masked to a bit width, packed into bytes and read back through a
// BitUnpacker, by range or one at a time. The width must be the same in all three steps, or the
// positions read would not match those written. Input is prepared before the timed loop, and rates
// count every value scanned, not just those that match. The filter benchmark leaves the packer out
// and works on plain 32-bit values.
constexpr uint32_t kValues = 1'000'000;

std::vector<uint64_t> random_values(unsigned num_bits) {
  std::mt19937_64 rng(42);
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case. For 9 bits the
  // mask is 512 - 1 = 511.
  uint64_t mask = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
  std::vector<uint64_t> values(kValues);
  for (uint64_t& v : values) v = rng() & mask;
  return values;
}

std::vector<uint8_t> pack(const std::vector<uint64_t>& values, unsigned num_bits) {
  fulmex::common::VecWriter out;
  BitPacker packer;
  // All values share one width, and close() comes after the last write and before the bytes are
  // taken.
  for (uint64_t v : values) (void)packer.write(v, static_cast<uint8_t>(num_bits), out);
  (void)packer.close(out);
  return std::move(out).take();
}

// Decoding plus filtering, a quarter of the values matching.
void BM_GetIdsForValueRange(benchmark::State& state) {
  auto num_bits = static_cast<unsigned>(state.range(0));
  std::vector<uint8_t> data = pack(random_values(num_bits), num_bits);
  BitUnpacker unpacker(static_cast<uint8_t>(num_bits));
  // This shift needs a width below 64, which the registered 8, 17 and 32 respect. For 8 bits max
  // is 255 and the range runs from 63 to 127.
  uint64_t max = (uint64_t{1} << num_bits) - 1;
  std::vector<uint32_t> out;
  for (auto _ : state) {
    unpacker.get_ids_for_value_range(max / 4, max / 2, 0, kValues, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}
BENCHMARK(BM_GetIdsForValueRange)->Arg(8)->Arg(17)->Arg(32);

// The filter alone on decoded values: 0 scalar, 1 AVX2.
void BM_FilterVals(benchmark::State& state) {
  bool avx2 = state.range(0) == 1;
  // Checked before any call, since AVX2 instructions fault on a CPU that lacks them.
  if (avx2 && !fulmex::bitpacker::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  // 20-bit values fit the 32-bit copy below without loss. They lie under 1,048,576, so the bounds
  // 262,144 and 524,288 again select about a quarter.
  std::vector<uint64_t> values = random_values(20);
  std::vector<uint32_t> decoded(values.begin(), values.end());
  std::vector<uint32_t> work(decoded.size());
  for (auto _ : state) {
    state.PauseTiming();
    // The filter is given a mutable buffer, so each pass starts from a fresh copy, made with the
    // timer paused. The sizes match, so the assignment needs no new allocation.
    work = decoded;
    state.ResumeTiming();
    size_t kept = avx2 ? fulmex::bitpacker::filter_vals_avx2(1 << 18, 1 << 19, 0, work.data(), work.size())
                       : fulmex::bitpacker::filter_vals_scalar(1 << 18, 1 << 19, 0, work.data(), work.size());
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}
BENCHMARK(BM_FilterVals)->Arg(0)->Arg(1);

void BM_Pack(benchmark::State& state) {
  auto num_bits = static_cast<unsigned>(state.range(0));
  std::vector<uint64_t> values = random_values(num_bits);
  for (auto _ : state) {
    fulmex::common::NullWriter sink;
    BitPacker packer;
    for (uint64_t v : values) (void)packer.write(v, static_cast<uint8_t>(num_bits), sink);
    (void)packer.close(sink);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}
BENCHMARK(BM_Pack)->Arg(9)->Arg(64);

void BM_UnpackSequential(benchmark::State& state) {
  auto num_bits = static_cast<unsigned>(state.range(0));
  std::vector<uint8_t> data = pack(random_values(num_bits), num_bits);
  BitUnpacker unpacker(static_cast<uint8_t>(num_bits));
  for (auto _ : state) {
    uint64_t sum = 0;
    // Adding up the results and handing the sum to DoNotOptimize keeps the compiler from dropping
    // the reads.
    for (uint32_t i = 0; i < kValues; ++i) sum += unpacker.get(i, data);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}
BENCHMARK(BM_UnpackSequential)->Arg(9)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
