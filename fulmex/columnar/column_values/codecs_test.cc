// The u64 codecs: exact bytes of the known examples, the estimator rules,
// the choice of codec, read-back of random sequences, range queries against
// a scan, and refusal of damaged blobs.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/columnar/column_values/u64_based.h"

namespace fulmex::columnar::column_values {
namespace {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<uint64_t>;
using Ids = std::vector<uint32_t>;

// A failed write is reported but does not stop the test, since ASSERT cannot be used in a function
// that returns a value.
Bytes write_blob(const Codes& codes, std::span<const CodecType> codecs) {
  common::VecWriter out;
  auto status = serialize_u64_based_column_values(std::span<const uint64_t>(codes), codecs, out);
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().to_string());
  return std::move(out).take();
}

// Null after a failed load, so the tests that go on with the result assert it first.
std::shared_ptr<const ColumnValues<uint64_t>> open(const Bytes& blob) {
  auto values = load_u64_based_column_values<uint64_t>(OwnedBytes(blob));
  EXPECT_TRUE(values.ok()) << (values.ok() ? "" : values.error().to_string());
  return values.ok() ? *values : nullptr;
}

// Every estimate of one codec for `codes`, as the writer computes it.
std::optional<uint64_t> estimate(CodecType type, const Codes& codes) {
  auto estimator = make_estimator(type);
  StatsCollector stats;
  for (uint64_t v : codes) stats.collect(v);
  estimator->collect(codes);
  // Without this the blockwise estimator would leave out the rows of its last short block.
  estimator->finalize();
  return estimator->estimate(stats.stats());
}

Codes arithmetic(uint64_t first, int64_t step, size_t n) {
  Codes codes(n);
  // A negative step becomes a large unsigned one and the sum wraps back: with first 5110 and step
  // -10, code 1 is 5100.
  for (size_t i = 0; i < n; ++i) codes[i] = first + static_cast<uint64_t>(step) * i;
  return codes;
}

// Lists of one codec force that codec whatever its estimate says.
const CodecType kBitpackedOnly[] = {CodecType::kBitpacked};
const CodecType kBlockwiseOnly[] = {CodecType::kBlockwiseLinear};
const CodecType kLinearOnly[] = {CodecType::kLinear};

TEST(CodecsTest, KnownBlobs) {
  struct Case {
    const char* name;
    Codes codes;
    std::span<const CodecType> codecs;
    Bytes blob;
  };
  // In these blobs the last byte of each variable-length integer has bit 7 set. For 10 20 30 that
  // reads minimum 10, gcd 10, amplitude 2, 3 rows; the codes 0, 1, 2 at two bits each, lowest
  // first, make 0x24. The linear case spends six bytes on its slope of 10 * 2^32, so its line runs
  // through the raw codes. The blockwise case fits 0, 1, 2 instead: slope 2^32, intercept 0, width
  // 0 and a table of 7 bytes.
  const std::vector<Case> cases = {
      {"empty", {}, kColumnValuesCodecs, {0x00, 0x80, 0x81, 0x80, 0x80}},
      {"10 20 30", {10, 20, 30}, kColumnValuesCodecs, {0x00, 0x8A, 0x8A, 0x82, 0x83, 0x24}},
      {"linear 0..5110 step 10", arithmetic(0, 10, 512), kStartOffsetCodecs,
       {0x01, 0x80, 0x8A, 0x7F, 0x83, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x20, 0x81, 0x80, 0x00}},
      {"blockwise 100 102 104", {100, 102, 104}, kBlockwiseOnly,
       {0x02, 0xE4, 0x82, 0x82, 0x83, 0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x00, 0x07, 0x00, 0x00,
        0x00}},
      {"constant column has width 0", {7, 7, 7, 7}, kColumnValuesCodecs,
       {0x00, 0x87, 0x81, 0x80, 0x84}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = write_blob(c.codes, c.codecs);
    EXPECT_EQ(blob, c.blob);
    auto values = open(blob);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->num_vals(), c.codes.size());
    for (uint32_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(values->get_val(i), c.codes[i]);
  }
}

TEST(CodecsTest, EstimatesOfTheKnownExamples) {
  struct Case {
    const char* name;
    Codes codes;
    std::optional<uint64_t> bitpacked, linear, blockwise;
  };
  Codes gcd1024(4096);
  // 7919 is odd, so i * 7919 mod 4096 hits each number below 4096 exactly once. The codes include
  // 0 and 1024, which makes the gcd exactly 1024.
  for (size_t i = 0; i < gcd1024.size(); ++i) gcd1024[i] = 1024 * ((i * 7919) % 4096);
  // The amplitude of 511 codes with step 10 is 510, which takes 9 bits: 4599 bits round up to 575
  // bytes after 6 bytes of statistics. In the blockwise example the raw codes lie on a line, so 4
  // bytes of statistics, 4 of table length, 6 of line and 1 of width make 15. An empty last column
  // means the blockwise estimate is not compared.
  const std::vector<Case> cases = {
      {"empty", {}, 4, std::nullopt, 8},
      {"511 codes give no linear estimate", arithmetic(0, 10, 511), 6 + 575, std::nullopt, {}},
      {"linear example", arithmetic(0, 10, 512), 582, 14, {}},
      {"blockwise example", {100, 102, 104}, 5, std::nullopt, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate(CodecType::kBitpacked, c.codes), c.bitpacked);
    EXPECT_EQ(estimate(CodecType::kLinear, c.codes), c.linear);
    if (c.blockwise) {
      EXPECT_EQ(estimate(CodecType::kBlockwiseLinear, c.codes), c.blockwise);
    }
  }
  // The gcd gain: floor(log2 1024) * 4096 / 8 = 5120 bytes off the base.
  auto with_gain = estimate(CodecType::kBlockwiseLinear, gcd1024);
  // A second estimator sees the same codes but is asked with gcd 1, which switches the gain off
  // and leaves the plain size.
  BlockwiseLinearEstimator raw;
  raw.collect(gcd1024);
  raw.finalize();
  StatsCollector sc;
  for (uint64_t v : gcd1024) sc.collect(v);
  ColumnStats no_gcd = sc.stats();
  no_gcd.gcd = 1;
  ColumnStats stats = sc.stats();
  ASSERT_EQ(stats.gcd, 1024u);
  // A gcd of 1 takes fewer bytes in the statistics than 1024, so their sizes are swapped before
  // the comparison.
  uint64_t base = *raw.estimate(no_gcd) - no_gcd.num_bytes() + stats.num_bytes();
  EXPECT_EQ(*with_gain, base > 5120 ? base - 5120 : 0);
}

TEST(CodecsTest, ChoiceTakesTheSmallestAndKeepsTheFirstOnATie) {
  // 512 codes on a line: linear wins over bitpacked in either order.
  Codes line = arithmetic(1000, 3, 600);
  const CodecType linear_first[] = {CodecType::kLinear, CodecType::kBitpacked};
  EXPECT_EQ(write_blob(line, kStartOffsetCodecs)[0], 1);
  EXPECT_EQ(write_blob(line, linear_first)[0], 1);

  // 100, 132, ..., 420: bitpacked takes 4 + 6 bytes; blockwise 4 + 8 + 4
  // less the gcd gain of floor(5 * 11 * 0.125) = 6: a tie at 10 bytes, so the
  // codec listed first is written.
  Codes tie = arithmetic(100, 32, 11);
  // If the estimates stopped being equal, the order of the lists would no longer decide, so the
  // tie is asserted before it is used.
  ASSERT_EQ(estimate(CodecType::kBitpacked, tie), 10u);
  ASSERT_EQ(estimate(CodecType::kBlockwiseLinear, tie), 10u);
  const CodecType blockwise_first[] = {CodecType::kBlockwiseLinear, CodecType::kBitpacked};
  EXPECT_EQ(write_blob(tie, kColumnValuesCodecs)[0], 0);
  EXPECT_EQ(write_blob(tie, blockwise_first)[0], 2);

  // 100 codes are too few for a linear estimate, and the list offers no other codec.
  common::VecWriter out;
  auto status = serialize_u64_based_column_values(std::span<const uint64_t>(line.data(), 100),
                                                  kLinearOnly, out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), common::IoError::Kind::kInvalidData);
  EXPECT_EQ(status.error().to_string(), "No available applicable codec.");
  // The choice fails before the codec byte is written, so the output stays untouched.
  EXPECT_TRUE(out.bytes().empty());
}

TEST(LineTest, TrainTable) {
  Codes falling = arithmetic(5110, -10, 512);
  struct Case {
    const char* name;
    Codes ys;
    Line line;
  };
  // Slopes are in units of 2^-32, so a step of 10 is 10 * 2^32. The falling slope is one unit
  // below -10 * 2^32 in two's complement.
  const std::vector<Case> cases = {
      {"single code", {77}, {0, 0}},
      {"rising step 10", arithmetic(0, 10, 512), {uint64_t{10} << 32, 0}},
      {"falling step 10", falling, {~uint64_t{0} - (uint64_t{10} << 32), 5110}},
      {"difference of 2^32", {0, uint64_t{1} << 32}, {0, 0}},
      {"flat", {5, 5, 5}, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line::train(c.ys), c.line);
  }
  Line down = Line::train(falling);
  EXPECT_EQ(down.eval(0), 5110u);
  // That one unit matters from row 1 on: rounding down takes the product to -10i - 1, so the line
  // runs 1 below the codes and the residual is 1. At row 0 there is no product to round and the
  // line meets 5110 exactly.
  for (uint32_t i = 1; i < 512; ++i) ASSERT_EQ(down.eval(i), uint64_t{5109} - 10 * uint64_t{i}) << i;
}

TEST(CodecsTest, BlockwiseLastShortBlockHasItsOwnLine) {
  // One row more than a block. Its regular code 1024 is replaced by 4000, which would give a large
  // residual if it were measured against the line of block 0.
  Codes codes = arithmetic(0, 2, 513);
  codes[512] = 4000;
  Bytes blob = write_blob(codes, kBlockwiseOnly);
  // load expects the data after the codec byte, which split(1) takes off.
  auto reader = BlockwiseLinearReader::load(OwnedBytes(blob).split(1).second);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader->blocks().size(), 2u);
  EXPECT_EQ(reader->blocks()[1].line, (Line{0, 0}));
  EXPECT_EQ(reader->blocks()[1].unpacker.num_bits(), 11);  // 4000 / 2 = 2000 stored as is
  EXPECT_EQ(reader->get_val(512), 4000u);
}

