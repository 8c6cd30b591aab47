/*
 * Checks the JSON tree from text to value and back: number kinds, member order, repeated keys,
 * trailing text and a round trip through `to_json`. Each test parses a literal document and
 * asserts the outcome before it touches the value or the error. The tests share no state.
 */
#include "json/value.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"

namespace vorn::json {
namespace {

TEST(ValueTest, NumbersKeepTheirKind) {
  auto v = parse("[0, 18446744073709551615, -1, -9223372036854775808, 1.5, 18446744073709551616, -0]");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const Value::Array& a = *v->as_array();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(*a[0].as_u64(), 0u);
  EXPECT_EQ(*a[1].as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*a[2].as_i64(), -1);
  EXPECT_EQ(*a[3].as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*a[4].as_f64(), 1.5);
  // 2^64 is one past the unsigned maximum, so it becomes a double; a power of two is exact there,
  // so plain equality holds.
  EXPECT_EQ(*a[5].as_f64(), 18446744073709551616.0);
  // An integer zero has no sign, so `-0` is kept as a double.
  EXPECT_EQ(a[6].type(), Value::Type::kF64);
  // Built values follow the same rule, so they compare equal to read ones.
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(-5).type(), Value::Type::kI64);
}

TEST(ValueTest, ObjectsKeepDocumentOrderAndLaterDuplicatesReplaceInPlace) {
  auto v = parse(R"({"z": 1, "a": 2, "z": [3], "m": null})");
  ASSERT_TRUE(v.ok());
  const Value::Object& o = *v->as_object();
  // Four members in the text, three in the tree: the second `z` overwrites slot 0 instead of
  // moving to the end.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "z");
  EXPECT_EQ(o[0].second, Value(Value::Array{Value(3)}));
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "m");
  EXPECT_TRUE(v->find("m")->is_null());
  EXPECT_EQ(v->find("nope"), nullptr);

  auto strict = parse("{\"z\": 1,\n \"z\": 2}", ParseOptions{.reject_duplicate_keys = true});
  ASSERT_FALSE(strict.ok());
  // Column 4 is the closing quote of the repeated key (space, quote, `z`, quote).
  EXPECT_EQ(strict.error().message(), "duplicate field `z` at line 2 column 4");
}

TEST(ValueTest, DuplicatesInLargeObjectsAreFoundToo) {
  std::string doc = "{";
  for (int i = 0; i < 40; ++i) doc += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Repeats one early key and the newest one, so the size must stay 40.
  doc += "\"k3\": \"again\", \"k39\": \"last\"}";
  auto v = parse(doc);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->as_object()->size(), 40u);
  EXPECT_EQ(*v->find("k3")->as_string(), "again");
  EXPECT_EQ(*v->as_object()->back().second.as_string(), "last");

  auto strict = parse(doc, ParseOptions{.reject_duplicate_keys = true});
  ASSERT_FALSE(strict.ok());
  // Strict parsing stops at the first repeat, so `k39` is not reported; this `message` carries no
  // position.
  EXPECT_EQ(JsonError::from(strict.error())->message, "duplicate field `k3`");
}

TEST(ValueTest, RoundTripThroughTextGivesTheSameTree) {
  // In a raw string the escapes reach the parser undecoded, the surrogate pair included.
  std::string_view doc = R"({"s": "tab\t \u00e9 \ud83d\ude00 \"q\"", "n": [0, -7, 18446744073709551615,
      0.1, -2.5e-7, 1e300, 12345678.9], "b": [true, false, null], "o": {"e": {}, "a": []}})";
  auto first = parse(doc);
  ASSERT_TRUE(first.ok()) << first.error().message();
  for (Style style : {Style::kCompact, Style::kPretty}) {
    std::string text = to_json(*first, style);
    auto second = parse(text);
    ASSERT_TRUE(second.ok()) << text;
    EXPECT_EQ(*second, *first) << text;
    EXPECT_EQ(to_json(*second, style), text);
  }
}

TEST(ValueTest, ParseRejectsTrailingValue) {
  auto v = parse("{} {}");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace vorn::json
