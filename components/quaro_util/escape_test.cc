/*
 * Checks escape() against a table covering both edges of the printable range, the short escapes
 * and octal output.
 */
#include <gtest/gtest.h>

#include <string>

#include "quaro_util/escape.h"

namespace quaro_util {
namespace {

// Octal digits take two, three and three bits: 0xC3 is 11 000 011, hence \303.
TEST(Escape, ByteTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {std::string(1, '\0'), "\\000"},
      {"\x7f", "\\177"},
      {"\xff", "\\377"},
      {"\x1f\x80", "\\037\\200"},
      {" ", " "},
      {"'", "'"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"~!az09", "~!az09"},
      {"\xc3\xa9", "\\303\\251"},  // UTF-8 is escaped byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace quaro_util
