#include "text/utf8.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "text/white_space.h"

namespace vorn::system::text {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsEveryIllFormedShape) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                   // é
      {"\xE2\x82\xAC", true},               // €
      {"\xF0\x9F\x98\x80", true},           // U+1F600
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF, the last code point
      {"\xED\x9F\xBF", true},               // U+D7FF, just below the surrogates
      {std::string("a\0b", 3), true},       // NUL is a character
      {"\xC0\x80", false},                  // overlong NUL
      {"\xC1\xBF", false},                  // overlong
      {"\xE0\x9F\xBF", false},              // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", false},          // overlong 4-byte
      {"\xED\xA0\x80", false},              // surrogate U+D800
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xF5\x80\x80\x80", false},          // lead byte out of range
      {"\x80", false},                      // lone continuation
      {"\xE2\x82", false},                  // truncated at the end
      {"\xE2\x82x", false},                 // truncated in the middle
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, IllFormedBytesAreConsumedOneAtATime) {
  const std::string s = "\xE2\x82" "a";
  const Utf8Char first = decode_utf8(s, 0);
  EXPECT_FALSE(first.valid);
  EXPECT_EQ(first.length, 1u);
  EXPECT_EQ(count_chars(s), 3u);
  EXPECT_EQ(count_chars("h\xC3\xA9llo"), 5u);
}

TEST(WhiteSpace, TrimsEveryUnicodeSpaceButNothingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\x85" "x" "\xC2\xA0", "x"},                        // U+0085, U+00A0
      {"\xE1\x9A\x80" "x y" "\xE3\x80\x80", "x y"},            // U+1680, U+3000
      {"\xE2\x80\x80\xE2\x80\x8A" "x" "\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF" "x" "\xE2\x81\x9F", "x"},                // U+202F, U+205F
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                // U+200B is not white space
      {"\x1C" "x", "\x1C" "x"},                                // nor is the file separator
      {"\xFF ", "\xFF"},                                       // a broken byte is kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, LossyConversionAndFirstInvalidOffset) {
  struct Case {
    std::string bytes;
    std::string per_subpart;
    std::string per_byte;
    std::optional<std::size_t> first_invalid;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", "", "", std::nullopt},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", std::nullopt},
      {"a\xE2\x82" "b", "a" + r + "b", "a" + r + r + "b", 1},  // truncated 3-byte form
      {"\xF0\x9F\x98", r, r + r + r, 0},                        // truncated at the end
      {"x\xC0\x80y", "x" + r + r + "y", "x" + r + r + "y", 1},  // overlong: two subparts
      {"\xED\xA0\x80", r + r + r, r + r + r, 0},                // surrogate
      {"ok\xFF", "ok" + r, "ok" + r, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.per_subpart) << testing::PrintToString(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes, Replacement::kPerByte), c.per_byte) << testing::PrintToString(c.bytes);
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.first_invalid) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace vorn::system::text
