// The real deadlines against a service that takes calls and answers none:
// 2 s a call and 1 s pauses, once per retry shape. Minutes of real time,
// hence the "long" label.
#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "testing/fake_plax/fake_plax.h"
// After the fake.
#include "plax_client/test_client.h"
#include "plax_proto/grpc/methods.h"

namespace plax_client {
namespace {

namespace df = dwirl::future;
namespace paths = plaxpb_grpc;
using Steady = std::chrono::steady_clock;

// True only for a gRPC failure whose status is DEADLINE_EXCEEDED. The kind is tested first because
// get_if gives null for other kinds.
bool deadline_status(const Error& e) {
  return e.is<Error::Grpc>() && e.get_if<Error::Grpc>()->status_code() == GRPC_STATUS_DEADLINE_EXCEEDED;
}

TEST(PlaxDeadlines, EachShapeGivesUpAfterItsCallsOfTwoSeconds) {
  // A default CallTiming keeps the real deadline and pause.
  auto both = testing::start_client(CallTiming{});
  ASSERT_NE(both.client, nullptr);
  auto& fake = *both.fake;
  for (auto path : {paths::kGetOperatorPath, paths::kGetGcSafePointPath, paths::kReportMinResolvedTsPath}) {
    // The answer comes after 60 s, far beyond the 2 s deadline, so the caller has given up before
    // it arrives.
    fake.set_default_answer(path, vorn::testing::FakeAnswer::success().after(std::chrono::seconds(60)));
  }
  const uint64_t records = testing::observations("get_operator");
  auto begun = Steady::now();
  auto blocking = both.client->get_operator(1);
  ASSERT_FALSE(blocking.ok());
  EXPECT_TRUE(deadline_status(blocking.error()));
  EXPECT_EQ(fake.call_count(paths::kGetOperatorPath), 11u);
  // Eleven calls of 2 s make 22 s. The pauses come on top, so this is a lower bound.
  EXPECT_GE(Steady::now() - begun, std::chrono::seconds(22));
  // The eleven calls leave one observation: the whole operation is measured, not the single call.
  EXPECT_EQ(testing::observations("get_operator"), records + 1);

  begun = Steady::now();
  auto async = df::block_on(both.client->get_gc_safe_point());
  ASSERT_FALSE(async.ok());
  EXPECT_TRUE(deadline_status(async.error()));
  EXPECT_EQ(fake.call_count(paths::kGetGcSafePointPath), 10u);
  // Ten calls of 2 s, pauses again not counted.
  EXPECT_GE(Steady::now() - begun, std::chrono::seconds(20));

  begun = Steady::now();
  auto single = df::block_on(both.client->report_min_resolved_ts(1, 1));
  ASSERT_FALSE(single.ok());
  EXPECT_TRUE(deadline_status(single.error()));
  EXPECT_EQ(fake.call_count(paths::kReportMinResolvedTsPath), 1u);
  EXPECT_GE(Steady::now() - begun, std::chrono::seconds(2));
  // A second call would bring the total to at least 4 s, so this bound rules out a hidden retry.
  EXPECT_LT(Steady::now() - begun, std::chrono::seconds(4));
}

}  // namespace
}  // namespace plax_client
