/*
 * Pins the exact text of numbers, enums, sets and vectors, and the errors that refuse a bad
 * vector. Tables of fixed cases cover the special values, while a seeded random run reads the
 * number text back with strtod and strtof to cover the whole range of exponents. Vector inputs are
 * built as raw bytes, so NaN and infinite elements can be passed in like ordinary ones.
 */
#include "zedo_query_datatype/values.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "zedo_query_datatype/test_support.h"

namespace zedo_query_datatype {
namespace {

using namespace testing;

// Copies each float's bit pattern unchanged, so NaN and the infinities reach the vector check as
// given.
ByteVec floats(std::initializer_list<float> fs) {
  ByteVec b;
  for (float f : fs) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(b, bits);
  }
  return b;
}

TEST(PlainFloatText, Examples) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {1.5, "1.5"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {-2.25, "-2.25"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_double_text(c.v), c.text);
  // The shortest digits depend on the width: 0.1f widened to double needs 17 digits, but as a
  // float it is just 0.1.
  std::string f;
  append_plain_float(f, 0.1f);
  EXPECT_EQ(f, "0.1");
}

TEST(PlainFloatText, ReadsBackToTheSameValue) {
  std::mt19937_64 rng(36);
  for (int i = 0; i < 5000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    uint32_t bits32 = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &bits32, 4);
    // NaN never compares equal to itself, so only finite values can go through the comparison; the
    // table above holds the others.
    if (std::isfinite(d)) {
      std::string s = plain_double_text(d);
      ASSERT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
      // Values such as 1e300 must be written out digit by digit, which an exponent in the text
      // would betray.
      ASSERT_EQ(s.find('e'), std::string::npos) << s;
    }
    if (std::isfinite(f)) {
      std::string s;
      append_plain_float(s, f);
      ASSERT_EQ(std::strtof(s.c_str(), nullptr), f) << s;
    }
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      // A truncated three-byte sequence is one subpart.
      {"\xe2\x82", "\xef\xbf\xbd"},
      // Lead byte with a bad continuation: the lead alone, then the byte.
      {"\xe2\x41", "\xef\xbf\xbd" "A"},
      // Surrogates and overlongs: every byte its own U+FFFD.
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(EnumAndSet, Texts) {
  EXPECT_EQ((EnumRef{"red", 0}.to_string()), "");
  EXPECT_EQ((EnumRef{"red", 2}.to_string()), "red");
  EXPECT_EQ((EnumRef{"r\xff", 1}.to_string()), "r\xef\xbf\xbd");
  // Offsets 0, 1 and 2 cut "abc" into a, b and c; 0b101 has bits 0 and 2 set, which leaves out b.
  SetRef s{"abc", {0, 1, 2}, 0b101};
  EXPECT_EQ(s.to_string(), "a,c");
  s.value = 0;
  EXPECT_EQ(s.to_string(), "");
  s.value = 0b11111000;  // bits beyond the members are ignored
  EXPECT_EQ(s.to_string(), "");
  EXPECT_EQ((SetRef{"", {}, 7}.to_string()), "");
}

TEST(VectorFloat32, ChecksAndText) {
  ByteVec v = floats({1.0f, 2.5f, -0.1f});
  auto ref = VectorFloat32Ref::make(Bytes(v));
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->to_string(), "[1,2.5,-0.1]");
  // Zero bytes are a multiple of 4, so an empty vector is valid.
  EXPECT_EQ(VectorFloat32Ref::make(Bytes())->to_string(), "[]");
  ByteVec six(6, 0);
  EXPECT_EQ(after_location(VectorFloat32Ref::make(Bytes(six)).error()),
            "Vector length error. Please check the input.");
  // NaN at index 1 comes before infinity at index 2, so the error has to name NaN.
  ByteVec nan_first = floats({1.0f, std::nanf(""), std::numeric_limits<float>::infinity()});
  EXPECT_EQ(after_location(VectorFloat32Ref::make(Bytes(nan_first)).error()), "NaN not allowed in vector");
  ByteVec inf = floats({-std::numeric_limits<float>::infinity()});
  EXPECT_EQ(after_location(VectorFloat32Ref::make(Bytes(inf)).error()), "infinite value not allowed in vector");
}

}  // namespace
}  // namespace zedo_query_datatype
