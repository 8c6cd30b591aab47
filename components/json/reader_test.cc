/*
 * Drives `Reader` over small literal documents and compares whole error messages, so wording, line
 * and column are pinned together. Malformed text mostly goes through `skip_document`, while typed
 * reads call the reader step by step in the order it requires: open a container, ask for the next
 * key or element, then take one value. `error_text` turns either result type into a plain string,
 * with "ok" for success, which lets tables hold both outcomes. Table cases build a fresh reader
 * each, since a reader moves forward through its text and cannot be rewound.
 */
#include "json/reader.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vorn::json {
namespace {

using base::Status;

// Reads any document only for well-formedness: the generic driver for the
// malformed-text cases.
Status skip_document(std::string_view text) {
  Reader r(text);
  VORN_RETURN_IF_ERROR(r.skip_value());
  // Needed because `skip_value` stops at the end of the first value: in `{} x` the object is fine
  // and the fault shows up here.
  return r.finish();
}

// Returns an owned string, so it can be used on the result of a temporary reader.
std::string error_text(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

template <typename T>
std::string error_text(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// `error` is the full message with its position. The views refer to string literals, so nothing
// needs to be kept alive for them.
struct TextCase {
  std::string_view text;
  std::string_view error;
};

// Columns count consumed bytes, so a cut-off text reports its own length: `[1, 2` ends at column
// 5. After a comma the message changes from a missing list end to a missing value, as in `[1, 2,`
// at column 6. Where a wrong byte is found by looking ahead, that byte gives the column: in `{"a"
// 1}` the `1` is the sixth byte.
TEST(ReaderTest, MalformedTextMessagesAndPositions) {
  const TextCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1, 2,", "EOF while parsing a value at line 1 column 6"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[}", "expected value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1ex]", "invalid number at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      // Multi-line documents: the column restarts after every line feed.
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "expected `,` or `}` at line 3 column 3"},
      {"[\n  1,\n  2\n", "EOF while parsing a list at line 4 column 0"},
      {"{}\r\n\t x", "trailing characters at line 2 column 3"},
      {"\"line\nbreak\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) {
    // The input is printed on failure because the loop gives the same source line for each case.
    EXPECT_EQ(error_text(skip_document(c.text)), c.error) << "input: " << c.text;
  }
}

// Covers whitespace before and after the value, empty containers, an empty string and a number
// that ends with the input, where no byte follows to stop the scan.
TEST(ReaderTest, WellFormedDocumentsWithTrailingWhitespaceRead) {
  for (std::string_view text : {"{}\n", " [1, {\"a\": [null, true, false]}, \"x\"] \t\r\n", "-0.5e-3",
                                "\"\"", "{\"a\":{\"b\":{}}}"}) {
    EXPECT_TRUE(skip_document(text).ok()) << text;
  }
}

TEST(ReaderTest, ErrorCarriesKindAndSplitParts) {
  Reader r("[1,\n 2 x]", base::ErrorKind::kDataCorruption);
  Status s = r.skip_value();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), base::ErrorKind::kDataCorruption);
  ASSERT_TRUE(r.last_error().has_value());
  EXPECT_EQ(*r.last_error(), (JsonError{"expected `,` or `]`", 2, 4}));
  // The parts survive being wrapped by a caller.
  base::Error wrapped = s.error().context("Meta file cannot be deserialized");
  // `JsonError::from` recovers message, line and column from the wrapped error, and gives nothing
  // when the error has no position.
  EXPECT_EQ(JsonError::from(wrapped), r.last_error());
  EXPECT_FALSE(JsonError::from(base::Error("no position here")).has_value());
}

