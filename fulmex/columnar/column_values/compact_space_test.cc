/*
 * Tests how a 128-bit column's values are split into covered ranges and blanks, and how the blob
 * built from that split is written, read back and queried. Most tests run a round trip: write_blob
 * serializes values given in row order, open or the loader turns the bytes into a reader, and rows
 * and range queries are compared with the input. The others feed the writer a space that is too
 * wide or an input that changes between traversals, or give the loader damaged bytes, and expect
 * an error. Random inputs use fixed seeds, so a failing round can be repeated.
 */
#include "fulmex/columnar/column_values/compact_space.h"

#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/columnar/column_values/u128_based.h"

namespace fulmex::columnar::column_values {
namespace {

using Bytes = std::vector<uint8_t>;
using Ids = std::vector<uint32_t>;
using Values = std::vector<u128>;
constexpr u128 kMax = ~u128{0};

struct Range {
  u128 start, end;
  uint32_t compact_start;
};

// Copies the covered ranges into the local Range, so a case can list its expected ranges as plain
// braces.
std::vector<Range> ranges_of(const CompactSpace& space) {
  std::vector<Range> out;
  for (const CoveredRange& r : space.ranges()) out.push_back({r.start, r.end, r.compact_start});
  return out;
}

// Comparing two vectors of Range needs this operator; argument-dependent lookup finds it because
// it sits in the same namespace as Range.
bool operator==(const Range& a, const Range& b) {
  return a.start == b.start && a.end == b.end && a.compact_start == b.compact_start;
}

// A failed write is recorded but does not stop the test, so the caller still gets whatever bytes
// were produced. The span only borrows `values`, which outlives the call.
Bytes write_blob(const Values& values) {
  common::VecWriter out;
  SpanIterable<u128> items{std::span<const u128>(values)};
  auto status = serialize_u128_based_column_values(items, out);
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().to_string());
  return std::move(out).take();
}

// Gives null when the blob does not load, so a caller has to check the pointer before using it.
std::shared_ptr<const ColumnValues<u128>> open(const Bytes& blob) {
  auto values = load_u128_based_column_values<u128>(OwnedBytes(blob));
  EXPECT_TRUE(values.ok()) << (values.ok() ? "" : values.error().to_string());
  return values.ok() ? *values : nullptr;
}

TEST(CompactSpaceTest, BlankSelectionExamples) {
  struct Case {
    const char* name;
    Values values;  // with repeats, in row order
    std::vector<Range> ranges;
    std::vector<uint32_t> codes;
    uint8_t num_bits;
  };
  Values thousand;
  // With 1000 rows, dropping both gaps cuts the code width from 8 bits (largest code 201) to 2
  // (largest code 3). That saves 6000 bits against 72 for two blanks, whereas the same three
  // values once each save too little to pay for one.
  for (int i = 0; i < 1000; ++i) thousand.push_back(u128(100 * (i % 3)));
  const std::vector<Case> cases = {
      {"one value repeated", {777, 777, 777}, {{777, 777, 1}}, {1, 1, 1}, 1},
      {"0 and the largest value", {0, kMax}, {{0, 0, 1}, {kMax, kMax, 2}}, {1, 2}, 2},
      {"0 100 200 once each", {0, 100, 200}, {{0, 200, 1}}, {1, 101, 201}, 8},
      {"0 100 200 with repeats", thousand, {{0, 0, 1}, {100, 100, 2}, {200, 200, 3}}, {1, 2, 3}, 2},
      {"gaps of one and two absent values stay covered", {10, 12, 15}, {{10, 15, 1}}, {1, 3, 6}, 3},
      {"no values", {}, {{0, 0, 1}}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // get_compact_space needs ascending, distinct values; the set provides both, while the repeats
    // still count through the size of c.values.
    std::set<u128> distinct(c.values.begin(), c.values.end());
    Values sorted(distinct.begin(), distinct.end());
    CompactSpace space =
        get_compact_space(sorted, static_cast<uint32_t>(c.values.size()), kCompactSpaceCostPerBlank);
    EXPECT_EQ(ranges_of(space), c.ranges);

    Bytes blob = write_blob(c.values);
    auto opened = load_u128_based_column_values<u128>(OwnedBytes(blob));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    // num_bits and space exist on the concrete reader, so the cast is needed, and a null result
    // means the loader picked another reader type.
    auto* reader = dynamic_cast<const CompactSpaceDecompressor*>(opened->get());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->num_bits(), c.num_bits);
    ASSERT_EQ(reader->num_vals(), c.values.size());
    bitpacker::BitUnpacker unpacker(c.num_bits);
    // The case with 1000 rows lists codes for its first three rows only, and the empty case lists
    // none.
    for (uint32_t i = 0; i < std::min<size_t>(c.codes.size(), 3); ++i) {
      EXPECT_EQ(reader->space().locate(c.values[i]).code, c.codes[i]);
    }
    for (uint32_t i = 0; i < c.values.size(); ++i) ASSERT_TRUE(reader->get_val(i) == c.values[i]);
  }
}

TEST(CompactSpaceTest, BlobBytesOfOneRepeatedValue) {
  // Pins the exact layout. The range start is stored as its distance from a previous end of 0,
  // hence 5, and the footer length counts 8 flag bytes, 4 bytes of bounds, count and width, and 3
  // bytes of ranges: 15.
  Bytes expected = {0x82, 0x01,  // two values, codec 1
                    0x03,        // codes 1, 1 at width 1
                    0, 0, 0, 0, 0, 0, 0, 0,  // flags
                    0x85, 0x85, 0x82, 0x01,  // min 5, max 5, 2 values, width 1
                    0x81, 0x85, 0x80,        // one range: start 5, length 0
                    0x0F, 0x00, 0x00, 0x00}; // footer length 15
  EXPECT_EQ(write_blob({5, 5}), expected);
}

TEST(CompactSpaceTest, RandomAddressSetsReadBackAndQueryLikeAScan) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 60; ++round) {
    // Islands of addresses: a few clusters far apart, some repeats.
    Values values;
    size_t clusters = 1 + rng() % 4;
    for (size_t c = 0; c < clusters; ++c) {
      // The random shift of 0 to 127 bits spreads the bases over all magnitudes, from tiny numbers
      // to ones that use the full 128 bits.
      u128 base = (u128(rng()) << 64 | rng()) >> (rng() % 128);
      // A cluster may be empty, so whole columns without values are covered too.
      size_t n = rng() % 60;
      // The inner modulus is at least 1, so there is no division by zero, and offsets stay within
      // 0 to 499, leaning towards small ones that repeat.
      for (size_t i = 0; i < n; ++i) values.push_back(base + rng() % (1 + rng() % 500));
    }
    Bytes blob = write_blob(values);
    auto col = open(blob);
    ASSERT_NE(col, nullptr);
    ASSERT_EQ(col->num_vals(), values.size());
    for (uint32_t i = 0; i < values.size(); ++i) ASSERT_TRUE(col->get_val(i) == values[i]) << i;
    // An empty column has no smallest or largest element to dereference.
    if (!values.empty()) {
      EXPECT_TRUE(col->min_value() == *std::min_element(values.begin(), values.end()));
      EXPECT_TRUE(col->max_value() == *std::max_element(values.begin(), values.end()));
    }
    auto n = static_cast<uint32_t>(values.size());
    for (int q = 0; q < 12; ++q) {
      auto pick = [&]() -> u128 {
        u128 v = n ? values[rng() % n] : 0;
        switch (rng() % 4) {
          case 0: return v;
          case 1: return v + 1 + rng() % 1000;  // often in a blank
          // Below 0 this wraps to a value near 2^128, which is still a valid bound; case 1 can
          // wrap the other way.
          case 2: return v - 1 - rng() % 1000;
          default: return u128(rng()) << 64 | rng();
        }
      };
      u128 lo = pick(), hi = pick();
      if (q % 3 != 0 && hi < lo) std::swap(lo, hi);  // keep some hi < lo
      uint32_t r0 = n ? static_cast<uint32_t>(rng() % n) : 0;
      // The end may lie past the last row: with n = 10 and r0 = 9 it reaches up to 23. The scan
      // clips it to n, and the column has to do the same.
      uint32_t r1 = r0 + static_cast<uint32_t>(rng() % (n + 5));
      Ids expected;
      for (uint32_t i = r0; i < std::min(r1, n); ++i) {
        if (lo <= values[i] && values[i] <= hi) expected.push_back(i);
      }
      // The stale entry makes the comparison fail if the query appends to `out` instead of
      // replacing its contents.
      Ids out = {424242};
      col->get_row_ids_for_value_range(lo, hi, r0, r1, out);
      ASSERT_EQ(out, expected) << "round " << round << " query " << q;
    }
  }
}

