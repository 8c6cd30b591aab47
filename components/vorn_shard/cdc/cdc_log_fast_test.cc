/*
 * Holds the fast change-log reader to the strict one, which serves as the reference for values and
 * errors alike. A single helper reads a line with the strict reader, the common reader and the
 * combined parse, and compares the results. One test feeds it a table of named lines and also pins
 * which of them the common reader must take; the other feeds it one-byte changes of four sample
 * lines. The helper alone would pass a common reader that declined every line, so the table's
 * flags are what keep the fast path in use.
 */
#include "vorn_shard/cdc/cdc_log_fast.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/utf8.h"
#include "vorn_shard/cdc/cdc_log.h"

namespace vorn::shard::cdc {
namespace {

// The common reader either agrees with the strict one or declines, and the
// combined parse answers exactly what the strict reader answers, errors
// included.
void expect_agreement(const std::string& line) {
  // The helper returns void because gtest's ASSERT macros return from the enclosing function. A
  // failed one leaves only this helper, so a calling loop goes on to its next line.
  const base::Result<CDCEvent> strict = parse_cdc_event_strict(line);
  const std::optional<CDCEvent> common = decode_common_cdc_event(line);
  // An empty answer is accepted here whatever the strict reader says, since declining is allowed
  // for any line.
  if (common) {
    // Must come before the comparison: it keeps a refused line from being dereferenced as a value,
    // and prints the strict error instead.
    ASSERT_TRUE(strict.ok()) << line << "\nstrict: " << strict.error().to_string();
    ASSERT_TRUE(*common == *strict) << line;
  }
  // An empty result means that no invalid position was found. The condition is needed because
  // kValidUtf8 is a promise by the caller: on a line that breaks it, the reader may answer where
  // the strict one refuses.
  if (!system::text::first_invalid_utf8_by_char(line)) {
    // Told that the line is UTF-8 (it is), the reader answers as when it
    // checks every character itself.
    const std::optional<CDCEvent> told = decode_common_cdc_event(line, LineBytes::kValidUtf8);
    // Checks both directions, so the promise may neither widen nor narrow what is taken. It also
    // makes the dereference of `common` below valid whenever `told` holds a record.
    ASSERT_EQ(told.has_value(), common.has_value()) << line;
    if (told) {
      ASSERT_TRUE(*told == *common) << line;
    }
  }
  // The path where a declined line has to fall through to the strict reader, so it is checked for
  // every line, taken or not.
  const base::Result<CDCEvent> combined = parse_cdc_event(line);
  ASSERT_EQ(combined.ok(), strict.ok()) << line;
  if (strict.ok()) {
    ASSERT_TRUE(*combined == *strict) << line;
  } else {
    ASSERT_EQ(combined.error().to_string(), strict.error().to_string()) << line;
    // Compared apart from the text, since errors that print alike could still differ in kind.
    ASSERT_EQ(combined.error().kind(), strict.error().kind()) << line;
  }
}

// The baseline line: each top-level key once, one row of string values, and both `_zedo` keys. The
// table also appends text to it to test what may follow the closing brace.
constexpr const char* kCommon =
    R"({"id":7,"database":"db","table":"t","type":"INSERT","data":[{"id":"7","body":"some text"}],)"
    R"("_zedo":{"commitTs":42,"rowkey":"AQI="}})";

TEST(CDCLogCommonShape, TakesTheWriterShapeAndAgrees) {
  struct Case {
    const char* name;
    std::string line;
    bool common;  // whether the common reader takes it
  };
  // A false flag means only that the common reader declines, not that the line is wrong. The
  // integer cases sit around the limits: 999999999999999999 has 18 digits and is taken, while
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value, and is declined.
  const std::vector<Case> cases = {
      {"the writer's shape", kCommon, true},
      {"white space everywhere",
       " {\t\"id\" : -7 ,\r\"database\":\"\",\"table\":\"t\" , \"type\":\"DELETE\",\"data\" : [ { } ] ,"
       " \"_zedo\" : { \"rowkey\" : \"\" , \"commitTs\" : 0 } }  \t",
       true},
      {"keys in another order",
       R"({"_zedo":{"rowkey":null,"commitTs":null},"data":null,"type":"X","table":"t","database":"d","id":0})",
       true},
      {"no data, empty _zedo", R"({"id":1,"database":"d","table":"t","type":"INSERT","_zedo":{}})", true},
      {"empty data list", R"({"id":1,"database":"d","table":"t","type":"INSERT","data":[],"_zedo":{}})", true},
      {"two rows, a repeated column, a null",
       R"({"id":1,"database":"d","table":"t","type":"UPDATE","data":[{"a":"1","a":"2","b":null},{}],"_zedo":{}})",
       true},
      {"simple escapes and UTF-8",
       R"({"id":1,"database":"d\"b","table":"t\\\/","type":"INSERT","data":[{"c":"\b\f\n\r\t caf)"
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"
       R"("}],"_zedo":{"commitTs":18446744073709551615}})",
       false /* 20 digits: the strict reader checks the range */},
      {"largest short id", R"({"id":999999999999999999,"database":"d","table":"t","type":"I","_zedo":{}})", true},
      {"\\u escape", R"({"id":1,"database":"d","table":"t","type":"INS\u0045RT","_zedo":{}})", false},
      {"escaped key", R"({"i\u0064":1,"database":"d","table":"t","type":"I","_zedo":{}})", false},
      {"unknown key", R"({"id":1,"database":"d","table":"t","type":"I","x":[1,{"y":2}],"_zedo":{}})", false},
      {"unknown _zedo key", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"x":1}})", false},
      {"positional event", R"([7,"db","t","INSERT",[{"c":"v"}],[42,"AQI="]])", false},
      {"positional _zedo", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":[1,null]})", false},
      {"duplicate key", R"({"id":1,"id":2,"database":"d","table":"t","type":"I","_zedo":{}})", false},
      {"duplicate commitTs", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"commitTs":1,"commitTs":2}})",
       false},
      {"duplicate rowkey", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"rowkey":null,"rowkey":null}})",
       false},
      {"missing _zedo", R"({"id":1,"database":"d","table":"t","type":"I"})", false},
      {"missing id", R"({"database":"d","table":"t","type":"I","_zedo":{}})", false},
      {"empty object", "{}", false},
      {"null", "null", false},
      {"empty", "", false},
      {"trailing characters", std::string(kCommon) + " x", false},
      {"second value", std::string(kCommon) + "{}", false},
      {"trailing comma", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{},})", false},
      {"missing colon", R"({"id" 1,"database":"d","table":"t","type":"I","_zedo":{}})", false},
      {"float id", R"({"id":1.0,"database":"d","table":"t","type":"I","_zedo":{}})", false},
      {"exponent id", R"({"id":1e3,"database":"d","table":"t","type":"I","_zedo":{}})", false},
      {"minus zero id", R"({"id":-0,"database":"d","table":"t","type":"I","_zedo":{}})", false},
      {"leading zero id", R"({"id":01,"database":"d","table":"t","type":"I","_zedo":{}})", false},
      {"id too large", R"({"id":9223372036854775808,"database":"d","table":"t","type":"I","_zedo":{}})", false},
      {"negative commitTs", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"commitTs":-1}})", false},
      {"string commitTs", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"commitTs":"1"}})", false},
      {"number as column value",
       R"({"id":1,"database":"d","table":"t","type":"I","data":[{"c":1}],"_zedo":{}})", false},
      {"row not an object", R"({"id":1,"database":"d","table":"t","type":"I","data":["c"],"_zedo":{}})", false},
      {"data an object", R"({"id":1,"database":"d","table":"t","type":"I","data":{},"_zedo":{}})", false},
      {"null type", R"({"id":1,"database":"d","table":"t","type":null,"_zedo":{}})", false},
      {"bad base64", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"rowkey":"AQI"}})", false},
      {"numeric rowkey", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"rowkey":5}})", false},
      {"raw control character", "{\"id\":1,\"database\":\"d\x01\",\"table\":\"t\",\"type\":\"I\",\"_zedo\":{}}",
       false},
      {"invalid UTF-8 in a value", "{\"id\":1,\"database\":\"d\xC3\",\"table\":\"t\",\"type\":\"I\",\"_zedo\":{}}",
       false},
      {"invalid UTF-8 in a key",
       "{\"id\":1,\"database\":\"d\",\"table\":\"t\",\"type\":\"I\",\"data\":[{\"\xFF\":null}],\"_zedo\":{}}",
       false},
      {"unterminated string", R"({"id":1,"database":"d)", false},
      {"cut short", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{})", false},
      {"nul literal cut", R"({"id":1,"database":"d","table":"t","type":"I","data":nul,"_zedo":{}})", false},
      {"nullx", R"({"id":1,"database":"d","table":"t","type":"I","data":nullx,"_zedo":{}})", false},
      {"not JSON white space before", "\v{\"id\":1}", false},
  };
  for (const Case& c : cases) {
    // Puts the case's name on failures raised inside expect_agreement too, which knows only the
    // line.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so that a wrong flag still lets the agreement check and the
    // remaining cases run.
    EXPECT_EQ(decode_common_cdc_event(c.line).has_value(), c.common);
    // Leaves out the two cases with invalid UTF-8, for which the promise would be false.
    if (!system::text::first_invalid_utf8_by_char(c.line)) {
      EXPECT_EQ(decode_common_cdc_event(c.line, LineBytes::kValidUtf8).has_value(), c.common);
    }
    expect_agreement(c.line);
  }
}