// A depth of 2 gives `[[]]`. Brackets are balanced, so depth is the one thing that can make the
// text fail.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Tests both sides of the limit. The 129th opening bracket is refused when it is reached, hence
// column 129.
TEST(ReaderTest, NestingLimitIs128LevelsAlsoInsideSkippedValues) {
  EXPECT_TRUE(skip_document(nested_arrays(128)).ok());
  EXPECT_EQ(error_text(skip_document(nested_arrays(129))),
            "recursion limit exceeded at line 1 column 129");

  // A value that the caller skips counts the levels it sits in.
  std::string doc = "{\"skipped\": " + nested_arrays(128) + "}";
  // The key part `{"skipped": ` takes 12 bytes and its object is level 1. The 128th bracket would
  // therefore be level 129, and it stands at column 12 + 128 = 140.
  Reader r(doc);
  ASSERT_TRUE(r.begin_object().ok());
  ASSERT_TRUE(r.next_key().ok());
  EXPECT_EQ(error_text(r.skip_value()), "recursion limit exceeded at line 1 column 140");

  // Each `{"a":` takes 5 bytes, so the 129th brace stands at 128 * 5 + 1 = 641.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(error_text(skip_document(objects)), "recursion limit exceeded at line 1 column 641");
}

// The fields that do not belong to `kind` are expected to keep their default of zero, so a value
// stored in the wrong field fails too.
struct NumberCase {
  std::string_view text;
  Number::Kind kind;
  std::uint64_t u;
  std::int64_t i;
  double f;
};

// Cases sit on the edges where the kind changes: 2^64 - 1 is the last unsigned integer and -2^63
// the last signed one, and one step further gives a double. 9007199254740993 is 2^53 + 1, halfway
// between 2^53 and 2^53 + 2, and rounds to the first.
TEST(ReaderTest, NumbersKeepIntegersExactAndRoundFloatsCorrectly) {
  using K = Number::Kind;
  const NumberCase cases[] = {
      {"0", K::kU64, 0, 0, 0},
      {"18446744073709551615", K::kU64, std::numeric_limits<std::uint64_t>::max(), 0, 0},
      {"-1", K::kI64, 0, -1, 0},
      {"-9223372036854775808", K::kI64, 0, std::numeric_limits<std::int64_t>::min(), 0},
      // Beyond 64 bits the integer becomes a double.
      {"18446744073709551616", K::kF64, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", K::kF64, 0, 0, -9223372036854775809.0},
      {"1.5", K::kF64, 0, 0, 1.5},
      {"1E2", K::kF64, 0, 0, 100.0},
      {"0.1", K::kF64, 0, 0, 0.1},
      {"2.2250738585072014e-308", K::kF64, 0, 0, 2.2250738585072014e-308},
      {"5e-324", K::kF64, 0, 0, 5e-324},
      {"1.7976931348623157e308", K::kF64, 0, 0, 1.7976931348623157e308},
      // Too small to represent: zero, as the nearest double.
      {"1e-400", K::kF64, 0, 0, 0.0},
      // Halfway case between two doubles: rounds to even.
      {"9007199254740993.0", K::kF64, 0, 0, 9007199254740992.0},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n.ok()) << c.text << ": " << n.error().message();
    EXPECT_EQ(n->kind, c.kind) << c.text;
    EXPECT_EQ(n->u, c.u) << c.text;
    EXPECT_EQ(n->i, c.i) << c.text;
    // Exact comparison is intended, since reading promises correct rounding and a tolerance would
    // hide an error in the last bit. It cannot tell -0.0 from 0.0, which the next test checks by
    // sign bit.
    EXPECT_EQ(n->f, c.f) << c.text;
  }
}

TEST(ReaderTest, NegativeZeroIsADoubleWithItsSign) {
  Reader r("-0");
  auto n = r.read_number();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->kind, Number::Kind::kF64);
  EXPECT_TRUE(std::signbit(n->f));
  // A second reader is needed because the first has consumed its number. As a double, `-0` is
  // refused for an integer by type, not by range.
  Reader ints("-0");
  EXPECT_EQ(error_text(ints.read_int<std::int32_t>()),
            "invalid type: floating point `-0.0`, expected i32 at line 1 column 2");
}

// An oversized number matters when its value is asked for, not when it is passed over.
TEST(ReaderTest, NumberOutOfRangeFailsButIsFineWhenSkipped) {
  EXPECT_EQ(error_text(Reader("1e400").read_number()), "number out of range at line 1 column 5");
  // The array is refused at its bracket and its contents are not read, so the oversized number
  // inside does not show.
  EXPECT_EQ(error_text(Reader("[-123.5e999]").read_f64()),
            "invalid type: sequence, expected f64 at line 1 column 1");
  // Once inside the array, the ten bytes of the number follow the bracket, so its last byte is at
  // column 11.
  Reader inner("[-123.5e999]");
  ASSERT_TRUE(inner.begin_array().ok());
  ASSERT_TRUE(*inner.next_element());
  EXPECT_EQ(error_text(inner.read_f64()), "number out of range at line 1 column 11");
  // The second exponent does not fit in 64 bits itself, which is harmless because skipping
  // computes no value.
  EXPECT_TRUE(skip_document("[1e400, -1e99999999999999999999]").ok());
}