TEST(CodecsTest, CodeDifferencesOfTwoToThe56UseEightBytesPerCode) {
  // The amplitude 2^56 + 7 needs 57 bits, but each code is expected to take 64, hence 4 * 8 bytes
  // below. The amplitude itself takes 9 bytes at 7 bits each.
  Codes codes = {0, uint64_t{1} << 56, 3, (uint64_t{1} << 56) + 7};
  Bytes blob = write_blob(codes, kBitpackedOnly);
  // codec byte, statistics (min 0, gcd 1, amplitude 2^56 + 7, 4 rows), codes
  EXPECT_EQ(blob.size(), 1 + (1 + 1 + 9 + 1) + 4 * 8u);
  auto values = open(blob);
  for (uint32_t i = 0; i < codes.size(); ++i) EXPECT_EQ(values->get_val(i), codes[i]);
}

Codes random_sequence(std::mt19937_64& rng) {
  // The lengths sit around the block size: 511 is too short for the linear codec, 513 leaves one
  // row in a second block and 1024 fills two blocks exactly.
  static const size_t kLens[] = {0, 1, 2, 3, 100, 511, 512, 513, 1024, 1500};
  size_t n = kLens[rng() % std::size(kLens)];
  Codes codes(n);
  // Shifting by 0 to 63 bits varies the magnitude, from small numbers to full 64-bit ones.
  uint64_t base = rng() >> (rng() % 64);
  // About a quarter of the sequences get a factor other than 1 most of the time, at most 1000.
  uint64_t gcd = 1 + (rng() % 4 == 0 ? rng() % 1000 : 0);
  switch (rng() % 5) {
    case 0:  // constant
      for (uint64_t& v : codes) v = base;
      break;
    case 1:  // line with noise
      for (size_t i = 0; i < n; ++i) codes[i] = base + gcd * (i * 37 + rng() % 16);
      break;
    case 2:  // falling line
      // With a small base the subtraction wraps, which puts codes near 0 and near 2^64 into one
      // column.
      for (size_t i = 0; i < n; ++i) codes[i] = base - gcd * (i * 11 + rng() % 4);
      break;
    case 3:  // any 64-bit code
      for (uint64_t& v : codes) v = rng();
      break;
    default:  // narrow noise with a gcd
      for (uint64_t& v : codes) v = base + gcd * (rng() % 300);
      break;
  }
  return codes;
}

