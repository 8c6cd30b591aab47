/*
 * Checks both sides of the depth limit, calling the guard directly and then the full load on the
 * same text. Refused texts must yield a positioned depth error; accepted ones must get through
 * parsing and fail only on a missing field.
 */
#include "vorn_shard/config/nesting_guard.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn_shard/config/worker_node_config.h"

namespace vorn::shard::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string repeat(std::string_view part, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += part;
  }
  return out;
}

// Texts deep enough to overflow the TOML reader's stack are refused with a
// positioned report instead of crashing the process.
TEST(NestingGuard, RefusesCraftedDepthBeforeParsing) {
  // Both plain dotted keys pass the limit alone. In the third text the depth builds up across
  // braces: three levels reach 904, the fourth brace makes 905, and its 120th `k` gives 1025. In
  // the last, the header's 600 and the 425th `u` give 1025.
  const std::string cases[] = {
      repeat("a", 100'000, ".") + " = 1\n",
      "[" + repeat("a", 100'000, " . ") + "]\n",
      "x = " + repeat("{ " + repeat("k", 300, ".") + " = ", 50, "") + "1" + repeat(" }", 50, "") + "\n",
      "[" + repeat("t", 600, ".") + "]\n" + repeat("u", 600, ".") + " = 1\n",
  };
  for (const std::string& text : cases) {
    // Fatal on purpose: a text the guard missed must not go on to the load, where it could
    // overflow the stack.
    ASSERT_TRUE(find_excessive_nesting(text).has_value()) << text.substr(0, 40);
    const auto r = WorkerNodeConfig::load_from_string(text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), StartsWith("TOML parse error at line "));
    EXPECT_THAT(r.error().to_string(), HasSubstr("keys and values nest deeper than 1024 levels\n"));
  }
}

TEST(NestingGuard, LetsOrdinaryTextsThrough) {
  // Long but shallow: the dots sit in strings or a comment, and each comma restarts the count, so
  // `1.5` is two parts however many there are. The third text comes close to the limit with 500 +
  // 500 = 1000.
  const std::string cases[] = {
      "[s3]\naccess_key = 'a.b.c.d'\nsecret_key = \"\"\"" + repeat("x", 5000, ".") + "\"\"\"\n",
      "# " + repeat("c", 5000, ".") + "\nv = [" + repeat("1.5", 5000, ", ") + "]\n",
      "[" + repeat("t", 500, ".") + "]\n" + repeat("u", 500, ".") + " = 1\n",
      "a = " + repeat("[", 200, "") + repeat("]", 200, "") + "\n",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(find_excessive_nesting(text).has_value()) << text.substr(0, 40);
    // The reader copes with what the guard lets through; none has every section.
    const auto r = WorkerNodeConfig::load_from_string(text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), HasSubstr("missing field `"));
  }
}

}  // namespace
}  // namespace vorn::shard::config
