/*
 * Covers `ReadableSize::from_str` with one table of accepted texts and one of refused texts.
 * Accepted rows compare the byte count; refused rows compare the complete message, the error kind
 * and the length of the error chain. A row with the wrong outcome ends its test through an ASSERT,
 * while a wrong count or message is recorded and the later rows still run.
 */
#include "vorn_system/readable/readable_size.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vorn::system::readable {
namespace {

// Serves two kinds of row: the largest integer the exact path can hold, and the value the double
// path clamps to.
constexpr std::uint64_t kMax = UINT64_MAX;

TEST(ReadableSize, ParsesNumbersAndUnits) {
  struct Case {
    std::string in;
    std::uint64_t bytes;
  };
  // "20PB" is 20 * 2^50 bytes and still fits. "16384PiB" is 2^14 * 2^50 = 2^64, one past the
  // range, so it is the smallest whole number of PiB that clamps.
  const Case cases[] = {
      {"1024", 1024},
      {"1024B", 1024},
      {"  1024 B  ", 1024},
      {"1KB", 1024},
      {"1KiB", 1024},
      {"1K", 1024},
      {"2M", 2 << 20},
      {"2MB", 2 << 20},
      {"2MiB", 2 << 20},
      {"3G", 3ull << 30},
      {"1TiB", 1ull << 40},
      {"1P", 1ull << 50},
      {"20PB", 22'517'998'136'852'480ull},
      {"0.5KB", 512},
      {".5K", 512},
      {"1.K", 1024},
      {"1.9B", 1},
      {"1e3", 1000},
      {"1E3", 1000},
      {"+5", 5},
      {"1.5e-3K", 1},
      {"0", 0},
      // The exact path keeps integers a double would round (2^53 + 1) ...
      {"9007199254740993", 9'007'199'254'740'993ull},
      {"9007199254740993 B", 9'007'199'254'740'993ull},
      {"18446744073709551615", kMax},
      // ... while any sign, point or exponent takes the double path, which saturates.
      {"18446744073709551615.0", kMax},
      {"18446744073709551616.0", kMax},
      {"1e400", kMax},
      {"16384PiB", kMax},
      {"1e-400K", 0},
      // Unicode white space around the text and around the unit.
      {"\xE3\x80\x80" "1KB" "\xC2\xA0", 1024},
      {"\t1\vMB\n", 1 << 20},
  };
  for (const Case& c : cases) {
    const auto r = ReadableSize::from_str(c.in);
    // The streamed `r.error()` is evaluated only when the assertion fails, that is, when there is
    // an error to read.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->bytes(), c.bytes) << c.in;
  }
}

TEST(ReadableSize, ReportsTheFirstFailingStepQuotingTheWholeInput) {
  // Ends with the blank that precedes the quotation, so a row appends only its own quoted input.
  const std::string kUnits = "only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: ";
  struct Case {
    std::string in;
    std::string message;
  };
  // Messages quote the input before trimming, with control and invisible characters escaped, while
  // a printable "é" stays as it is. The blank in "1 EB" ends the number run and leaves the unknown
  // unit "EB"; without the blank the run takes the E, and the number fails instead.
  const Case cases[] = {
      {"", R"("" is not a valid size.)"},
      {"   ", R"("   " is not a valid size.)"},
      {"\xE3\x80\x80\n", R"("\u{3000}\n" is not a valid size.)"},
      {"1\xC3\xA9", "ASCII string is expected, but got \"1\xC3\xA9\""},
      {" 1 KB\xE2\x80\x8B", R"(ASCII string is expected, but got " 1 KB\u{200b}")"},
      // Unicode white space counts only around the whole text, not inside it.
      {"\t1 \xE2\x80\x83MB\n", R"(ASCII string is expected, but got "\t1 \u{2003}MB\n")"},
      {"1kb", kUnits + R"("1kb")"},
      {"1 k", kUnits + R"("1 k")"},
      {"1Kb", kUnits + R"("1Kb")"},
      {"1KIB", kUnits + R"("1KIB")"},
      {"1b", kUnits + R"("1b")"},
      {"1 EB", kUnits + R"("1 EB")"},
      {"1ZB", kUnits + R"("1ZB")"},
      {"1 024 KB", kUnits + R"("1 024 KB")"},  // the unit is "024 KB"
      {"1.2.3xB", kUnits + R"("1.2.3xB")"},    // the unit is checked before the number
      {" 1\"K\t", kUnits + R"(" 1\"K\t")"},
      {"1.2.3KB", R"(invalid size string: "1.2.3KB")"},
      {"B", R"(invalid size string: "B")"},
      {"KB", R"(invalid size string: "KB")"},
      {"18446744073709551616", R"(invalid size string: "18446744073709551616")"},
      {"1E", R"(invalid size string: "1E")"},
      {"1EB", R"(invalid size string: "1EB")"},  // the E belongs to the number part
      {"1e+", R"(invalid size string: "1e+")"},
      {"+", R"(invalid size string: "+")"},
      {"-K", R"(invalid size string: "-K")"},
      {".", R"(invalid size string: ".")"},
      {"+-1K", R"(invalid size string: "+-1K")"},
      {"1-", R"(invalid size string: "1-")"},
      {"e5", R"(invalid size string: "e5")"},
      // A leading '-' is refused once the number reads, whatever its value.
      {"-1KB", R"(a size cannot be negative: "-1KB")"},
      {"-1MiB", R"(a size cannot be negative: "-1MiB")"},
      {" -5 ", R"(a size cannot be negative: " -5 ")"},
      {"-0", R"(a size cannot be negative: "-0")"},
      {"-1e400", R"(a size cannot be negative: "-1e400")"},
      {"-1e-400K", R"(a size cannot be negative: "-1e-400K")"},
  };
  for (const Case& c : cases) {
    const auto r = ReadableSize::from_str(c.in);
    // `r->bytes()` is evaluated only if parsing unexpectedly succeeded, so it does not touch a
    // missing value.
    ASSERT_FALSE(r.ok()) << c.in << " gave " << r->bytes();
    // PrintToString keeps rows that differ only in white space or raw bytes distinguishable in the
    // failure output.
    EXPECT_EQ(r.error().message(), c.message) << testing::PrintToString(c.in);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidInput);
    // A single link means that no context was wrapped around the message.
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
}

}  // namespace
}  // namespace vorn::system::readable
