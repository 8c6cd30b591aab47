/*
 * Table-driven checks of the line cursor, the blank-line test and the CDC object names. The line
 * cases run through `split`, which drains a cursor into owned pairs, so that number and text are
 * compared together. The name cases go through two functions with different rules: one accepts a
 * key by its ending, the other computes the key that follows and can fail on a key the first
 * accepts.
 */
#include "vorn_shard/cdc/cdc_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vorn_shard/cdc/cdc_file_name.h"

namespace vorn::shard::cdc {
namespace {

using Lines = std::vector<std::pair<uint64_t, std::string>>;

// Numbers come from the cursor and not from the position in `out`, so a blank line that took no
// number would show up as a mismatch.
Lines split(std::string_view text) {
  Lines out;
  LineCursor cursor(text);
  while (auto line = cursor.next()) out.emplace_back(line->number, std::string(line->text));
  return out;
}

TEST(LineCursor, SplitsAndNumbersEveryLine) {
  struct Case {
    const char* name;
    std::string text;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"empty object", "", {}},
      {"one line without newline", "a", {{0, "a"}}},
      {"newline at the end adds no line", "a\n", {{0, "a"}}},
      {"CRLF loses its CR", "a\r\nb\r\n", {{0, "a"}, {1, "b"}}},
      {"only one CR goes", "a\r\r\n", {{0, "a\r"}}},
      {"a lone CR stays", "a\rb\nc\r", {{0, "a\rb"}, {1, "c\r"}}},
      {"blank lines are numbered", "\n\nx\n \n", {{0, ""}, {1, ""}, {2, "x"}, {3, " "}}},
      {"just a newline", "\n", {{0, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.text), c.lines);
  }
}

TEST(LineCursor, BlankMeansUnicodeWhiteSpace) {
  for (std::string_view blank : {"", " ", "\t\v\f\r", "\u00a0", "\u2000\u200a", "\u3000", "\u0085", "\u2028"}) {
    EXPECT_TRUE(is_blank_line(blank)) << blank;
  }
  // U+200B has zero width but is not Unicode white space; a lone 0xA0 byte is ill-formed UTF-8,
  // unlike the encoded U+00A0 accepted above, and so ends the scan as text.
  for (std::string_view text : {"x", " {} ", "\u200b", "\xa0", "\u00a0."}) {
    EXPECT_FALSE(is_blank_line(text)) << text;
  }
}

TEST(CDCFileName, MatchesTheEndOfTheKey) {
  for (std::string_view key : {"p/CDC00000000000000000001.json", "CDC00000000000000000001.json",
                               "p/xCDC00000000000000000001.json", "a/b/c/CDC99999999999999999999.json"}) {
    EXPECT_TRUE(is_cdc_file_name(key)) << key;
  }
  // One digit too few, one too many, a suffix, the wrong case and a non-digit each refuse. The
  // number's range plays no part: twenty nines pass above.
  for (std::string_view key : {"p/CDC0000000000000000001.json", "p/CDC000000000000000000001.json",
                               "p/CDC00000000000000000001.json.tmp", "p/CDC00000000000000000001.JSON",
                               "p/cdc00000000000000000001.json", "p/CDC0000000000000000000a.json", "p/x.json"}) {
    EXPECT_FALSE(is_cdc_file_name(key)) << key;
  }
}

TEST(CDCFileName, NextSequenceKey) {
  struct Case {
    const char* key;
    const char* next;
  };
  // The carry from 9 to 10 keeps the width at twenty digits, and the third case lands exactly on
  // the largest 64-bit value.
  for (const Case& c : {Case{"p/CDC00000000000000000009.json", "p/CDC00000000000000000010.json"},
                        Case{"a/b/CDC00000000000000000000.json", "a/b/CDC00000000000000000001.json"},
                        Case{"/CDC18446744073709551614.json", "/CDC18446744073709551615.json"},
                        // Every byte before "/CDC" is kept, line breaks and non-UTF-8 bytes too.
                        Case{"a\nb/CDC00000000000000000001.json", "a\nb/CDC00000000000000000002.json"},
                        Case{"\xff\xfe/CDC00000000000000000001.json", "\xff\xfe/CDC00000000000000000002.json"}}) {
    auto next = next_seq_file(c.key);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    EXPECT_EQ(*next, c.next);
  }
}

TEST(CDCFileName, NextSequenceKeyRefusals) {
  struct Case {
    const char* key;
    const char* message;
  };
  // The first three keys have no "/" directly before "CDC", which the successor needs, although
  // `is_cdc_file_name` accepts the second and third.
  for (const Case& c : {
           Case{"", "Failed to capture groups from "},
           Case{"CDC00000000000000000001.json", "Failed to capture groups from CDC00000000000000000001.json"},
           Case{"p/xCDC00000000000000000001.json", "Failed to capture groups from p/xCDC00000000000000000001.json"},
           // No 64-bit successor: an error rather than a wrap to 0.
           Case{"p/CDC18446744073709551615.json", "Failed to parse sequence number=18446744073709551615"},
           Case{"p/CDC18446744073709551616.json", "Failed to parse sequence number=18446744073709551616"},
           Case{"p/CDC99999999999999999999.json", "Failed to parse sequence number=99999999999999999999"},
       }) {
    SCOPED_TRACE(c.key);
    auto next = next_seq_file(c.key);
    // Stops this test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vorn::shard::cdc
