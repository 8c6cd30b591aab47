/*
 * Checks the JSON form through the two whole-document functions: the exact text written, the input
 * forms accepted, the exact error for each rejected input, and a round trip. The reading tests
 * walk tables of input and expected result, and `sample` with `kWritten` serves as the matching
 * pair in both directions.
 */
#include "fulmex/tokenizer-api/pre_tokenized_string.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace fulmex::tokenizer_api {
namespace {

// Offsets are half-open: "hello" covers 0 to 5, the space at 5 belongs to no token, and "world"
// covers 6 to 11.
PreTokenizedString sample() {
  return PreTokenizedString{"hello world",
                            {Token{0, 5, 0, "hello", 1}, Token{6, 11, 1, "world", 1}}};
}

// The adjacent literals join into one string without any whitespace between them, so this is the
// compact form to the byte.
constexpr const char* kWritten =
    R"({"text":"hello world","tokens":[)"
    R"({"offset_from":0,"offset_to":5,"position":0,"text":"hello","position_length":1},)"
    R"({"offset_from":6,"offset_to":11,"position":1,"text":"world","position_length":1}]})";

TEST(PreTokenizedStringJsonTest, WritesCompactMembersInDeclarationOrder) {
  EXPECT_EQ(pre_tokenized_string_to_json(sample()), kWritten);
  EXPECT_EQ(pre_tokenized_string_to_json(PreTokenizedString{"", {}}), R"({"text":"","tokens":[]})");
}

TEST(PreTokenizedStringJsonTest, ReadsEveryAcceptedForm) {
  const PreTokenizedString empty{"x", {}};
  // The largest 64-bit value must come back exactly; a detour through a double would round it to
  // 2^64. The other numbers are zero, so a value filed under the wrong field would show as well.
  const PreTokenizedString big{"", {Token{0, 0, std::numeric_limits<std::uint64_t>::max(), "", 0}}};
  // The array form is chosen record by record: the third case has an array for the outer value and
  // the first token, but an object for the second token.
  const std::pair<std::string, PreTokenizedString> cases[] = {
      {kWritten, sample()},
      // Members in any order, unknown members skipped (their values still parsed).
      {R"({"tokens":[{"text":"hello","position_length":1,"extra":[1,{}],"position":0,"offset_to":5,"offset_from":0},)"
       R"({"offset_from":6,"offset_to":11,"position":1,"text":"world","position_length":1}],"more":null,"text":"hello world"})",
       sample()},
      // Array forms of both records.
      {R"(["hello world",[[0,5,0,"hello",1],{"offset_from":6,"offset_to":11,"position":1,"text":"world","position_length":1}]])",
       sample()},
      {R"({"text":"x","tokens":[]})", empty},
      {R"( { "text" : "x" , "tokens" : [ ] } )", empty},
      {R"({"text":"","tokens":[[0,0,18446744073709551615,"",0]]})", big},
  };
  for (const auto& [json, want] : cases) {
    auto got = pre_tokenized_string_from_json(json);
    // A failed assertion ends the whole test, so `*got` below is reached only with a value. The
    // input is printed because the cases have no names.
    ASSERT_TRUE(got.ok()) << json << ": " << got.error().to_string();
    EXPECT_EQ(*got, want) << json;
  }
}

TEST(PreTokenizedStringJsonTest, RejectsMalformedValuesWithTheReaderErrors) {
  // Columns count from 1 and point at the character where the reader gave up. A missing field is
  // noticed at the closing brace (column 13 of `{"tokens":[]}`), a duplicate at the end of its
  // second key, before its value is read (column 18). Too few array elements fail at the closing
  // bracket, too many at the first extra element. The number 18446744073709551616 is 2^64, one
  // past the range: it is reported as a floating point value, not as an integer out of range.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"tokens":[]})", "missing field `text` at line 1 column 13"},
      {R"({"text":"a"})", "missing field `tokens` at line 1 column 12"},
      {R"({"text":"a","text":"b","tokens":[]})", "duplicate field `text` at line 1 column 18"},
      {R"(["a"])", "invalid length 1, expected struct PreTokenizedString with 2 elements at line 1 column 5"},
      {R"(["a",[],1])", "trailing characters at line 1 column 9"},
      {R"("a")", "invalid type: string \"a\", expected struct PreTokenizedString at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct PreTokenizedString at line 1 column 4"},
      {R"({"text":"a","tokens":{}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"text":5,"tokens":[]})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"text":"a","tokens":[[0,1,0,"a"]]})",
       "invalid length 4, expected struct Token with 5 elements at line 1 column 33"},
      {R"({"text":"a","tokens":[[0,1,0,"a",1,2]]})", "trailing characters at line 1 column 36"},
      {R"({"text":"a","tokens":[{"offset_from":0,"position":0,"position_length":1}]})",
       "missing field `offset_to` at line 1 column 72"},
      {R"({"text":"a","tokens":[{"offset_from":0,"offset_to":1,"position":-1,"text":"a","position_length":1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 66"},
      {R"({"text":"a","tokens":[{"offset_from":0,"offset_to":1.5,"position":0,"text":"a","position_length":1}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 54"},
      {R"({"text":"a","tokens":[[18446744073709551616,1,0,"a",1]]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43"},
      {R"({"text":"a","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":null,"position_length":1}]})",
       "invalid type: null, expected a string at line 1 column 77"},
      {R"({"text":"a","tokens":[{"offset_from":0,"offset_from":0}]})", "duplicate field `offset_from` at line 1 column 52"},
      {R"({"text":"a","tokens":[]} x)", "trailing characters at line 1 column 26"},
  };
  for (const auto& [json, message] : cases) {
    auto got = pre_tokenized_string_from_json(json);
    ASSERT_FALSE(got.ok()) << json;
    // The full message is compared, position included, so a change in the JSON reader's wording
    // fails here too.
    EXPECT_EQ(got.error().to_string(), message) << json;
  }
}

// The text mixes characters that JSON must escape (quotes, newline, tab, backslash) with a
// two-byte UTF-8 letter. Offsets count bytes: the quoted word with its quotes is 0 to 8, the
// newline is at 8, and the letter takes 9 to 11.
TEST(PreTokenizedStringJsonTest, RoundTripsArbitraryTexts) {
  const PreTokenizedString value{"\"quoted\"\n\xC3\xA9\t\\",
                                 {Token{0, 8, 3, "\"quoted\"", 2}, Token{9, 11, 4, "\xC3\xA9", 1}}};
  auto back = pre_tokenized_string_from_json(pre_tokenized_string_to_json(value));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Compares the values and not the JSON text, so the test does not depend on which escapes the
  // writer picks.
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace fulmex::tokenizer_api
