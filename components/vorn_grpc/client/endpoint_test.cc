/*
 * Checks parse_grpc_endpoint through two tables, one of accepted texts with their target and TLS
 * flag, one of rejected texts with the exact error. The parser is pure text handling, so no server
 * or runtime is needed.
 */
#include "vorn_grpc/client/endpoint.h"

#include <gtest/gtest.h>

namespace vorn::grpc {
namespace {

TEST(ParseGrpcEndpoint, AcceptedForms) {
  struct Case {
    const char* endpoint;
    const char* target;
    bool tls;
  };
  // Covers both schemes and none, a port given and left out, an upper-case scheme with a trailing
  // slash, and bracketed IPv6, whose brackets stay in the target.
  const Case cases[] = {
      {"http://127.0.0.1:1234", "127.0.0.1:1234", false},
      {"127.0.0.1:1234", "127.0.0.1:1234", false},
      {"HTTP://meta:50051/", "meta:50051", false},
      {"https://meta.example:8443", "meta.example:8443", true},
      {"https://meta.example", "meta.example:443", true},
      {"http://meta", "meta:80", false},
      {"http://[::1]:1234", "[::1]:1234", false},
      {"[::1]", "[::1]:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto parsed = parse_grpc_endpoint(c.endpoint);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->tls, c.tls);
  }
}

TEST(ParseGrpcEndpoint, RejectedFormsSayWhy) {
  struct Case {
    const char* endpoint;
    const char* message;
  };
  // Port 0 and 65536 sit just outside the accepted range 1 to 65535.
  const Case cases[] = {
      {"", "the host is empty"},
      {"http://", "the host is empty"},
      {"http://:1234", "the host is empty"},
      {"ftp://meta:21", "unsupported scheme \"ftp\" (expected http or https)"},
      {"http://meta:1234/api", "a path is not allowed after the host and port"},
      {"meta:", "invalid port \"\""},
      {"meta:0", "invalid port \"0\""},
      {"meta:65536", "invalid port \"65536\""},
      {"meta:12ab", "invalid port \"12ab\""},
      {"meta :1234", "whitespace or control characters are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto parsed = parse_grpc_endpoint(c.endpoint);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), base::ErrorKind::kInvalidInput);
    // The whole text is compared, because configuration errors are shown with this wording.
    EXPECT_EQ(parsed.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace vorn::grpc
