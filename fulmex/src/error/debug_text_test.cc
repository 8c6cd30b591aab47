/*
 * Checks the debug and plain text forms against one table of inputs, both for strings and for
 * paths made of the same bytes. Valid text must survive unchanged in the plain form, while the
 * debug form adds quotes and escapes. Invalid bytes show as hex escapes in the debug form and as
 * replacement characters in the plain one.
 */
#include "fulmex/src/error/debug_text.h"

#include <gtest/gtest.h>

namespace fulmex {
namespace {

struct TextCase {
  const char* name;
  // A std::string rather than a C string, so that a case can contain a zero byte by giving its
  // length explicitly.
  std::string input;
  std::string debug;
  std::string plain;
};

class DebugTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(DebugTextTest, DebugAndPlainForms) {
  const TextCase& c = GetParam();
  EXPECT_EQ(debug_quoted(c.input), c.debug);
  EXPECT_EQ(lossy_utf8(c.input), c.plain);
  EXPECT_EQ(path_debug(std::filesystem::path(c.input)), c.debug);
  EXPECT_EQ(path_plain(std::filesystem::path(c.input)), c.plain);
}

// U+FFFD encoded as UTF-8, expected once per maximal invalid sequence: the cut-off E2 82 gives
// one, the surrogate ED A0 80 gives three.
const std::string kFffd = "\xEF\xBF\xBD";

// The last argument turns each case name into part of the test name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugTextTest,
    testing::Values(
        TextCase{"plain", "meta.json", "\"meta.json\"", "meta.json"},
        TextCase{"empty", "", "\"\"", ""},
        TextCase{"quotes_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        TextCase{"single_quote_kept", "it's", "\"it's\"", "it's"},
        TextCase{"named_controls", std::string("\t\r\n\0x", 5), "\"\\t\\r\\n\\0x\"",
                 std::string("\t\r\n\0x", 5)},
        TextCase{"other_controls", "\x1b\x7f", "\"\\u{1b}\\u{7f}\"", "\x1b\x7f"},
        TextCase{"c1_control", "\xC2\x85", "\"\\u{85}\"", "\xC2\x85"},
        TextCase{"non_ascii_kept", "caf\xC3\xA9/\xE2\x82\xAC", "\"caf\xC3\xA9/\xE2\x82\xAC\"",
                 "caf\xC3\xA9/\xE2\x82\xAC"},
        TextCase{"invalid_byte", "a\xFF" "b", "\"a\\xFFb\"", "a" + kFffd + "b"},
        // A truncated character is one maximal invalid sequence.
        TextCase{"truncated", "x\xE2\x82", "\"x\\xE2\\x82\"", "x" + kFffd},
        // Overlong and surrogate forms never start a valid prefix past byte one.
        TextCase{"overlong", "\xC0\xAF", "\"\\xC0\\xAF\"", kFffd + kFffd},
        TextCase{"surrogate", "\xED\xA0\x80", "\"\\xED\\xA0\\x80\"", kFffd + kFffd + kFffd},
        TextCase{"beyond_max", "\xF4\x90\x80\x80", "\"\\xF4\\x90\\x80\\x80\"",
                 kFffd + kFffd + kFffd + kFffd}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fulmex
