/*
 * Checks the encoder against fixed texts, then the decoder against its own encoder and against
 * malformed input. The round trips cover each tail length of a three-byte group, since that
 * decides the padding. The rejection table compares whole messages, so it also fixes which check
 * fires first when a text breaks several rules.
 */
#include "codec/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::codec {
namespace {

using namespace std::string_literals;

TEST(Base64, EncodeDecodeRoundTrip) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // 0xfb 0xff splits into the values 62, 63 and 60, giving "+/8=" and so reaching the alphabet's
  // last two symbols. The s suffix keeps NUL bytes that a plain literal would end at.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x00\xab\x10"s, "AKsQ"},
      {"\xfb\xff"s, "+/8="},
      {"\x00"s, "AA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    // Must stop the test here on failure, as dereferencing an error Result below would abort the
    // whole test program.
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Lengths 0, 37, 74 and so on up to 222 leave 0, 1 or 2 bytes over a multiple of three, so all
  // three paddings occur.
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string bytes = all.substr(all.size() - len);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, Rejections) {
  struct Case {
    const char* why;
    std::string text;
    std::string complaint;
  };
  // "Zm9vY===" has a lone symbol too, but the limit of two pads is checked first. In "Zh==" the h
  // stands for 33, binary 100001, whose low four bits fall outside the single decoded byte and
  // aren't zero.
  const std::vector<Case> cases = {
      {"padding missing", "Zm8", "Invalid padding"},
      {"padding missing, one byte", "Zg", "Invalid padding"},
      {"one pad where two are needed", "Zg=", "Invalid padding"},
      {"pad on a whole group", "Zm9v=", "Invalid padding"},
      {"two pads where one is needed", "Zm8==", "Invalid padding"},
      {"three pads", "Zg===", "Invalid padding"},
      {"only padding", "====", "Invalid padding"},
      {"lone symbol in last group", "Zm9vY", "Invalid input length"},
      {"lone symbol padded", "Zm9vY===", "Invalid padding"},
      {"blank inside", "Zm 8=", "Invalid symbol 32, offset 2."},
      {"blank at end", "Zm8= ", "Invalid symbol 32, offset 4."},
      {"line break at end", "Zm8=\n", "Invalid symbol 10, offset 4."},
      {"carriage return", "\rZm8=", "Invalid symbol 13, offset 0."},
      {"url-safe alphabet", "-_8=", "Invalid symbol 45, offset 0."},
      {"pad inside the text", "Zg==Zm8=", "Invalid symbol 61, offset 2."},
      {"high byte", "Zm\xc3\xa9", "Invalid symbol 195, offset 2."},
      {"NUL byte", "Zm8\0"s, "Invalid symbol 0, offset 3."},
      {"unused bits, two symbols", "Zh==", "Invalid last symbol 104, offset 1."},
      {"unused bits, three symbols", "AAB=", "Invalid last symbol 66, offset 2."},
      {"unused bits after a whole group", "Zm9vZm9=", "Invalid last symbol 57, offset 6."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind(), base::ErrorKind::kInvalidInput);
    EXPECT_EQ(decoded.error().to_string(), c.complaint);
  }
}

}  // namespace
}  // namespace vorn::codec
