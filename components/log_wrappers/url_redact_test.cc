#include "log_wrappers/url_redact.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace log_wrappers {
namespace {

TEST(SplitQuery, KeepsEveryPieceInOrder) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_query(""), Pieces{""});
  EXPECT_EQ(split_query("&"), (Pieces{"", ""}));
  EXPECT_EQ(split_query("a=1&&b=x=y&"), (Pieces{"a=1", "", "b=x=y", ""}));
}

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%41%2b%2F", "A+/"}, {"%zz%4", "%zz%4"}, {"%", "%"}, {"100%", "100%"}, {"%%41", "%A"}, {"a+b", "a+b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

// The two ways the system names credentials: the exact keys of one parser,
// and every spelling of a wider set.
constexpr std::array<std::string_view, 2> kExact = {"access_key", "secret_key"};
constexpr std::array<std::string_view, 2> kFolded = {"accesskey", "token"};

TEST(RedactStorageUrl, MasksTheKeysOfEachKeySet) {
  struct Case {
    std::string_view url;
    std::string_view exact;   // with {kExact, ignore_separators = false}
    std::string_view folded;  // with {kFolded, ignore_separators = true}
  };
  const Case cases[] = {
      {"s3://b?access_key=A&ACCESS%5fKEY=B&access-key=C&token=D",
       "s3://b?access_key=***&ACCESS%5fKEY=***&access-key=C&token=D",
       "s3://b?access_key=***&ACCESS%5fKEY=***&access-key=***&token=***"},
      // Pairs behind a '?' in the fragment are masked as well: a misplaced
      // '#' must not bring a secret into a log.
      {"s3://b#f?access_key=A", "s3://b#f?access_key=***", "s3://b#f?access_key=***"},
      {"s3://b?access_key=A=B#x?token=T", "s3://b?access_key=***#x?token=T", "s3://b?access_key=***#x?token=***"},
      {"s3://b#access_key=A#?secret_key=S&x=1", "s3://b#access_key=A#?secret_key=***&x=1",
       "s3://b#access_key=A#?secret_key=S&x=1"},
      // Bare keys and empty pieces stay as written.
      {"s3://b?access_key&&=1&token=", "s3://b?access_key&&=1&token=", "s3://b?access_key&&=1&token=***"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_storage_url(c.url, {kExact, false}), c.exact) << c.url;
    EXPECT_EQ(redact_storage_url(c.url, {kFolded, true}), c.folded) << c.url;
  }
}

}  // namespace
}  // namespace log_wrappers
