/*
 * Runs a table of entries through the check. Each refused row breaks a single rule, so a failing
 * row points at the rule concerned.
 */
#include "vorn_grpc/server/metadata_rules.h"

#include <gtest/gtest.h>

namespace vorn::grpc::worker_service_server {
namespace {

TEST(MetadataRules, Table) {
  struct Case {
    std::string_view key;
    std::string_view value;
    bool accepted;
  };
  // The raw value needs its explicit length of 2: it starts with a zero byte, where a view made
  // from the plain literal would end.
  const Case cases[] = {
      {"x-trace", "abc 123", true},
      {"x.y_z-0", "tab\there", true},
      {"x-raw-bin", std::string_view("\x00\xff", 2), true},
      {"", "v", false},
      {"X-Upper", "v", false},
      {"x trace", "v", false},
      {":path", "/x", false},
      {"grpc-status", "0", false},
      {"grpc-accept-encoding", "identity", false},
      {"content-type", "text/plain", false},
      {"te", "trailers", false},
      {"x-trace", "line\nbreak", false},
      {"x-trace", "\x7f", false},
      {"x-trace", "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptable_metadata(c.key, c.value), c.accepted) << "key=" << c.key;
  }
}

}  // namespace
}  // namespace vorn::grpc::worker_service_server
