/*
 * Checks the text forms of dates, facets and IPv6 addresses against tables of expected strings,
 * and also that facet steps are encoded with a 0x00 between them and that an address survives
 * conversion to a 128-bit number and back.
 */
#include <string>

#include <gtest/gtest.h>

#include "fulmex/src/schema/date_time.h"
#include "fulmex/src/schema/facet.h"
#include "fulmex/src/schema/ip_addr.h"

namespace fulmex::schema {
namespace {

TEST(DateTimeTest, DebugFormIsRfc3339WithTrimmedFraction) {
  struct Case {
    std::int64_t nanos;
    std::string_view text;
  };
  // -1 must give the last nanosecond of 1969, so seconds round down and not toward zero. The two
  // limits are the ends of what a signed 64-bit nanosecond count can hold.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1'000, "1970-01-01T00:00:00.000001Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).debug_string(), c.text) << c.nanos;
  }
}

TEST(FacetTest, DisplayForms) {
  struct Case {
    std::string encoded;
    std::string_view display;
  };
  // A slash inside a step is escaped in the display form, so it cannot be read as the border
  // between two steps.
  const Case cases[] = {
      {"", "/"},
      {std::string("a\0b", 3), "/a/b"},
      {"x/y", "/x\\/y"},
      {"x\\y", "/x\\/y"},
  };
  for (const auto& c : cases) {
    const Facet f = Facet::from_encoded(c.encoded);
    EXPECT_EQ(f.to_string(), c.display);
    EXPECT_EQ(f.debug_string(), "Facet(" + std::string(c.display) + ")");
  }
  const std::string_view steps[] = {"a", "b"};
  EXPECT_EQ(Facet::from_steps(steps).encoded(), std::string_view("a\0b", 3));
  EXPECT_TRUE(Facet().is_root());
}

TEST(Ipv6AddrTest, TextFormFollowsRfc5952) {
  struct Case {
    Ipv6Addr addr;
    std::string_view text;
  };
  // Stores each 16-bit group high byte first, so 0x2001 becomes 20 01. Pass exactly eight groups
  // to fill the sixteen octets.
  auto groups = [](std::initializer_list<unsigned> g) {
    Ipv6Addr a;
    std::size_t i = 0;
    for (unsigned x : g) {
      a.octets[i++] = static_cast<std::uint8_t>(x >> 8);
      a.octets[i++] = static_cast<std::uint8_t>(x);
    }
    return a;
  };
  // The longest run of zero groups becomes "::", while a lone zero group stays "0": in
  // 2001:db8:0:1:0:0:0:1 the run of three is shortened.
  const Case cases[] = {
      {Ipv6Addr{}, "::"},
      {Ipv6Addr::from_u128(1), "::1"},
      {groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {groups({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1::1"},
      // Two equal runs: the first one is shortened.
      {groups({0x2001, 0, 0, 1, 0, 0, 0xab, 1}), "2001::1:0:0:ab:1"},
      {groups({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7"},
      {groups({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},
      {groups({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {Ipv6Addr::from_ipv4_mapped(192, 168, 0, 1), "::ffff:192.168.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.addr.to_string(), c.text);
  const Ipv6Addr a = groups({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1});
  EXPECT_EQ(Ipv6Addr::from_u128(a.to_u128()), a);
}

}  // namespace
}  // namespace fulmex::schema
