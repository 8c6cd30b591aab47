/*
 * Pins the exact bytes produced by the writer and by the two double formatters. One sample
 * document is written in both layouts, and tables of cases cover strings and doubles. Each table
 * case that writes gets a new `Writer`, because a writer holds a single top-level value.
 */
#include "json/writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/number_format.h"

namespace vorn::json {
namespace {

// Closes all that it opens, so callers can compare `text()` at once. The empty containers are
// there because pretty layout treats them differently from filled ones.
void write_sample(Writer& w) {
  w.begin_object();
  w.key("a").u64(1);
  w.key("b").begin_array().u64(1).u64(2).end_array();
  w.key("empty_a").begin_array().end_array();
  w.key("empty_o").begin_object().end_object();
  w.key("o").begin_object().key("n").null().key("t").boolean(true).end_object();
  w.end_object();
}

TEST(WriterTest, CompactLayoutIsByteExact) {
  Writer w(Style::kCompact);
  write_sample(w);
  EXPECT_EQ(w.text(),
            R"({"a":1,"b":[1,2],"empty_a":[],"empty_o":{},"o":{"n":null,"t":true}})");
}

TEST(WriterTest, PrettyLayoutIndentsTwoSpacesWithoutTrailingNewline) {
  Writer w(Style::kPretty);
  write_sample(w);
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty_a\": [],\n"
            "  \"empty_o\": {},\n"
            "  \"o\": {\n"
            "    \"n\": null,\n"
            "    \"t\": true\n"
            "  }\n"
            "}");
  Writer top(Style::kPretty);
  // The inner array gets its own indented line as an element, but closes on that line because its
  // own count is 0.
  top.begin_array().begin_array().end_array().string("x").end_array();
  EXPECT_EQ(std::move(top).take(), "[\n  [],\n  \"x\"\n]");
}

TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The explicit length 3 keeps the view from ending at the leading NUL. Byte 0x7f and the UTF-8
  // sequences must come out unescaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a/b \x7f", "\"a/b \x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.text(), c.out);
  }
  // Keys go through the same escaping as string values.
  Writer keys;
  keys.begin_object().key("k\"").u64(0).end_object();
  EXPECT_EQ(keys.text(), R"({"k\"":0})");
}

TEST(WriterTest, IntegersAreExact) {
  Writer w;
  // A detour through double would show here: 2^64-1 would round to 2^64.
  w.begin_array()
      .u64(std::numeric_limits<std::uint64_t>::max())
      .i64(std::numeric_limits<std::int64_t>::min())
      .i64(0)
      .end_array();
  EXPECT_EQ(w.text(), "[18446744073709551615,-9223372036854775808,0]");
}

TEST(WriterTest, FloatFormatting) {
  struct Case {
    double value;
    std::string_view json;
  };
  // The pairs 1e20 and 1e21, and 0.00001 and 1e-6, sit on either side of the switch to exponent
  // form. Whole numbers in plain form keep a `.0`.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {1e20, "100000000000000000000.0"},
      {1.2345678901234567e19, "12345678901234567000.0"},
      {1e21, "1e21"},
      {1.5e21, "1.5e21"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_json_f64(c.value), c.json) << c.value;
    Writer w;
    w.f64(c.value);
    EXPECT_EQ(w.text(), c.json);
  }
}

TEST(WriterTest, PlainFloatFormForErrorTexts) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Unlike the JSON form, 1e21 and 1e-7 are spelled out here, and NaN and infinity have texts of
  // their own instead of `null`.
  const Case cases[] = {
      {1000.0, "1000.0"}, {1.5, "1.5"},       {-0.0, "-0.0"},
      {1e21, "1000000000000000000000.0"},     {1e-7, "0.0000001"},
      {std::nan(""), "NaN"},                  {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_plain_f64(c.value), c.text);
}

}  // namespace
}  // namespace vorn::json
