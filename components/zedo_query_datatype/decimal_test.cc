/*
 * Checks the decimal decoder and both of its text forms, first on hand-written bytes, then on
 * random numbers packed by the encode_decimal helper. The tests also cover how far the cursor
 * moves, the message for each kind of malformed input, and rounding where the stored scale exceeds
 * the display limit.
 */
#include "zedo_query_datatype/decimal.h"

#include <random>

#include <gtest/gtest.h>

#include "zedo_query_datatype/test_support.h"

namespace zedo_query_datatype {
namespace {

using testing::after_location;
using testing::ByteVec;
using testing::encode_decimal;

Result<Decimal> decode(const ByteVec& b) {
  Bytes cur(b);
  return decode_decimal(cur);
}

TEST(Decimal, DecodesExamplesToTheirTexts) {
  // In the first row 0x8C loses its top bit to give 12, and 0x22 is 34; the second row is the same
  // number with both bytes inverted. The two negative zeros differ: with scale 2 the sign stays,
  // without a fraction it goes.
  struct Case {
    ByteVec bytes;
    std::string plain;
    std::string display;
  } cases[] = {
      {{4, 2, 0x8C, 0x22}, "12.34", "12.34"},
      {{4, 2, 0x73, 0xDD}, "-12.34", "-12.34"},
      {{4, 2, 0x80, 0x05}, "0.05", "0.05"},
      {{0, 0, 0x80}, "0", "0"},
      {{3, 2, 0x7F, 0xFF}, "-0.00", "-0.00"},
      {{2, 0, 0x7F}, "0", "0"},
      // A one-digit leading group may hold up to 99; the text shows only the
      // one digit the group stands for.
      {{1, 0, 0x80 + 50}, "0", "0"},
  };
  for (const auto& c : cases) {
    auto d = decode(c.bytes);
    ASSERT_TRUE(d.ok()) << c.plain << ": " << d.error().message();
    EXPECT_EQ(to_string_value(*d), c.plain);
    EXPECT_EQ(decimal_display(*d), c.display);
  }
  auto zero = decode({2, 0, 0x7F});
  EXPECT_FALSE(zero->negative);
  EXPECT_EQ(zero->int_cnt, 1);
}

TEST(Decimal, ConsumesExactlyItsGroups) {
  // 0xEE belongs to whatever follows and must still be there afterwards.
  ByteVec b = {4, 2, 0x8C, 0x22, 0xEE};
  Bytes cur(b);
  ASSERT_TRUE(decode_decimal(cur).ok());
  EXPECT_EQ(cur.size(), 1u);
  // With no digits there is no group to consume: 0x80 is looked at for the sign but stays in the
  // cursor.
  ByteVec z = {0, 0, 0x80};
  Bytes zc(z);
  ASSERT_TRUE(decode_decimal(zc).ok());
  EXPECT_EQ(zc.size(), 1u);
}

TEST(Decimal, RefusesMalformedBytes) {
  ByteVec full_billion = {9, 0, 0x80 ^ 0x3B, 0x9A, 0xCA, 0x00};  // 1,000,000,000
  // 90 digits need ten words, one more than fit. The rows from 0x80 + 100 on hold values one above
  // what their groups accept: 99 for a one-digit leading group, 999,999,999 for a full one, and 9
  // for a one-digit trailing one.
  struct Case {
    ByteVec bytes;
    std::string message;
  } cases[] = {
      {{4, 2}, "decimal too short: 2 < 3"},
      {{2, 3, 0}, "invalid decimal, precision 2 < frac_cnt 3"},
      {{90, 0, 0x80}, "decoding decimal failed: Overflow((9, 0))"},
      {{90, 9, 0x80}, "decoding decimal failed: Truncated((9, 0))"},
      {{1, 0, 0x80 + 100}, "invalid leading digits for decimal number"},
      {full_billion, "invalid int part for decimal number"},
      {{9, 9, 0x80 ^ 0x3B, 0x9A, 0xCA, 0x00}, "invalid frac part decimal number"},
      {{1, 1, 0x80 + 10}, "invalid trailing digits for decimal number"},
  };
  for (const auto& c : cases) {
    auto d = decode(c.bytes);
    ASSERT_FALSE(d.ok()) << c.message;
    EXPECT_EQ(after_location(d.error()), c.message);
  }
  // Eight integer words and one fraction word fit.
  ByteVec ok = encode_decimal(false, "1", "5", 81, 9);
  auto d = decode(ok);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(to_string_value(*d), "1.500000000");
}

TEST(Decimal, EveryTruncationFails) {
  // Thirteen integer and seven fraction digits give a short leading group, a full one and a short
  // trailing one, so the cuts fall in each kind.
  ByteVec full = encode_decimal(true, "123456789012", "3456789", 20, 7);
  ASSERT_TRUE(decode(full).ok());
  for (size_t n = 0; n < full.size(); ++n) {
    auto d = decode(ByteVec(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)));
    ASSERT_FALSE(d.ok()) << n;
    // Shorter inputs fail the length check, whose message has no "codec:" prefix.
    if (n >= 3) {
      EXPECT_EQ(after_location(d.error()).rfind("codec:", 0), 0u) << n;
    }
  }
}

TEST(Decimal, DisplayRoundsHalfUpOnTheMagnitude) {
  // Scales above 30 are rounded to 30 digits, carrying into the integer part.
  ByteVec up = encode_decimal(true, "9", std::string(31, '9'), 32, 31);
  auto d = decode(up);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(decimal_display(*d), "-10." + std::string(30, '0'));
  EXPECT_EQ(to_string_value(*d), "-9." + std::string(31, '9'));
  // The dropped digit is 4, so nothing carries.
  ByteVec down = encode_decimal(false, "1", std::string(30, '0') + "4", 32, 31);
  EXPECT_EQ(decimal_display(*decode(down)), "1." + std::string(30, '0'));
  // Fewer held digits than shown are padded.
  Decimal padded = *decode({4, 2, 0x8C, 0x22});
  padded.result_frac_cnt = 4;
  EXPECT_EQ(decimal_display(padded), "12.3400");
}

TEST(Decimal, RemoveLeadingZeroes) {
  Decimal d;
  d.int_cnt = 12;
  // Twelve digits put 3 in the first word and 9 in the second. The first is zero and is skipped,
  // and 42 leaves 2 digits in word 1.
  d.word_buf = {0, 42};
  EXPECT_EQ(remove_leading_zeroes(d, 12), (std::pair<size_t, uint32_t>(1, 2)));
  EXPECT_EQ(remove_leading_zeroes(d, 0), (std::pair<size_t, uint32_t>(0, 0)));
  d.word_buf = {};
  // Only the count is checked here, not the index.
  EXPECT_EQ(remove_leading_zeroes(d, 12).second, 0u);
}

TEST(Decimal, ResDebugText) {
  EXPECT_EQ((Res{Res::Kind::Truncated, 5, 4}.debug_text()), "Truncated((5, 4))");
  EXPECT_EQ((Res{Res::Kind::Ok, 1, 0}.debug_text()), "Ok((1, 0))");
}

TEST(Decimal, RandomValuesRoundTripThroughTheEncoder) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 rng(36);
  for (int iter = 0; iter < 2000; ++iter) {
    // The scale stays at or below 30, so decimal_display does not round and both texts must be
    // equal.
    uint8_t scale = static_cast<uint8_t>(rng() % 31);
    // Precision runs from the scale itself up to 64, so numbers without integer digits occur too.
    uint8_t prec = static_cast<uint8_t>(scale + rng() % (65 - scale));
    if (prec == 0) continue;
    size_t idig = prec - scale;
    std::string ints, fracs;
    for (size_t i = 0; i < idig; ++i) ints += static_cast<char>('0' + rng() % 10);
    for (size_t i = 0; i < scale; ++i) fracs += static_cast<char>('0' + rng() % 10);
    // About one round in four gets an all-zero integer part, which random digits would seldom
    // give.
    if (rng() % 4 == 0) ints.assign(idig, '0');
    bool neg = rng() % 2;
    auto d = decode(encode_decimal(neg, ints, fracs, prec, scale));
    ASSERT_TRUE(d.ok()) << d.error().message();
    // When the digits are all zeros the search returns npos, which min turns into the size,
    // leaving an empty string.
    std::string sig = ints.substr(std::min(ints.find_first_not_of('0'), ints.size()));
    if (sig.empty()) sig = "0";
    // The decoder drops the sign of a zero only when there is no fraction, so -0.00 still expects
    // its "-".
    bool zero = sig == "0" && scale == 0;
    std::string want = (neg && !zero ? "-" : "") + sig + (scale ? "." + fracs : "");
    EXPECT_EQ(to_string_value(*d), want);
    EXPECT_EQ(decimal_display(*d), want);
  }
}

}  // namespace
}  // namespace zedo_query_datatype