TEST(CodecsTest, RandomSequencesReadBackExactlyThroughEveryCodecList) {
  // The fixed seed gives the same sequences on each run, so a failing round can be repeated.
  std::mt19937_64 rng(17);
  // kLinearOnly is left out because the shorter sequences would have no applicable codec. The
  // linear codec is still reached through kStartOffsetCodecs.
  const std::vector<std::span<const CodecType>> lists = {
      kColumnValuesCodecs, kStartOffsetCodecs, kBitpackedOnly, kBlockwiseOnly};
  for (int round = 0; round < 120; ++round) {
    Codes codes = random_sequence(rng);
    for (auto list : lists) {
      SCOPED_TRACE(testing::Message() << "round " << round << " n " << codes.size()
                                      << " codec list of " << list.size());
      Bytes blob = write_blob(codes, list);
      auto values = open(blob);
      ASSERT_NE(values, nullptr);
      ASSERT_EQ(values->num_vals(), codes.size());
      for (uint32_t i = 0; i < codes.size(); ++i) ASSERT_EQ(values->get_val(i), codes[i]) << i;
      // An empty column has no smallest element, and min_element would return the end iterator.
      if (!codes.empty()) {
        EXPECT_EQ(values->min_value(), *std::min_element(codes.begin(), codes.end()));
        EXPECT_EQ(values->max_value(), *std::max_element(codes.begin(), codes.end()));
      }
    }
  }
}

