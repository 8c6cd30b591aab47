#include "text/utf8.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::system::text {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(Utf8Validation, WellFormedSequencesOnly) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "abcdefghijklmnopqrstuvwxyz", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte max", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"multibyte after ascii word", "12345678\xE2\x82\xAC", true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte C0", "\xC0\xAF", false},
      {"overlong two-byte C1", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate D800", "\xED\xA0\x80", false},
      {"surrogate DFFF", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"ff fe", "\xFF\xFE", false},
      {"truncated at end", "abc\xE2\x82", false},
      {"bad second continuation", "\xE2\x82\x41", false},
      {"bad byte hidden after ascii word", "abcdefgh\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
  }
}

// The offset a plain walk with decode_utf8 stops at, for the skip of ASCII
// words to be checked against.
std::optional<std::size_t> walk_to_first_invalid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    if (!c.valid) return pos;
    pos += c.length;
  }
  return std::nullopt;
}

// Both the vectorized check with its walk behind it and the walk alone.
TEST(Utf8Validation, FirstInvalidOffsetAgreesWithAPlainWalk) {
  const std::string pieces[] = {"a", "abcdefgh", "\xC3\xA9", "\xE2\x82\xAC", "\xF4\x8F\xBF\xBF",
                                "\x80", "\xED\xA0\x80", "\xE2\x82", "\xFF", "0123456789abcdef"};
  // Every sequence of up to four pieces, so that each fault lands at every
  // offset against the eight-byte words.
  std::vector<std::string> texts = {""};
  for (int round = 0; round < 4; ++round) {
    const std::size_t n = texts.size();
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::string& p : pieces) texts.push_back(texts[i] + p);
    }
  }
  // And each behind 61 bytes of ASCII, so that they also straddle the
  // vectorized check's 64-byte blocks.
  const std::size_t n = texts.size();
  for (std::size_t i = 0; i < n; ++i) texts.push_back(std::string(61, 'x') + texts[i]);
  for (const std::string& t : texts) {
    const std::optional<std::size_t> walked = walk_to_first_invalid(t);
    ASSERT_EQ(first_invalid_utf8(t), walked) << t;
    ASSERT_EQ(first_invalid_utf8_by_char(t), walked) << t;
    ASSERT_EQ(is_valid_utf8(t), !walked.has_value()) << t;
  }
}

}  // namespace
}  // namespace vorn::system::text
