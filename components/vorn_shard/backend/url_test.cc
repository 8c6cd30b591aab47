/*
 * Checks the URL parser against an included table, where each row gives the input, whether it
 * parses and its expected parts. Two smaller tests cover what the table cannot express: an absent
 * host against an empty one, and the form decoding of a query.
 */
#include "vorn_shard/backend/url.h"

#include <gtest/gtest.h>

namespace vorn::shard::backend {
namespace {

struct Row {
  std::string_view input;
  bool parses;
  std::string_view scheme, host, port, path, search;
};

const Row kRows[] = {
#include "vorn_shard/backend/url_cases.inc"
};

// Every row comes from a conformant implementation; the parser must agree on
// success and on every serialized part.
TEST(Url, AgreesWithTheStandard) {
  for (const Row& r : kRows) {
    auto u = Url::parse(r.input);
    ASSERT_EQ(u.ok(), r.parses) << r.input;
    if (!u.ok()) continue;
    EXPECT_EQ(u->scheme, r.scheme) << r.input;
    EXPECT_EQ(u->host.value_or(""), r.host) << r.input;
    EXPECT_EQ(u->port ? std::to_string(*u->port) : "", r.port) << r.input;
    EXPECT_EQ(u->path, r.path) << r.input;
    // An empty query compares as no query at all here; the next test tells the two apart.
    const std::string search = u->query && !u->query->empty() ? "?" + *u->query : "";
    EXPECT_EQ(search, r.search) << r.input;
  }
}

TEST(Url, HostPresenceIsKept) {
  EXPECT_FALSE(Url::parse("s3:bucket/x")->host.has_value());
  EXPECT_EQ(Url::parse("s3:///x")->host, "");
  EXPECT_EQ(Url::parse("s3://b?")->query, "");
  EXPECT_FALSE(Url::parse("s3://b")->query.has_value());
}

TEST(FormUrlencoded, Pairs) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // "%zz" is no valid escape and stays as written, and "d=e=f" splits at the first "=" only.
  EXPECT_EQ(form_urlencoded_pairs("a=1&&b=x+y%2B%zz&c&=v&d=e=f"),
            (P{{"a", "1"}, {"b", "x y+%zz"}, {"c", ""}, {"", "v"}, {"d", "e=f"}}));
  EXPECT_EQ(form_urlencoded_pairs(""), P{});
}

}  // namespace
}  // namespace vorn::shard::backend