// Every reader, one output contract: the output is replaced by the rows of
// the row range (cut at num_vals) whose code lies in [lo, hi].
TEST(CodecsTest, RangeQueriesOfEveryCodecMatchAScanAndReplaceTheOutput) {
  std::mt19937_64 rng(23);
  const std::vector<std::span<const CodecType>> lists = {kBitpackedOnly, kLinearOnly,
                                                         kBlockwiseOnly};
  for (int round = 0; round < 150; ++round) {
    Codes codes = random_sequence(rng);
    for (auto list : lists) {
      // Below 512 codes the linear codec gives no estimate and the write would fail.
      if (list[0] == CodecType::kLinear && codes.size() < 512) continue;
      Bytes blob = write_blob(codes, list);
      ASSERT_EQ(blob[0], codec_code(list[0]));
      auto values = open(blob);
      ASSERT_NE(values, nullptr);
      auto n = static_cast<uint32_t>(codes.size());
      for (int q = 0; q < 8; ++q) {
        // Bounds taken from the codes themselves make most ranges hit some rows. An empty column
        // has none to draw from.
        uint64_t a = n ? codes[rng() % n] : rng(), b = n ? codes[rng() % n] : rng();
        // When a is the largest 64-bit number, a + 1 wraps to 0; the min and max below put the
        // pair in order again.
        if (q == 0) b = a + 1;       // between two multiples of the gcd
        if (q == 1) a = b = 0;       // below the minimum, usually
        uint64_t lo = std::min(a, b), hi = std::max(a, b);
        // Swapped after the ordering, so the range is empty unless both bounds are equal.
        if (q == 2) std::swap(lo, hi);  // hi < lo
        uint32_t r0 = n ? static_cast<uint32_t>(rng() % n) : 0;
        uint32_t r1 = r0 + static_cast<uint32_t>(rng() % (n + 10));  // may pass num_vals
        Ids expected;
        for (uint32_t i = r0; i < std::min(r1, n); ++i) {
          if (lo <= codes[i] && codes[i] <= hi) expected.push_back(i);
        }
        // The old contents must be gone afterwards, so a reader that appends or returns early
        // without clearing fails the comparison.
        Ids out = {12345, 6789};
        values->get_row_ids_for_value_range(lo, hi, r0, r1, out);
        ASSERT_EQ(out, expected) << "codec " << int(list[0]) << " round " << round << " query "
                                 << q << " [" << lo << ", " << hi << "] rows " << r0 << ".."
                                 << r1;
      }
    }
  }
}

