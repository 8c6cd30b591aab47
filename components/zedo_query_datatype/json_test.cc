/*
 * Checks binary JSON decoding, bounds handling and text output against expected strings and error
 * messages. Many cases join a type byte to hand-built or helper-built value bytes, decode the
 * result into an owned value and serialize that, so a table row exercises both stages. The
 * container access tests skip decoding and put a borrowed reference straight over malformed bytes,
 * which shows that the accessors do their own bounds checks. Random cases use fixed seeds, so a
 * failure repeats on the next run.
 */
#include "zedo_query_datatype/json.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "zedo_query_datatype/test_support.h"

namespace zedo_query_datatype {
namespace {

using namespace testing;

// `decode_json_value` advances the cursor it is given, so a local one is needed. The result owns
// its bytes and may outlive the input vector, even when that was a temporary.
Result<Json> decode(const ByteVec& type_and_value) {
  Bytes cur(type_and_value);
  return decode_json_value(cur);
}

// Puts the type byte back in front of the value bytes, the layout `decode_json_value` expects. An
// error from either decoding or serializing comes back the same way.
Result<std::string> text_of(const JsonValue& v) {
  ByteVec b{v.type};
  b.insert(b.end(), v.bytes.begin(), v.bytes.end());
  auto j = decode(b);
  if (!j.ok()) return std::move(j).error();
  return j->as_ref().to_string_value();
}

// Folds a failure into the text, so one string comparison covers success and failure and a
// mismatch prints the actual error.
std::string text_or_error(const JsonValue& v) {
  auto t = text_of(v);
  return t.ok() ? *t : "error: " + t.error().message();
}

JsonValue raw(uint8_t type, ByteVec bytes) { return {type, std::move(bytes)}; }

ByteVec le64(uint64_t v) {
  ByteVec b;
  put_u64(b, v);
  return b;
}

// The value is 12 bytes: eight for the nanoseconds, then four for the fsp.
ByteVec duration_bytes(int64_t nanos, uint32_t fsp) {
  ByteVec b = le64(static_cast<uint64_t>(nanos));
  put_u32(b, fsp);
  return b;
}

// The first case shows the array layout: count 2, total size 0x12 = 18 (an 8-byte header plus two
// 5-byte entries), with each literal held inside its entry. Other rows pin less obvious rules: NaN
// and infinity become null, an unknown literal code such as 9 also prints null, and a duration
// stored with fsp 1 still prints six fraction digits.
TEST(BinaryJson, SerializesExamples) {
  uint64_t datetime = Time::unchecked(TimeParts{2024, 2, 29, 13, 5, 9, 0, 0, TimeType::DateTime}).word();
  uint64_t date = Time::unchecked(TimeParts{2024, 2, 29, 0, 0, 0, 0, 0, TimeType::Date}).word();
  struct Case {
    JsonValue value;
    std::string text;
  } cases[] = {
      {raw(0x03, {2, 0, 0, 0, 0x12, 0, 0, 0, 4, 1, 0, 0, 0, 4, 0, 0, 0, 0}), "[true, null]"},
      {raw(0x01, {0, 0, 0, 0, 8, 0, 0, 0}), "{}"},
      {raw(0x03, {0, 0, 0, 0, 8, 0, 0, 0}), "[]"},
      {json_string("a\nb"), "\"a\\nb\""},
      {json_string("q\"\\/\x01\x1f\b\f\r\t\xc3\xa9"), "\"q\\\"\\\\/\\u0001\\u001f\\b\\f\\r\\t\xc3\xa9\""},
      {raw(0x0D, {253, 3, 0, 1, 2}), "\"base64:type253:AAEC\""},
      {json_double(100), "100.0"},
      {json_double(0.1), "0.1"},
      {json_double(1e21), "1e21"},
      {json_double(std::nan("")), "null"},
      {json_double(std::numeric_limits<double>::infinity()), "null"},
      {json_i64(-5), "-5"},
      {raw(0x0A, le64(UINT64_MAX)), "18446744073709551615"},
      {json_literal(2), "false"},
      {json_literal(9), "null"},
      {raw(0x0F, le64(datetime)), "\"2024-02-29 13:05:09.000000\""},
      {raw(0x0E, le64(date)), "\"2024-02-29\""},
      {raw(0x11, duration_bytes(1'500'000'000, 1)), "\"00:00:01.500000\""},
      {json_container({"k", "n"}, {json_i64(1), json_container({}, {json_literal(1)}, false)}, true),
       "{\"k\": 1, \"n\": [true]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_or_error(c.value), c.text);
  // The display form drops the blanks, nothing else.
  JsonValue obj = json_container({"a", "b"}, {json_i64(1), json_string("x, y")}, true);
  // `value` excludes the type byte, so the container bytes go in as they are. The blank inside "x,
  // y" must survive, because compact style changes separators and not string contents.
  Json j{JsonType::Object, obj.bytes};
  EXPECT_EQ(*j.to_compact_string(), "{\"a\":1,\"b\":\"x, y\"}");
}

// Both bad fsp values give one message here, although `get_duration` words them differently.
// Opaque code 225 lies between the accepted ranges 0..16 and 245..255. The last two cases show
// that object keys are checked for UTF-8 just as string values are.
TEST(BinaryJson, SerializerFailures) {
  struct Case {
    JsonValue value;
    std::string message;
  } cases[] = {
      {raw(0x11, duration_bytes(1, 7)), "invalid duration data"},
      {raw(0x11, duration_bytes(1, 200)), "invalid duration data"},
      {raw(0x0D, {225, 1, 0}), "invalid opaque type code"},
      {json_string("\xff"), "json contains invalid UTF-8 characters"},
      {json_container({"\xc0"}, {json_i64(1)}, true), "json contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_or_error(c.value), "error: " + c.message);
}

TEST(BinaryJson, DecodeRefusesShortAndUnknownInput) {
  Bytes empty;
  EXPECT_EQ(after_location(decode_json_value(empty).error()), "Cant read json from empty bytes");
  EXPECT_EQ(decode({0x02, 0}).error().message(), "invalid data type: unexpected JSON type");
  // Every truncation of a valid value is refused.
  JsonValue v = json_container({"key"}, {json_string("value")}, true);
  ByteVec full{v.type};
  full.insert(full.end(), v.bytes.begin(), v.bytes.end());
  ASSERT_TRUE(decode(full).ok());
  // Starts at 1 because zero bytes give the separate empty-input error tested above.
  for (size_t n = 1; n < full.size(); ++n) {
    auto j = decode(ByteVec(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)));
    ASSERT_FALSE(j.ok()) << n;
    EXPECT_EQ(after_location(j.error()), "Codec: Io error: Unexpected EOF") << n;
  }
  // A string length near 2^64 must not wrap into a small length.
  ByteVec huge{0x0C, 0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'};
  // The ten length bytes encode 2^64 - 10. Adding their own size of 10 gives exactly 2^64, which
  // is 0 in 64 bits, so a check on the plain sum would accept the value.
  EXPECT_FALSE(decode(huge).ok());
}

TEST(BinaryJson, NestedAccessStaysInsideItsContainer) {
  // One element whose offset points past the container's end.
  ByteVec arr{1, 0, 0, 0, 13, 0, 0, 0, 0x09, 200, 0, 0, 0};
  JsonRef ref{JsonType::Array, Bytes(arr)};
  EXPECT_FALSE(ref.array_get_elem(0).ok());
  // Index 1 is refused because the count is 1.
  EXPECT_FALSE(ref.array_get_elem(1).ok());
  // The key entry holds offset 0xFFFFFFF0 and length 5, far outside the 19 bytes. The value entry
  // after it is an inline literal, so it stays readable: a bad key does not spoil its value.
  ByteVec obj{1, 0, 0, 0, 19, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 5, 0, 0x04, 1, 0, 0, 0};
  JsonRef oref{JsonType::Object, Bytes(obj)};
  EXPECT_FALSE(oref.object_get_key(0).ok());
  EXPECT_TRUE(oref.object_get_val(0).ok());
  ByteVec vector_type{225, 0};
  EXPECT_EQ(after_location(JsonRef{JsonType::Opaque, Bytes(vector_type)}.get_opaque_type().error()),
            "invalid opaque type code");
  ByteVec dur = duration_bytes(5, 130);
  EXPECT_EQ(after_location(JsonRef{JsonType::Time, Bytes(dur)}.get_duration().error()), "invalid fsp");
  ByteVec dur7 = duration_bytes(5, 7);
  EXPECT_EQ((JsonRef{JsonType::Time, Bytes(dur7)}.get_duration().error().message()),
            "invalid data type: Invalid fsp 7");
}

TEST(BinaryJson, SelfReferenceAndSharingFailCleanly) {
  // An array whose only element is itself (offset 0).
  ByteVec self{1, 0, 0, 0, 13, 0, 0, 0, 0x03, 0, 0, 0, 0};
  EXPECT_EQ(text_or_error(raw(0x03, self)), "error: json nesting revisits its values");
  // Two elements pointing at the container itself double the work each level.
  ByteVec twice{2, 0, 0, 0, 18, 0, 0, 0, 0x03, 0, 0, 0, 0, 0x03, 0, 0, 0, 0};
  EXPECT_EQ(text_or_error(raw(0x03, twice)), "error: json nesting revisits its values");
  // A shared string visited by many entries cannot grow the text past the budget.
  std::vector<JsonValue> many(8, json_literal(1));
  JsonValue arr = json_container({}, many, false);
  std::string s(40, 'x');
  arr.bytes.push_back(static_cast<uint8_t>(s.size()));
  arr.bytes.insert(arr.bytes.end(), s.begin(), s.end());
  // The string sits at the end as one length byte (40 fits in seven bits) and 40 characters, so
  // its start is the new size minus 41.
  uint32_t str_at = static_cast<uint32_t>(arr.bytes.size() - s.size() - 1);
  // Turns each 5-byte entry into a string entry: the type byte, then the shared offset in
  // little-endian order. Eight visits would print 320 characters from one stored copy.
  for (size_t i = 0; i < many.size(); ++i) {
    arr.bytes[8 + 5 * i] = 0x0C;
    for (int k = 0; k < 4; ++k) arr.bytes[8 + 5 * i + 1 + k] = static_cast<uint8_t>(str_at >> (8 * k));
  }
  // The size field at bytes 4 to 7 must grow to cover the appended string, or the string would lie
  // outside its container.
  uint32_t total = static_cast<uint32_t>(arr.bytes.size());
  for (int k = 0; k < 4; ++k) arr.bytes[4 + k] = static_cast<uint8_t>(total >> (8 * k));
  EXPECT_EQ(text_or_error(arr), "error: json nesting revisits its values");
  // Nesting up to the limit serializes; one level more is refused.
  JsonValue deep = json_literal(1);
  for (size_t i = 0; i < kMaxJsonDepth; ++i) deep = json_container({}, {deep}, false);
  EXPECT_EQ(text_or_error(deep), std::string(kMaxJsonDepth, '[') + "true" + std::string(kMaxJsonDepth, ']'));
  deep = json_container({}, {deep}, false);
  EXPECT_EQ(text_or_error(deep), "error: json nesting too deep");
}

// With the value written as 0.d times 10^p, 1e15 has p = 16 and stays positional while 1e16 has p
// = 17 and switches. At the small end 1e-5 has p = -4 and stays positional, but 1e-7 has p = -6.
// Negative zero keeps its sign.
TEST(BinaryJson, NumberTextThresholds) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},       {1e15, "1000000000000000.0"}, {1e16, "1e16"},     {12.34, "12.34"},
      {0.001234, "0.001234"}, {1e-5, "0.00001"},         {1e-7, "1e-7"},     {1.5e300, "1.5e300"},
      {0.0, "0.0"},       {-0.0, "-0.0"},                {-2.5, "-2.5"},      {123456789012345680.0, "1.2345678901234568e17"},
  };
  for (const auto& c : cases) {
    std::string s;
    append_json_double(s, c.v);
    EXPECT_EQ(s, c.text);
  }
  std::mt19937_64 rng(36);
  for (int i = 0; i < 5000; ++i) {
    uint64_t bits = rng();
    double v;
    __builtin_memcpy(&v, &bits, 8);
    // Random bit patterns include NaN and infinities, which have no number text.
    if (!std::isfinite(v)) continue;
    std::string s;
    append_json_double(s, v);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(BinaryJson, RandomValuesRoundTripThroughTheEncoder) {
  std::mt19937 rng(36);
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<std::string> keys;
    std::vector<JsonValue> vals;
    std::string want = "{";
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      std::string k = "k" + std::to_string(i);
      // Spans -2^30 to 3 * 2^30 - 1, so both signs occur, as do values beyond 32-bit signed range.
      int64_t x = static_cast<int64_t>(rng()) - (1 << 30);
      keys.push_back(k);
      vals.push_back(json_i64(x));
      want += (i ? ", \"" : "\"") + k + "\": " + std::to_string(x);
    }
    want += "}";
    ASSERT_EQ(text_or_error(json_container(keys, vals, true)), want);
  }
}

}  // namespace
}  // namespace zedo_query_datatype
