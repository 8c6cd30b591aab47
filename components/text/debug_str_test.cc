/*
 * Compares debug_quote with exact expected literals, from short escapes through non-printable
 * categories to ill-formed bytes.
 */
#include "text/debug_str.h"

#include <string>

#include <gtest/gtest.h>

namespace vorn::system::text {
namespace {

TEST(DebugQuote, EscapesWhatWouldBeAmbiguousAndKeepsPrintableText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length, since a plain literal would end at the NUL. Some literals are
  // split because a hex escape swallows every hex digit after it: "\x81" followed directly by "a"
  // would be read as one number.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"   ", R"("   ")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},                 // Cc
      {"\xC2\x85", R"("\u{85}")"},                                 // Cc above ASCII
      {"\xC2\xA0" "\xE3\x80\x80", R"("\u{a0}\u{3000}")"},          // Zs other than space
      {"\xE2\x80\x8B\xC2\xAD", R"("\u{200b}\u{ad}")"},             // Cf
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},       // Zl, Zp
      {"\xEE\x80\x80", R"("\u{e000}")"},                           // Co
      {"\xCD\xB8", R"("\u{378}")"},                                // Cn (unassigned)
      {"h\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"\xCC\x81" "a\xCC\x81", "\"\\u{301}a\xCC\x81\""},           // Grapheme_Extend only escaped first
      {"\xFF" "a\xE2\x82", R"("\xFFa\xE2\x82")"},            // ill-formed bytes
  };
  // PrintToString shows the input with its bytes escaped, so a failing case can be recognised.
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vorn::system::text