// Every one-byte change of writer-shaped lines: each deletion, and each
// replacement by a byte that JSON gives a meaning to. The strict reader
// decides every line the common reader does not take.
TEST(CDCLogCommonShape, AgreesOnEveryOneByteChange) {
  const std::vector<std::string> lines = {
      kCommon,
      R"({"id":-12,"database":"d","table":"t","type":"DELETE","data":[{"a":null,"b":"x\"y\\z"}],"_zedo":{"commitTs":null,"rowkey":"AAECAw=="}})",
      // A value longer than two of the scanner's 16-byte blocks, so that a
      // changed byte sits at every place in a block and in the tail after it.
      R"({"id":1,"database":"d","table":"t","type":"INSERT","data":[{"id":"1","body":"a river ran past an old mill where seven swans slept"}],"_zedo":{"commitTs":3,"rowkey":"AQI="}})",
      // Characters of two, three and four bytes across block edges, beside
      // a quote, a backslash and a control escape: the cases where a reader
      // told the text is UTF-8 scans differently.
      "{\"id\":2,\"database\":\"d\",\"table\":\"t\",\"type\":\"INSERT\",\"data\":[{\"body\":\"caf\xC3\xA9 "
      "\xE2\x82\xAC\xE2\x82\xAC \xF0\x9F\x98\x80\\\"x\xC3\xA9\\n\xF0\x9F\x98\x80 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC "
      "\xC3\xA9\"}],\"_zedo\":{\"commitTs\":3,\"rowkey\":\"AQI=\"}}",
  };
  // Holds 42 bytes: punctuation, digits, letters of the literals and exponents, base64 characters,
  // a control byte, DEL, and bytes that break UTF-8 when misplaced. 0xC3 opens a two-byte
  // character, 0xA9 continues one, and 0xFF occurs in none.
  const std::string bytes = "{}[]\":,\\/ -+.0123456789eEntrufalsAQI=\x01\x7f\xC3\xA9\xFF";
  for (const std::string& line : lines) {
    // Steps by byte, not by character, so multi-byte characters are also cut in the middle. Each
    // position gives 43 lines, one deletion and 42 replacements.
    for (std::size_t i = 0; i < line.size(); ++i) {
      std::string cut = line;
      // Some deletions leave a good line with another value: `-12` without its `1` reads `-2`.
      // Agreement therefore has to cover the values, not just whether a line is accepted.
      cut.erase(i, 1);
      expect_agreement(cut);
      for (char b : bytes) {
        // A fresh copy each time keeps the changes from adding up. Where `b` equals the byte
        // already there, the copy is the unchanged line, so the samples themselves are checked as
        // well.
        std::string changed = line;
        // For example, `-12` becomes `-02`, a leading zero that JSON forbids, and the `n` of an
        // escape becomes `u`, which then lacks its hex digits.
        changed[i] = b;
        expect_agreement(changed);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::shard::cdc
