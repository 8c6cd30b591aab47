// The columnar value codecs on fixed workloads: choosing and writing the
// codec for 1M codes, sequential reads through the typed interface, and the
// compact space of 1M IPv4-mapped addresses.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "fulmex/columnar/column_values/u128_based.h"
#include "fulmex/columnar/column_values/u64_based.h"

namespace {

namespace cv = fulmex::columnar::column_values;

// Synthetic codes are encoded to an in-memory blob, and the read benchmarks load that blob once
// and then query it repeatedly through the typed interface. The shape of the data and the list of
// codecs offered to the serializer together settle which encoding is measured. The address
// benchmark follows the same pattern with 128-bit values and times the encoding alone. All
// generators use fixed seeds, so runs see identical input.
constexpr uint32_t kCodes = 1'000'000;

// Timestamps-like codes: a rising line with noise (blockwise wins) or
// random small codes (bitpacked wins).
std::vector<uint64_t> make_codes(bool line) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> codes(kCodes);
  for (uint32_t i = 0; i < kCodes; ++i) {
    // The step of 1000 exceeds the noise of at most 499, so the line always rises: code 1 lies
    // between 1,600,000,001,000 and 1,600,000,001,499. The other shape stays below 100,000, which
    // fits in 17 bits.
    codes[i] = line ? 1'600'000'000'000ull + 1000ull * i + rng() % 500 : rng() % 100'000;
  }
  return codes;
}

// The list limits which codecs the serializer may use; a list of one forces that codec, whatever
// the data would favour.
std::vector<uint8_t> blob_of(const std::vector<uint64_t>& codes, std::span<const cv::CodecType> list) {
  fulmex::common::VecWriter out;
  (void)cv::serialize_u64_based_column_values(std::span<const uint64_t>(codes), list, out);
  return std::move(out).take();
}

void BM_SerializeCodes(benchmark::State& state) {
  std::vector<uint64_t> codes = make_codes(state.range(0) == 1);
  for (auto _ : state) {
    // Room for the whole blob up front: the figure is the codec's, not the
    // vector's regrowth.
    std::vector<uint8_t> buffer;
    // Nine bytes a code, one more than a raw 64-bit value takes. The reserved storage moves into
    // the writer with the vector.
    buffer.reserve(9 * kCodes);
    fulmex::common::VecWriter out(std::move(buffer));
    auto status = cv::serialize_u64_based_column_values(std::span<const uint64_t>(codes),
                                                        cv::kColumnValuesCodecs, out);
    benchmark::DoNotOptimize(status.ok());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCodes);
}
BENCHMARK(BM_SerializeCodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 0: bitpacked, 1: blockwise linear.
void BM_GetValSequential(benchmark::State& state) {
  // The argument switches the data as well as the codec: random codes for bitpacked, the rising
  // line for blockwise. The two results therefore differ in more than the codec.
  bool blockwise = state.range(0) == 1;
  // Named arrays, because the span passed to blob_of only points at them.
  const cv::CodecType bitpacked[] = {cv::CodecType::kBitpacked};
  const cv::CodecType blockwise_only[] = {cv::CodecType::kBlockwiseLinear};
  std::vector<uint8_t> blob = blob_of(make_codes(blockwise),
                                      blockwise ? std::span<const cv::CodecType>(blockwise_only)
                                                : std::span<const cv::CodecType>(bitpacked));
  auto values = *cv::load_u64_based_column_values<uint64_t>(fulmex::ownedbytes::OwnedBytes(blob));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kCodes; ++i) sum += values->get_val(i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCodes);
}
BENCHMARK(BM_GetValSequential)->Arg(0)->Arg(1);

void BM_GetRowIdsBitpacked(benchmark::State& state) {
  const cv::CodecType bitpacked[] = {cv::CodecType::kBitpacked};
  std::vector<uint8_t> blob = blob_of(make_codes(false), bitpacked);
  auto values = *cv::load_u64_based_column_values<uint64_t>(fulmex::ownedbytes::OwnedBytes(blob));
  std::vector<uint32_t> out;
  for (auto _ : state) {
    // Codes are uniform below 100,000, so this range matches about a quarter of the rows. The rate
    // still counts all rows.
    values->get_row_ids_for_value_range(25'000, 50'000, 0, kCodes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCodes);
}
BENCHMARK(BM_GetRowIdsBitpacked);

// 1M IPv4-mapped addresses in eight /16 networks, with repeats.
void BM_CompactSpaceBuild(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<cv::u128> addrs(kCodes);
  for (cv::u128& a : addrs) {
    // Networks 10.0 to 10.7 offer 8 * 65,536 = 524,288 distinct addresses, fewer than the million
    // drawn, so repeats are certain.
    uint32_t v4 = (uint32_t{10} << 24) | (static_cast<uint32_t>(rng() % 8) << 16) |
                  static_cast<uint32_t>(rng() % 65536);
    a = (cv::u128{0xFFFF} << 32) | v4;
  }
  // Built once outside the loop over addrs, and handed to the serializer again in each iteration.
  cv::SpanIterable<cv::u128> items{std::span<const cv::u128>(addrs)};
  for (auto _ : state) {
    fulmex::common::VecWriter out;
    auto status = cv::serialize_u128_based_column_values(items, out);
    benchmark::DoNotOptimize(status.ok());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCodes);
}
BENCHMARK(BM_CompactSpaceBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
