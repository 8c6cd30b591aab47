#include "vorn_grpc/lib/storage_url_redact.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vorn::grpc {
namespace {

using namespace std::string_view_literals;

TEST(RedactStorageUrlTest, MasksCredentialValuesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"s3://bucket/prefix?access-key=AK&secret-access-key=SK&region=us-east-1",
       "s3://bucket/prefix?access-key=***&secret-access-key=***&region=us-east-1"},
      // every listed key, in the spellings clients accept
      {"s3://b/p?ACCESS_KEY=a&Secret_Key=b&secretaccesskey=c&session-token=d&token=e&password=f",
       "s3://b/p?ACCESS_KEY=***&Secret_Key=***&secretaccesskey=***&session-token=***&token=***"
       "&password=***"},
      {"s3://b/p?secret%2Daccess%2dkey=SK", "s3://b/p?secret%2Daccess%2dkey=***"},
      // look-alike keys stay: only whole normalised keys count
      {"s3://b/p?access-key-id=x&tokens=y&my-password=z&endpoint=http://h:9000",
       "s3://b/p?access-key-id=x&tokens=y&my-password=z&endpoint=http://h:9000"},
      // values holding '=' and the fragment stay intact around the mask
      {"s3://b/p?token=a=b=c&force-path-style=true#frag", "s3://b/p?token=***&force-path-style=true#frag"},
      // a misplaced '#' does not bring a secret into the log
      {"s3://bucket/prefix#x?password=p", "s3://bucket/prefix#x?password=***"},
      {"s3://b/p?a=1&&password=&token", "s3://b/p?a=1&&password=***&token"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_storage_url(in), want) << in;
}

TEST(RedactStorageUrlTest, LeavesUrlsWithoutQueryUnchanged) {
  const std::string cases[] = {
      "",
      "s3://bucket/prefix",
      "local:///tmp/dir",
      "?",
  };
  for (const std::string& in : cases) EXPECT_EQ(redact_storage_url(in), in) << in;
}

TEST(RedactStorageUrlTest, MalformedInputIsHandled) {
  const std::pair<std::string, std::string> cases[] = {
      {"?password=%", "?password=***"},
      {"?%zz=1&%=2&%7=3&=4", "?%zz=1&%=2&%7=3&=4"},
      {"??token=x", "??token=x"},  // the key is "?token"
      {std::string("s3://b\0/p?token=\xff\0"sv), std::string("s3://b\0/p?token=***"sv)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_storage_url(in), want);
}

}  // namespace
}  // namespace vorn::grpc
