/*
 * Parses one-line TOML documents and checks how their nodes are described and how they read as
 * sizes or durations. Each row holds the TOML source of a value, which `OneValue` turns into a
 * real node, so its type comes from the TOML parser. In the two reader tests an empty `message`
 * marks a row that must succeed, and any other message is compared with the complete error text.
 */
#include "vorn_system/readable/toml_value.h"

#include <string>

#include <gtest/gtest.h>

namespace vorn::system::readable {
namespace {

// The value of key `v` in a one-line TOML document; the table owns it.
struct OneValue {
  // The row's text is pasted in after "v = ", so a string case must bring its own TOML quotes:
  // R"("4")" gives a string, while "4" would give an integer.
  explicit OneValue(const std::string& value_text)
      : table(toml::parse(std::string_view("v = " + value_text), std::string_view{})) {}
  // The lookup is dereferenced unchecked, which relies on the constructor's text defining `v`. The
  // reference points into `table`, so the `OneValue` has to outlive it.
  const toml::node& node() const { return *table.get("v"); }
  toml::table table;
};

TEST(TomlValue, DescribesFoundValuesInConfigurationWords) {
  struct Case {
    std::string value;
    std::string plain;
    std::string masked;
  };
  // The single-quoted TOML string takes its backslash literally, so 'a"b\c' holds one quote and
  // one backslash, and each gains an escape in the description. Arrays, tables and dates read the
  // same in both columns because their wording contains nothing of the value.
  const Case cases[] = {
      {R"("4")", R"(string "4")", R"(string "***")"},
      {R"('a"b\c')", R"(string "a\"b\\c")", R"(string "***")"},
      {"-17", "integer `-17`", "integer `***`"},
      {"1.5", "floating point `1.5`", "floating point `***`"},
      {"1.0", "floating point `1.0`", "floating point `***`"},
      {"1e300", "floating point `1e+300`", "floating point `***`"},
      {"-inf", "floating point `-inf`", "floating point `***`"},
      {"true", "boolean `true`", "boolean `***`"},
      {"[1, 2]", "sequence", "sequence"},
      {"{ a = 1 }", "map", "map"},
      {"1979-05-27", "map", "map"},
      {"07:32:00", "map", "map"},
      {"1979-05-27T07:32:00Z", "map", "map"},
  };
  for (const Case& c : cases) {
    OneValue v(c.value);
    EXPECT_EQ(describe_toml_value(v.node()), c.plain) << c.value;
    EXPECT_EQ(describe_toml_value(v.node(), /*mask_value=*/true), c.masked) << c.value;
  }
}

TEST(TomlValue, SizeReaderTakesStringsAndNonNegativeIntegers) {
  struct Case {
    std::string value;
    std::uint64_t bytes;
    std::string message;  // empty when the value is accepted
  };
  // -1 has an accepted type but is out of range, hence "invalid value"; 1.5 is already refused for
  // its type, hence "invalid type".
  const Case cases[] = {
      {"1048576", 1 << 20, ""},
      {"0", 0, ""},
      {R"("128MiB")", 128 << 20, ""},
      {R"('32 MB')", 32 << 20, ""},
      {"-1", 0, "invalid value: integer `-1`, expected valid size"},
      {"1.5", 0, "invalid type: floating point `1.5`, expected valid size"},
      {"true", 0, "invalid type: boolean `true`, expected valid size"},
      {"[1]", 0, "invalid type: sequence, expected valid size"},
      {"{}", 0, "invalid type: map, expected valid size"},
      {"1979-05-27", 0, "invalid type: map, expected valid size"},
      // The string's own parse error passes through unchanged.
      {R"("1kb")", 0, R"(only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: "1kb")"},
      {R"("-1MiB")", 0, R"(a size cannot be negative: "-1MiB")"},
  };
  for (const Case& c : cases) {
    OneValue v(c.value);
    const auto r = read_toml_size(v.node());
    // `bytes` is compared only for rows that are expected to succeed.
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message();
      EXPECT_EQ(r->bytes(), c.bytes) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().to_string(), c.message) << c.value;
    }
  }
}

TEST(TomlValue, DurationReaderTakesStringsOnly) {
  struct Case {
    std::string value;
    ReadableDuration duration;
    std::string message;
  };
  // "1h30" is a string, so it passes the type check and fails inside `ReadableDuration::from_str`,
  // whose message arrives without an "invalid type" prefix. The bare numbers, the boolean and the
  // time are refused before any parsing.
  const Case cases[] = {
      {R"("10s")", ReadableDuration::from_secs(10), ""},
      {R"("1h30m")", ReadableDuration::from_secs(5400), ""},
      {"3", {}, "invalid type: integer `3`, expected valid duration"},
      {"-3", {}, "invalid type: integer `-3`, expected valid duration"},
      {"2.5", {}, "invalid type: floating point `2.5`, expected valid duration"},
      {"false", {}, "invalid type: boolean `false`, expected valid duration"},
      {"07:32:00", {}, "invalid type: map, expected valid duration"},
      {R"("1h30")", {}, "valid duration, only d, h, m, s, ms, us are supported."},
  };
  for (const Case& c : cases) {
    OneValue v(c.value);
    const auto r = read_toml_duration(v.node());
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message();
      // The equality comes with the defaulted `<=>` and compares both seconds and nanoseconds.
      EXPECT_EQ(*r, c.duration) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().to_string(), c.message) << c.value;
    }
  }
}

}  // namespace
}  // namespace vorn::system::readable
