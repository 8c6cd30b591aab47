/*
 * Checks how handle ranges are built, tested for membership and printed. Two tests walk tables of
 * byte strings, chosen around prefixes, empty keys and the step from 0x7f to 0x80, where a signed
 * comparison would give the opposite answer. The other two pin the empty-end test and the printed
 * form.
 */
#include "vorn_shard/utils/handle_range.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::shard::utils::handle {
namespace {

using namespace std::string_literals;

TEST(HandleRangeHalfOpen, Table) {
  struct Case {
    const char* why;
    std::string start;
    std::string end;
    std::string error;  // empty: must succeed
  };
  // The s suffix keeps zero bytes: "\x01\x00"s is two bytes long, while the plain literal would
  // become a std::string that stops before the zero.
  const std::vector<Case> cases = {
      {"ordinary", "\x01"s, "\x02"s, ""},
      {"prefix is smaller", "\x01"s, "\x01\x00"s, ""},
      {"empty start", "", "\x00"s, ""},
      {"unsigned order", "\x7f"s, "\x80"s, ""},
      {"equal", "\x01"s, "\x01"s,
       "Invalid handle range: start cannot be greater than end=01 >= 01"},
      {"greater", "\x80"s, "\x7f"s,
       "Invalid handle range: start cannot be greater than end=80 >= 7f"},
      {"longer is greater", "\x01\x00"s, "\x01"s,
       "Invalid handle range: start cannot be greater than end=0100 >= 01"},
      {"empty end", "\x01"s, "",
       "Invalid handle range: start cannot be greater than end=01 >= "},
      {"both empty", "", "", "Invalid handle range: start cannot be greater than end= >= "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = HandleRange::half_open(c.start, c.end);
    if (c.error.empty()) {
      // ASSERT leaves the whole test on failure, so the ends are not read from an error result;
      // the cases after it do not run either.
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->start().bytes(), c.start);
      EXPECT_EQ(r->end().bytes(), c.end);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidInput);
    }
  }
}

TEST(HandleRangeHalfOpen, EmptyEndIsTellable) {
  EXPECT_TRUE(HandleRange::is_unbounded_end(""));
  // A single zero byte is a key of length one, so it counts as a bounded end.
  EXPECT_FALSE(HandleRange::is_unbounded_end("\x00"s));
}

TEST(HandleRange, ContainsIsHalfOpen) {
  auto r = HandleRange::half_open("\x10"s, "\x20"s);
  ASSERT_TRUE(r.ok());
  struct Case {
    std::string h;
    bool in;
  };
  // The first differing byte decides before length does: 0fff is below 10 and 1fff is below 20.
  // 2000 is outside because the end, 20, is its proper prefix.
  const std::vector<Case> cases = {
      {"", false},          {"\x0f\xff"s, false}, {"\x10"s, true},
      {"\x10\x00"s, true},  {"\x1f\xff"s, true},  {"\x20"s, false},
      {"\x20\x00"s, false}, {"\xff"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Handle(c.h).to_string());
    EXPECT_EQ(r->contains(Handle(c.h)), c.in);
  }
}

TEST(HandleRange, DebugForm) {
  auto r = HandleRange::half_open("\x0a"s, "\x0b"s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->debug_string(), "HandleRange { start: 0a, end: 0b }");
  EXPECT_EQ(fmt::format("{:?}", *r), "HandleRange { start: 0a, end: 0b }");
}

}  // namespace
}  // namespace vorn::shard::utils::handle
