#include "text/utf8.h"

#include <string>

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

}  // namespace
}  // namespace vorn::system::text
