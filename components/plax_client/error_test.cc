/*
 * Checks the client's error values and two small helpers that need no running service. One table
 * fixes all the outward forms of each error kind, and further tests cover the location tag and the
 * mapping from response header types to kinds. The last tests cover how a target address is
 * normalized and when a call carries the leader as metadata. The expected strings are written out
 * in full because they must stay stable, so a changed text or code has to be changed here too.
 */
#include "plax_client/error.h"

#include <gtest/gtest.h>

#include "plax_client/header_check.h"
#include "plax_client/target_info.h"

namespace plax_client {
namespace {

using plax_proto::grpc::GrpcError;

// One row per value under test; the fields after the error are what its accessors must return.
struct ErrorCase {
  Error error;
  std::string display;
  std::string debug;
  std::string code;
  bool has_source;
  bool retryable;
};

TEST(PlaxError, DisplayDebugCodeSourceAndRetryPerKind) {
  // StreamDisconnect has two rows because its texts depend on the send failure inside, while the
  // code stays the same. The key 01 ab and the message with an inner quote exercise hex output and
  // escaping.
  const ErrorCase cases[] = {
      {Error::ClusterBootstrapped{7}, "cluster 7 is already bootstrapped",
       "ClusterBootstrapped(7)", "Mox:Plax:ClusterBootstraped", false, false},
      {Error::ClusterNotBootstrapped{42}, "cluster 42 is not bootstrapped",
       "ClusterNotBootstrapped(42)", "Mox:Plax:ClusterNotBootstraped", false, true},
      {Error::Incompatible{}, "feature is not supported in other cluster components",
       "Incompatible", "Mox:Plax:Imcompatible", false, false},
      {GrpcError::rpc_failure(14, "down"), "RpcFailure: 14-UNAVAILABLE down",
       "Grpc(RpcFailure: 14-UNAVAILABLE down)", "Mox:Plax:Grpc", true, true},
      {SendError{SendErrorKind::kDisconnected}, "send failed because receiver is gone",
       "StreamDisconnect(Disconnected)", "Mox:Plax:StreamDisconnect", true, true},
      {SendError{SendErrorKind::kFull}, "send failed because channel is full",
       "StreamDisconnect(Full)", "Mox:Plax:StreamDisconnect", true, true},
      {Error::other("get timestamp timeout"), "unknown error \"get timestamp timeout\"",
       "Other(\"get timestamp timeout\")", "Mox:Plax:Unknown", true, false},
      {Error::RegionNotFound{std::string("\x01\xab", 2)}, "region is not found for key 01AB",
       "RegionNotFound([1, 171])", "Mox:Plax:RegionNotFound", false, false},
      {Error::StoreTombstone{"abc"}, "store is tombstone \"abc\"", "StoreTombstone(\"abc\")",
       "Mox:Plax:StoreTombstone", false, false},
      {Error::DataCompacted{"a\"b"},
       "required watch revision is smaller than current compact/min revision. \"a\\\"b\"",
       "DataCompacted(\"a\\\"b\")", "Mox:Plax:DataCompacted", false, true},
      {Error::UnsafeServiceGcSafePoint{5, 9},
       "the requested service gc safe point(5) isn't safe(safe point now is 9)",
       "UnsafeServiceGcSafePoint { requested: 5, current_minimal: 9 }",
       "Mox:Plax:StaleServiceGcSafePoint", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    // The fmt formatter must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.error.error_code()), c.code);
    EXPECT_EQ(c.error.source().has_value(), c.has_source);
    EXPECT_EQ(c.error.is_retryable(), c.retryable);
  }
}

TEST(PlaxError, KindOrderFixesTheCode) {
  EXPECT_EQ(Error(Error::ClusterBootstrapped{1}).index(), 0u);
  // The last of the ten kinds has index 9, which is also its place in the code table.
  EXPECT_EQ(Error(Error::UnsafeServiceGcSafePoint{1, 2}).index(), 9u);
  // A default SendError counts as disconnected, not as full.
  EXPECT_EQ(Error(SendError{}).source(), "send failed because receiver is gone");
}

TEST(PlaxError, OwnOtherErrorsCarryTheirSourceLocation) {
  // The macro must stand on the line directly after this one, since its own __LINE__ is what ends
  // up in the message.
  const int line = __LINE__ + 1;
  Error e = PLAX_OTHER_ERROR("request retry exceeds limit");
  const std::string want = "[error_test.cc:" + std::to_string(line) + "]: request retry exceeds limit";
  // The stored message already holds the location; to_string only adds the prefix and the quotes.
  EXPECT_EQ(e.get_if<Error::Other>()->message, want);
  EXPECT_EQ(e.to_string(), "unknown error \"" + want + "\"");
}

// The type is a plain int so that the table below can run through the numbers; the cast gives it
// back to protobuf.
plaxpb::ResponseHeader header_with(int type, std::string message, uint64_t cluster_id = 7) {
  plaxpb::ResponseHeader h;
  h.set_cluster_id(cluster_id);
  h.mutable_error()->set_type(static_cast<plaxpb::ErrorType>(type));
  h.mutable_error()->set_message(std::move(message));
  return h;
}

TEST(CheckRespHeader, EachErrorTypeGivesItsKind) {
  struct Case {
    int type;
    std::string debug;  // empty: success
  };
  // Stops before the line number, which changes whenever header_check.cc is edited. The end of the
  // text is checked apart.
  const std::string other = "Other(\"[header_check.cc:";
  // Types 2 and 4 take the cluster id 7 from the header, and types 3 and 11 take the message. Type
  // 6 gives an empty key, because the header error supplies none.
  const Case cases[] = {
      {0, ""},
      {1, other},
      {2, "ClusterNotBootstrapped(7)"},
      {3, "StoreTombstone(\"srv says\")"},
      {4, "ClusterBootstrapped(7)"},
      {5, "Incompatible"},
      {6, "RegionNotFound([])"},
      {7, other},
      {8, other},
      {9, other},
      {10, other},
      {11, "DataCompacted(\"srv says\")"},
      {12, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = check_resp_header(header_with(c.type, "srv says"));
    if (c.debug.empty()) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string debug = r.error().debug();
    // Compares only the expected prefix, which for the Other rows is all that can be known in
    // advance.
    EXPECT_EQ(debug.substr(0, c.debug.size()), c.debug);
    if (c.debug == other) {
      EXPECT_TRUE(debug.ends_with("]: srv says\")")) << debug;
    }
  }
}

// A header that holds just a cluster id is no error either.
TEST(CheckRespHeader, NoErrorOrNoHeaderIsSuccess) {
  EXPECT_TRUE(check_resp_header(plaxpb::ResponseHeader()).ok());
  plaxpb::ResponseHeader h;
  h.set_cluster_id(3);
  EXPECT_TRUE(check_resp_header(h).ok());
}

TEST(TargetInfo, ViaLosesRepeatedSchemesLeaderStays) {
  struct Case {
    std::string leader, via, want_via;
  };
  const Case cases[] = {
      {"http://l:1", "http://http://f:2", "f:2"},
      {"http://l:1", "https://http://f:2", "http://f:2"},
      {"http://l:1", "http://https://https://f:2", "f:2"},
      {"l:1", "f:2", "f:2"},
      {"http://l:1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via);
    TargetInfo t(c.leader, c.via);
    EXPECT_EQ(t.leader(), c.leader);
    EXPECT_EQ(t.via(), c.want_via);
    // A target is direct exactly when nothing is left of its via address.
    EXPECT_EQ(t.direct(), c.want_via.empty());
  }
}

TEST(TargetInfo, OnlyAForwardedTargetCarriesTheLeader) {
  auto direct = TargetInfo("http://l:1", "").call_option();
  ASSERT_TRUE(direct.ok());
  EXPECT_TRUE(direct->metadata.empty());
  // The option leaves the timeout unset, forwarded or not.
  EXPECT_FALSE(direct->timeout.has_value());

  auto fwd = TargetInfo("http://l:1", "http://f:2").call_option();
  ASSERT_TRUE(fwd.ok());
  ASSERT_EQ(fwd->metadata.size(), 1u);
  EXPECT_EQ(fwd->metadata[0].first, "plax-forwarded-host");
  // The leader goes out with its scheme, just as it was given.
  EXPECT_EQ(fwd->metadata[0].second, "http://l:1");
  EXPECT_FALSE(fwd->timeout.has_value());

  // A line break cannot stand in a metadata value, so building the option fails with an error
  // before a call is made.
  auto bad = TargetInfo("l\n1", "f:2").call_option();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<Error::Other>());
}

}  // namespace
}  // namespace plax_client
