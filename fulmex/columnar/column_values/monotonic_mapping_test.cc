/*
 * Checks the order-keeping mappings between column types and their integer codes, first one value
 * at a time and then through whole columns. The column tests encode values, serialize them to a
 * blob in memory, load the blob as a typed column and compare reads and range queries with rows
 * worked out by hand. Further tests wrap a loaded column in a second mapping to present one
 * numeric type as another. Range results are row positions, and each query replaces what the
 * output vector held before.
 */
#include "fulmex/columnar/column_values/monotonic_mapping.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/columnar/column_values/u64_based.h"

namespace fulmex::columnar::column_values {
namespace {

using Ids = std::vector<uint32_t>;
// The top bit alone: the code of both int64 0 and +0.0, so negative inputs have codes below it.
constexpr uint64_t kTop = uint64_t{1} << 63;

template <typename T>
uint64_t code(T v) {
  return MonotonicallyMappableToU64<T>::to_u64(v);
}

// Pins exact codes, since they are what gets stored: a mapping that kept the order but gave other
// numbers would misread existing columns.
TEST(MonotonicMappingTest, CodeTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  uint64_t inf_bits = std::bit_cast<uint64_t>(inf);
  uint64_t neg_inf_bits = std::bit_cast<uint64_t>(-inf);
  EXPECT_EQ(code(0.0), kTop);
  // The bits of -0.0 are the sign bit alone. Negative doubles have all their bits flipped, which
  // gives 2^63 - 1, one below the code of +0.0.
  EXPECT_EQ(code(-0.0), kTop - 1);
  EXPECT_EQ(code(inf), inf_bits | kTop);
  // NaN has no place in the order of doubles, but its code does: positive NaN lands above
  // infinity, and negative NaN below minus infinity.
  EXPECT_GT(code(nan), code(inf));
  EXPECT_EQ(code(-inf), ~neg_inf_bits);
  EXPECT_LT(code(-nan), code(-inf));
  EXPECT_EQ(code(1.5), std::bit_cast<uint64_t>(1.5) ^ kTop);

  EXPECT_EQ(code(std::numeric_limits<int64_t>::min()), 0u);
  EXPECT_EQ(code(int64_t{-1}), kTop - 1);
  EXPECT_EQ(code(int64_t{0}), kTop);
  EXPECT_EQ(code(std::numeric_limits<int64_t>::max()), ~uint64_t{0});

  EXPECT_EQ(code(false), 0u);
  EXPECT_EQ(code(true), 1u);
  // Encoding a bool gives only 0 or 1, yet another nonzero code still decodes, to true.
  EXPECT_TRUE(MonotonicallyMappableToU64<bool>::from_u64(7));
  EXPECT_EQ(code(DateTime{-1}), kTop - 1);
  EXPECT_EQ(code(uint32_t{7}), 7u);
  // Decoding keeps the low 32 bits, so 2^32 + 9 comes back as 9.
  EXPECT_EQ(MonotonicallyMappableToU64<uint32_t>::from_u64((uint64_t{1} << 32) + 9), 9u);

  // Octet 0 is the most significant: 0x20 there lands at bit 120, and 0x01 in octet 15 is the
  // lowest byte. Numeric order is thus the byte order of the address.
  Ipv6Addr addr;
  addr.octets[15] = 0x01;
  addr.octets[0] = 0x20;
  u128 n = MonotonicallyMappableToU128<Ipv6Addr>::to_u128(addr);
  EXPECT_EQ(n, (static_cast<u128>(0x20) << 120) | 1);
  EXPECT_EQ(MonotonicallyMappableToU128<Ipv6Addr>::from_u128(n), addr);
}

TEST(MonotonicMappingTest, CodesKeepTheOrderAndRoundTrip) {
  std::mt19937_64 rng(2);
  std::vector<double> doubles = {-0.0, 0.0, -1e300, 1e300, 5e-324, -5e-324,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
  std::vector<int64_t> ints = {std::numeric_limits<int64_t>::min(), -1, 0, 1,
                               std::numeric_limits<int64_t>::max()};
  for (int i = 0; i < 500; ++i) {
    // Scales a random integer by a power of two from -100 to 99, to mix magnitudes and signs. The
    // fixed seed makes failures repeatable.
    doubles.push_back(std::ldexp(static_cast<double>(static_cast<int64_t>(rng())), int(rng() % 200) - 100));
    ints.push_back(static_cast<int64_t>(rng()));
  }
  for (double a : doubles) {
    // Compares bits, because -0.0 == 0.0 holds and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(MonotonicallyMappableToU64<double>::from_u64(code(a))),
              std::bit_cast<uint64_t>(a));
    // Each value is compared with both zeros and with the first two random doubles, which follow
    // the eight fixed ones.
    for (double b : {doubles[0], doubles[1], doubles[8], doubles[9]}) {
      // -0.0 < 0.0 is false, so this loop does not check that pair; CodeTable pins it.
      if (a < b) {
        EXPECT_LT(code(a), code(b)) << a << " " << b;
      }
    }
  }
  for (int64_t a : ints) {
    EXPECT_EQ(MonotonicallyMappableToU64<int64_t>::from_u64(code(a)), a);
    for (int64_t b : ints) {
      if (a < b) {
        ASSERT_LT(code(a), code(b));
      }
    }
  }
}

// Serializes with all the listed codecs on offer, so the writer picks one by size. EXPECT is used
// because ASSERT cannot appear in a function that returns a value.
std::vector<uint8_t> blob_of(const std::vector<uint64_t>& codes) {
  common::VecWriter out;
  EXPECT_TRUE(serialize_u64_based_column_values(std::span<const uint64_t>(codes),
                                                kColumnValuesCodecs, out)
                  .ok());
  return std::move(out).take();
}

// Stores only the codes of the values; the type comes back through the T given to the loader.
template <typename T>
std::shared_ptr<const ColumnValues<T>> typed_column(const std::vector<T>& values) {
  std::vector<uint64_t> codes;
  for (T v : values) codes.push_back(code(v));
  auto col = load_u64_based_column_values<T>(OwnedBytes(blob_of(codes)));
  EXPECT_TRUE(col.ok());
  return *col;
}

TEST(MonotonicMappingTest, TypedColumnsReadValuesAndQueryTypedBounds) {
  auto i64 = typed_column<int64_t>({-5, 3, -100, 7, 0});
  EXPECT_EQ(i64->get_val(2), -100);
  EXPECT_EQ(i64->min_value(), -100);
  EXPECT_EQ(i64->max_value(), 7);
  Ids out;
  // Both bounds are inclusive: -5 at row 0 and 3 at row 1 match, as does 0 at row 4, while -100
  // and 7 fall outside.
  i64->get_row_ids_for_value_range(-5, 3, 0, 5, out);
  EXPECT_EQ(out, (Ids{0, 1, 4}));

  auto f64 = typed_column<double>({-0.0, 0.0, -2.5, 1e10});
  EXPECT_TRUE(std::signbit(f64->get_val(0)));
  f64->get_row_ids_for_value_range(0.0, 1e11, 0, 4, out);
  EXPECT_EQ(out, (Ids{1, 3}));  // -0.0 sorts below +0.0

  auto flags = typed_column<bool>({true, false, true});
  flags->get_row_ids_for_value_range(true, true, 0, 3, out);
  EXPECT_EQ(out, (Ids{0, 2}));
  flags->get_row_ids_for_value_range(false, true, 0, 3, out);
  EXPECT_EQ(out, (Ids{0, 1, 2}));

  auto dates = typed_column<DateTime>({DateTime{-10}, DateTime{20}});
  EXPECT_EQ(dates->get_val(0), DateTime{-10});

  // The blob holds plain 64-bit codes, so it can be loaded as a narrower type when the values fit.
  auto offsets = load_u64_based_column_values<uint32_t>(OwnedBytes(blob_of({0, 3, 3, 9})));
  ASSERT_TRUE(offsets.ok());
  EXPECT_EQ((*offsets)->get_val(3), 9u);

  // Bulk reads go through the same values.
  std::vector<int64_t> got(3);
  // Positions need not ascend; results come back in the order asked.
  std::vector<uint32_t> positions = {4, 0, 2};
  i64->get_vals(positions, got);
  EXPECT_EQ(got, (std::vector<int64_t>{0, -5, -100}));
  // Zero positions with zero slots is a valid call.
  i64->get_vals({}, std::span<int64_t>());
  std::vector<std::optional<int64_t>> opt(2);
  i64->get_vals_opt(std::span<const uint32_t>(positions).first(2), opt);
  EXPECT_EQ(opt[0], 0);
  std::vector<int64_t> range(2);
  // The length of the output sets how many rows are read, here rows 1 and 2.
  i64->get_range(1, range);
  EXPECT_EQ(range, (std::vector<int64_t>{3, -100}));
  auto it = i64->iter();
  std::vector<int64_t> all;
  while (auto v = it.next()) all.push_back(*v);
  EXPECT_EQ(all, (std::vector<int64_t>{-5, 3, -100, 7, 0}));
}

std::shared_ptr<const ColumnValues<uint64_t>> u64_column(const std::vector<uint64_t>& codes) {
  return *load_u64_based_column_values<uint64_t>(OwnedBytes(blob_of(codes)));
}

// Presenting one numeric type as another: values convert, and range bounds
// find exactly the rows whose converted value lies within them.
TEST(MonotonicMappingTest, CoercedColumnsAnswerRangeQueriesExactly) {
  // 2^53 + 1 is the first integer a double cannot hold, so the last two rows convert to the same
  // double.
  auto u64 = u64_column({1, 2, 3, 4, uint64_t{1} << 53, (uint64_t{1} << 53) + 1});
  MonotonicMappingColumn<std::shared_ptr<const ColumnValues<uint64_t>>, MapU64ToF64> as_f64(u64);
  EXPECT_EQ(as_f64.get_val(2), 3.0);
  struct Case {
    double lo, hi;
    Ids expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A fractional lower bound must round up: 1.5 to 3.0 starts at the integer 2, so the row holding
  // 1 stays out. 3.5 to 3.9 contains no integer and must be empty, although both bounds truncate
  // to 3.
  for (const Case& c : {Case{1.5, 3.0, {1, 2}}, Case{-4.0, -1.0, {}}, Case{-1.0, 1.0, {0}},
                        Case{nan, 3.0, {}}, Case{3.5, 3.9, {}},
                        // 2^53 + 1 rounds to 2^53 as a float: both rows match.
                        Case{9007199254740992.0, 9007199254740992.0, {4, 5}}}) {
    // The stale 77 shows that the output is cleared even when no input maps into the range.
    Ids out = {77};
    as_f64.get_row_ids_for_value_range(c.lo, c.hi, 0, 6, out);
    EXPECT_EQ(out, c.expected) << c.lo << ".." << c.hi;
  }
  // A single inverse truncates toward zero and clamps to the integer type: 2.9 gives 2, -2.9 gives
  // -2, -3.0 as unsigned gives 0, and NaN gives 0.
  EXPECT_EQ(MapU64ToF64::inverse(-3.0), 0u);
  EXPECT_EQ(MapU64ToF64::inverse(2.9), 2u);
  EXPECT_EQ(MapU64ToF64::inverse(1e30), ~uint64_t{0});
  EXPECT_EQ(MapI64ToF64::inverse(-2.9), -2);
  EXPECT_EQ(MapI64ToF64::inverse(nan), 0);
  EXPECT_EQ(MapI64ToF64::inverse(-1e30), std::numeric_limits<int64_t>::min());

  auto i64 = typed_column<int64_t>({-3, 0, 2, 5});
  MonotonicMappingColumn<std::shared_ptr<const ColumnValues<int64_t>>, MapI64ToF64> i_as_f64(i64);
  Ids out;
  // -2.5 rounds up to -2, which leaves out the row holding -3.
  i_as_f64.get_row_ids_for_value_range(-2.5, 2.0, 0, 4, out);
  EXPECT_EQ(out, (Ids{1, 2}));

  // Non-negative signed values seen as unsigned: a query reaching past 2^63
  // still finds them.
  auto non_negative = typed_column<int64_t>({0, 9, 4});
  MonotonicMappingColumn<std::shared_ptr<const ColumnValues<int64_t>>, MapI64ToU64> as_u64(
      non_negative);
  as_u64.get_row_ids_for_value_range(4, ~uint64_t{0}, 0, 3, out);
  EXPECT_EQ(out, (Ids{1, 2}));
  // From 2^63 up there is no non-negative int64, so the range has no inverse and nothing matches.
  as_u64.get_row_ids_for_value_range(kTop, ~uint64_t{0}, 0, 3, out);
  EXPECT_EQ(out, Ids{});

  MonotonicMappingColumn<std::shared_ptr<const ColumnValues<uint64_t>>, MapU64ToI64> as_i64(
      u64_column({0, 9, 4}));
  // The negative lower bound has no unsigned counterpart, so the query effectively starts at 0 and
  // finds 0 and 4.
  as_i64.get_row_ids_for_value_range(std::numeric_limits<int64_t>::min(), 4, 0, 3, out);
  EXPECT_EQ(out, (Ids{0, 2}));
  as_i64.get_row_ids_for_value_range(-9, -1, 0, 3, out);
  EXPECT_EQ(out, Ids{});
}

// The upper bound 999 is just one below the smallest value, 1000. If a reader subtracted the
// minimum without comparing first, the unsigned result would wrap to a huge number and match every
// row.
TEST(MonotonicMappingTest, QueriesBelowTheMinimumFindNothingOnEveryCodec) {
  std::vector<uint64_t> codes(600);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = 1000 + 3 * i;
  for (CodecType type : {CodecType::kBitpacked, CodecType::kLinear, CodecType::kBlockwiseLinear}) {
    // A list of one codec forces that codec, whatever its estimated size.
    const CodecType list[] = {type};
    common::VecWriter out;
    ASSERT_TRUE(serialize_u64_based_column_values(std::span<const uint64_t>(codes), list, out).ok());
    auto col = *load_u64_based_column_values<uint64_t>(OwnedBytes(std::move(out).take()));
    Ids ids = {1};
    col->get_row_ids_for_value_range(0, 999, 0, 600, ids);
    EXPECT_EQ(ids, Ids{}) << int(type);
  }
}

// Unequal lengths are a caller error that ends the process with a message, not a returned error.
TEST(MonotonicMappingDeathTest, GetValsWithUnequalLengthsStops) {
  auto col = u64_column({1, 2, 3});
  std::vector<uint32_t> positions = {0, 1};
  std::vector<uint64_t> out(1);
  EXPECT_DEATH(col->get_vals(positions, out), "differ in length");
}

}  // namespace
}  // namespace fulmex::columnar::column_values