TEST(CompactSpaceTest, QueriesWithBoundsInBlanks) {
  // 5000 sits at rows 2 and 4 with 9000 between them, so a correct answer lists row ids in row
  // order and skips row 3.
  Values values = {1000, 1000, 5000, 9000, 5000};
  auto col = open(write_blob(values));
  struct Case {
    const char* name;
    u128 lo, hi;
    Ids expected;
  };
  for (const Case& c : std::vector<Case>{
           {"inside one blank", 1001, 4999, {}},
           {"lo in a blank, hi in a later range", 1001, 5000, {2, 4}},
           {"lo in a blank, hi in a later blank", 1001, 8999, {2, 4}},
           {"below every value to above every value", 0, kMax, {0, 1, 2, 3, 4}},
           {"above every value", 9001, kMax, {}},
           {"below every value", 0, 999, {}},
           {"hi below lo", 5000, 1000, {}},
       }) {
    Ids out = {7, 7};
    col->get_row_ids_for_value_range(c.lo, c.hi, 0, 5, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(CompactSpaceTest, IpAddressesThroughTheirMapping) {
  // Builds the IPv4-mapped form: octets 10 and 11 are 0xFF and the last four hold the address.
  // Octets are read as a big-endian number, so numeric order is address order.
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    Ipv6Addr addr;
    addr.octets[10] = addr.octets[11] = 0xFF;
    addr.octets[12] = a;
    addr.octets[13] = b;
    addr.octets[14] = c;
    addr.octets[15] = d;
    return addr;
  };
  std::vector<Ipv6Addr> addrs = {v4(10, 0, 0, 1), v4(192, 168, 1, 7), v4(10, 0, 0, 3)};
  Values values;
  // The writer takes only 128-bit numbers, so addresses are mapped first; loading as Ipv6Addr maps
  // them back.
  for (const Ipv6Addr& a : addrs) values.push_back(MonotonicallyMappableToU128<Ipv6Addr>::to_u128(a));
  auto col = load_u128_based_column_values<Ipv6Addr>(OwnedBytes(write_blob(values)));
  ASSERT_TRUE(col.ok());
  EXPECT_EQ((*col)->get_val(1), addrs[1]);
  EXPECT_EQ((*col)->min_value(), addrs[0]);
  Ids out;
  (*col)->get_row_ids_for_value_range(v4(10, 0, 0, 0), v4(10, 255, 255, 255), 0, 3, out);
  EXPECT_EQ(out, (Ids{0, 2}));
}

// Codes are 32-bit: a space that still needs wider codes must be refused
// before a byte is written, not wrapped.
TEST(CompactSpaceTest, AmplitudeBeyondThirtyTwoBitsIsAnError) {
  CompactSpaceBuilder builder;
  builder.add_blank({0, 9});
  // The two blanks leave [10, 2^33 - 1], which needs 2^33 - 10 codes. The space is built by hand
  // because get_compact_space keeps taking blanks while codes need more than 32 bits.
  builder.add_blank({u128{1} << 33, kMax});
  CompactSpace space = std::move(builder).finish();
  ASSERT_GT(space.amplitude(), u128{0xFFFFFFFFu});
  Values values = {10, (u128{1} << 33) - 1};
  common::VecWriter out;
  auto status = serialize_u128_based_column_values_in(SpanIterable<u128>(values), space, 10,
                                                      (u128{1} << 33) - 1, 2, out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), common::IoError::Kind::kInvalidInput);
  EXPECT_TRUE(out.bytes().empty());
}

// An input whose second traversal yields a value the first did not.
class ShiftingValues final : public Iterable<u128> {
 public:
  std::unique_ptr<Cursor<u128>> boxed_iter() const override {
    ++traversals_;
    if (traversals_ == 1) {
      // Parentheses matter: this is twenty copies of 100, while braces would make the two values
      // 20 and 100.
      values_ = Values(20, 100);
      values_.insert(values_.end(), 20, 200);
    } else {
      values_ = {100, 150};
    }
    return SpanIterable<u128>(values_).boxed_iter();
  }

 private:
  mutable int traversals_ = 0;
  // The returned cursor views this vector, so it has to be a member that outlives the call; a new
  // traversal invalidates the earlier cursor.
  mutable Values values_;
};

TEST(CompactSpaceTest, ValueMissingFromTheSpaceIsReported) {
  // 100 and 200 twenty times each: the gap between them is a committed blank.
  ShiftingValues values;
  common::VecWriter out;
  // Leaving out 101 to 199 cuts 40 codes from 7 bits to 2, saving 200 bits for a cost of 36. The
  // 150 of the second traversal then lies in that blank and has no code.
  auto status = serialize_u128_based_column_values(values, out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "Could not convert value to compact_space. This is a bug.");
}

TEST(CompactSpaceTest, DamagedBlobsAreRefusedAndPrefixesNeverOverrun) {
  Bytes good = write_blob({5, 5});
  struct Case {
    const char* name;
    Bytes blob;
  };
  Bytes wrong_codec = good;
  wrong_codec[1] = 2;
  Bytes long_footer = good;
  // The low byte of the footer length becomes 64, more than the whole 22-byte blob.
  long_footer[good.size() - 4] = 0x40;
  Bytes bad_width = good;
  // The index skips the count and codec bytes, one byte of codes, the flags, and min, max and
  // count, landing on the width byte.
  bad_width[2 + 1 + 8 + 3] = 60;
  // A blob of zero rows whose footer length, 8 + 4 + 1 = 13, is consistent, so what remains to
  // refuse is the range count of 0.
  Bytes no_ranges = {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x01, 0x80,
                     0x0D, 0x00, 0x00, 0x00};
  for (const Case& c : {Case{"codec byte 2", wrong_codec}, Case{"footer past the blob", long_footer},
                        Case{"width 60", bad_width}, Case{"no covered range", no_ranges},
                        Case{"empty", {}}}) {
    auto col = load_u128_based_column_values<u128>(OwnedBytes(c.blob));
    EXPECT_FALSE(col.ok()) << c.name;
  }
  std::mt19937_64 rng(4);
  Values many;
  for (int i = 0; i < 300; ++i) many.push_back((u128{1} << 100) + rng() % 5000);
  Bytes blob = write_blob(many);
  for (size_t len = 0; len < blob.size(); ++len) {
    auto col = load_u128_based_column_values<u128>(
        OwnedBytes(Bytes(blob.begin(), blob.begin() + static_cast<ptrdiff_t>(len))));
    // A cut blob may be refused or may still open. One that opens is read in full below, without
    // checking values, to exercise reads on the shortened data.
    if (!col.ok()) continue;
    Ids out;
    (*col)->get_row_ids_for_value_range(0, kMax, 0, (*col)->num_vals(), out);
    for (uint32_t i = 0; i < (*col)->num_vals(); ++i) (void)(*col)->get_val(i);
  }
}

}  // namespace
}  // namespace fulmex::columnar::column_values