TEST(CodecsTest, DamagedBlobsAreRefused) {
  struct Case {
    const char* name;
    Bytes blob;
    common::IoError::Kind kind;
    std::string message;  // empty: any text
  };
  using K = common::IoError::Kind;
  // Each blob is damaged in one place so that a particular check has to stop it. The bitpacked
  // case is the 10 20 30 blob without its code byte. In the blockwise cases a table length of 9
  // meets 3 bytes of table, a length of 2 covers the line but not the width, and a width of 8 for
  // one row needs a data byte where there is none.
  const std::vector<Case> cases = {
      {"empty blob", {}, K::kInvalidData, "Failed to read codec type"},
      {"codec byte 3", {0x03, 0x80, 0x81, 0x80, 0x80}, K::kInvalidData,
       "Failed to read codec type"},
      {"statistics cut off", {0x00, 0x8A, 0x8A}, K::kInvalidData,
       "Reach end of buffer while reading VInt"},
      {"gcd 0", {0x00, 0x80, 0x80, 0x80, 0x80}, K::kInvalidData, "GCD of 0 is forbidden"},
      {"bitpacked codes missing", {0x00, 0x8A, 0x8A, 0x82, 0x83}, K::kInvalidData, ""},
      {"linear line cut off", {0x01, 0x80, 0x81, 0x80, 0x80, 0x00}, K::kInvalidData,
       "Reach end of buffer while reading VInt"},
      {"linear width missing", {0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}, K::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"linear width 60", {0x01, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 60}, K::kInvalidData, ""},
      {"linear residuals missing", {0x01, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 8}, K::kInvalidData,
       ""},
      {"blockwise without table length", {0x02, 0x80, 0x81, 0x80, 0x80, 0x00, 0x00},
       K::kInvalidData, ""},
      {"blockwise table length too large",
       {0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x00, 0x09, 0x00, 0x00, 0x00}, K::kInvalidData,
       ""},
      {"blockwise width missing", {0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x02, 0x00, 0x00, 0x00},
       K::kUnexpectedEof, "failed to fill whole buffer"},
      {"blockwise width 57",
       {0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 57, 0x03, 0x00, 0x00, 0x00}, K::kInvalidData, ""},
      {"blockwise block data missing",
       {0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x08, 0x03, 0x00, 0x00, 0x00}, K::kInvalidData,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = load_u64_based_column_values<uint64_t>(OwnedBytes(c.blob));
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().kind(), c.kind) << values.error().to_string();
    // Where no text is given, the kind alone is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(values.error().to_string(), c.message);
    }
  }
}

// Every prefix of a valid blob either fails to load or reads back without
// touching bytes outside it (the sanitizer build checks the latter).
TEST(CodecsTest, TruncatedBlobsNeverReadOutOfBounds) {
  std::mt19937_64 rng(29);
  for (auto list : {std::span<const CodecType>(kBitpackedOnly), std::span<const CodecType>(kLinearOnly),
                    std::span<const CodecType>(kBlockwiseOnly)}) {
    Codes codes(600);
    // The noise keeps the residuals from vanishing, so the blobs hold packed bits and the cuts
    // fall inside them as well as in the statistics.
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = 1000 + 5 * i + rng() % 50;
    Bytes blob = write_blob(codes, list);
    for (size_t len = 0; len < blob.size(); ++len) {
      Bytes cut(blob.begin(), blob.begin() + static_cast<ptrdiff_t>(len));
      auto values = load_u64_based_column_values<uint64_t>(OwnedBytes(std::move(cut)));
      // A prefix that loads is not a failure; the reads below then go through all the rows it
      // claims to have.
      if (!values.ok()) continue;
      uint64_t sum = 0;
      // The sum makes use of each value read, and the message below prints it.
      for (uint32_t i = 0; i < (*values)->num_vals(); ++i) sum += (*values)->get_val(i);
      Ids out;
      (*values)->get_row_ids_for_value_range(0, ~uint64_t{0}, 0, (*values)->num_vals(), out);
      EXPECT_LE(out.size(), (*values)->num_vals()) << sum;
    }
  }
}

}  // namespace
}  // namespace fulmex::columnar::column_values