// Separates the two failures: an integer that does not fit is an invalid value, whereas a number
// written with a fraction or exponent is an invalid type. `1e3` falls in the second group although
// it equals 1000.
TEST(ReaderTest, IntegerWidthsAndTypeErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;  // "ok" when the read succeeds
  };
  const Case u8_cases[] = {
      {"255", "ok"},
      {"300", "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {"-5", "invalid value: integer `-5`, expected u8 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u8 at line 1 column 3"},
      {" \"7\"", "invalid type: string \"7\", expected u8 at line 1 column 4"},
      {"null", "invalid type: null, expected u8 at line 1 column 4"},
  };
  for (const auto& c : u8_cases) {
    Reader r(c.text);
    EXPECT_EQ(error_text(r.read_int<std::uint8_t>()), c.error) << c.text;
  }
  EXPECT_EQ(*Reader("-2147483648").read_int<std::int32_t>(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(error_text(Reader("-2147483649").read_int<std::int32_t>()),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  // 2^63 still fits the unsigned kind, so it is found as an integer and fails by range.
  EXPECT_EQ(error_text(Reader("9223372036854775808").read_int<std::int64_t>()),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(error_text(Reader("65536").read_int<std::uint16_t>()),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(*Reader("18446744073709551615").read_int<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  // 2^64 fits neither integer kind and has become a double, so the error is one of type and prints
  // the rounded value.
  EXPECT_EQ(error_text(Reader("18446744073709551616").read_int<std::uint64_t>()),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20");
}

// Scalars are consumed to describe them, so the column is that of their last byte: the escaped
// string is 8 bytes long in the document and fails at column 8. Its quote is escaped again in the
// message.
TEST(ReaderTest, InvalidTypeNamesWhatWasFound) {
  const TextCase cases[] = {
      {"null", "invalid type: null, expected a boolean at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected a boolean at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected a boolean at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected a boolean at line 1 column 3"},
      {"\"te\\\"xt\"", "invalid type: string \"te\\\"xt\", expected a boolean at line 1 column 8"},
      // Arrays and objects are reported at their opening bracket.
      {"  [1, 2]", "invalid type: sequence, expected a boolean at line 1 column 3"},
      {"\n{\"a\": 1}", "invalid type: map, expected a boolean at line 2 column 1"},
      // A malformed value reports its own fault.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    EXPECT_EQ(error_text(r.read_bool()), c.error) << c.text;
  }
  // Repeats the check with other expected types, to show that the wording comes from the method
  // called.
  EXPECT_EQ(error_text(Reader("true").read_string()),
            "invalid type: boolean `true`, expected a string at line 1 column 4");
  EXPECT_EQ(error_text(Reader("{}").begin_array()),
            "invalid type: map, expected a sequence at line 1 column 1");
}

// The escapes cover UTF-8 results of one, two, three and four bytes, and hex digits in both cases.
// Raw literals carry the backslashes through to the reader; the last case holds unescaped UTF-8
// instead.
TEST(ReaderTest, StringEscapesAndSurrogatePairsDecode) {
  struct Case {
    std::string_view text;
    std::string_view value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00!")", "\xf0\x9f\x98\x80!"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto s = r.read_string();
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().message();
    EXPECT_EQ(*s, c.value) << c.text;
  }
}

TEST(ReaderTest, BadEscapesAndInvalidUtf8AreRefused) {
  const TextCase cases[] = {
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},    // overlong '/'
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},      // truncated
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // past U+10FFFF
      // Skipped values are checked as strictly.
      {"{\"unknown\": [\"\xfe\"]}", "invalid unicode code point at line 1 column 15"},
      {"{\"\xc3\x28\": 1}", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(skip_document(c.text)), c.error) << c.text;
  }
}

TEST(ReaderTest, FirstFaultInDocumentOrderDecides) {
  // The member is of the wrong type; the text after it is cut off.
  Reader r("{\"a\": 5, \"b\": ");
  ASSERT_TRUE(r.begin_object().ok());
  auto key = r.next_key();
  ASSERT_TRUE(key.ok() && key->has_value());
  // The `5` is byte 7. The read stops there, so the missing value of `b` is never reached.
  EXPECT_EQ(error_text(r.read_string()), "invalid type: integer `5`, expected a string at line 1 column 7");
}

// `next_element` must come before each read, since it is what steps over the comma. `end_array`
// takes its place once the caller has as many elements as it wants.
TEST(ReaderTest, FixedLengthArrayCloses) {
  Reader exact("[1, 2]");
  ASSERT_TRUE(exact.begin_array().ok());
  ASSERT_TRUE(*exact.next_element());
  ASSERT_TRUE(exact.read_int<int>().ok());
  ASSERT_TRUE(*exact.next_element());
  ASSERT_TRUE(exact.read_int<int>().ok());
  EXPECT_TRUE(exact.end_array().ok());
  EXPECT_TRUE(exact.finish().ok());

  // The first entry spells out its pair type, from which the type of the whole list is deduced.
  // Each text is left after its first element: in `[1, 2]` the unwanted `2` is byte 5.
  for (auto [text, error] : {std::pair<std::string_view, std::string_view>{
                                 "[1, 2]", "trailing characters at line 1 column 5"},
                             {"[1,]", "trailing comma at line 1 column 4"},
                             {"[1", "EOF while parsing a list at line 1 column 2"}}) {
    Reader r(text);
    ASSERT_TRUE(r.begin_array().ok());
    ASSERT_TRUE(*r.next_element());
    ASSERT_TRUE(r.read_int<int>().ok());
    EXPECT_EQ(error_text(r.end_array()), error) << text;
  }
}

// Mimics a caller that meets `options` before the `type` that tells how to read it. The value is
// set aside and the rest of the document is finished first.
TEST(ReaderTest, CapturedValueReadsLaterWithOriginalPositions) {
  std::string_view doc = "{\"options\": {\n  \"x\": \"oops\"\n}, \"type\": \"u8\"}";
  Reader r(doc);
  ASSERT_TRUE(r.begin_object().ok());
  // The first star opens the result and the second the optional key.
  ASSERT_EQ(**r.next_key(), "options");
  auto raw = r.capture_value();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->text(), "{\n  \"x\": \"oops\"\n}");
  ASSERT_EQ(**r.next_key(), "type");
  ASSERT_TRUE(r.skip_value().ok());
  // An empty optional means the closing brace was consumed, which `finish` needs.
  ASSERT_FALSE(r.next_key()->has_value());
  ASSERT_TRUE(r.finish().ok());

  Reader later(*raw);
  ASSERT_TRUE(later.begin_object().ok());
  ASSERT_EQ(**later.next_key(), "x");
  EXPECT_EQ(error_text(later.read_int<std::uint8_t>()),
            "invalid type: string \"oops\", expected u8 at line 2 column 13");
  // The failed read has still consumed the string, so this reader can go on to the closing brace.
  ASSERT_TRUE(later.try_end_object().ok());
  // Succeeds although the document goes on with a comma, because this reader ends with the
  // captured value.
  EXPECT_TRUE(later.finish().ok());
}

// The string value ends at byte 15 and the closing brace is byte 16. Building the first error
// consumes nothing, so the second still sees the brace as next.
TEST(ReaderTest, CallerErrorsUseTheReaderPosition) {
  Reader r("{\"rowkey\": \"!!\"}");
  ASSERT_TRUE(r.begin_object().ok());
  ASSERT_TRUE(r.next_key().ok());
  ASSERT_TRUE(r.read_string().ok());
  EXPECT_EQ(r.error_at_last("Base64 decode failed, handle=!!").message(),
            "Base64 decode failed, handle=!! at line 1 column 15");
  EXPECT_EQ(r.error_at_next("custom").message(), "custom at line 1 column 16");
}

}  // namespace
}  // namespace vorn::json
