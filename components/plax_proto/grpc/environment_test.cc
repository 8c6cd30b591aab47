/*
 * Runs the environment with real polling threads and watches them by name, then checks the texts
 * of GrpcError. The shutdown test drives one alarm through a Completion, from arm() on the test
 * thread to complete() on the poller and back through block_on().
 */
#include "plax_proto/grpc/environment.h"

#include <memory>
#include <string>

#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "plax_proto/grpc/completion.h"
#include "testing/threads/thread_names.h"

namespace plax_proto::grpc {
namespace {

using vorn::testing::threads_named;
using vorn::testing::wait_threads_named;
using vorn::testing::wait_threads_with_prefix;

TEST(EnvironmentTest, EveryQueueHasOnePollingThreadNamedPrefixIndexUntilTheEnvironmentEnds) {
  auto env = Environment::create(2, "plaxenv");
  ASSERT_TRUE(env.ok()) << env.error().to_string();
  EXPECT_EQ(env.value()->cq_count(), 2u);
  // A started thread names itself, so its name may show a moment later.
  EXPECT_TRUE(wait_threads_named("plaxenv-0", 1));
  EXPECT_TRUE(wait_threads_named("plaxenv-1", 1));
  EXPECT_EQ(threads_named("plaxenv-2"), 0u);

  // Drops the environment's one owner, so its destructor shuts the queues down and joins both
  // pollers here.
  env.value().reset();
  EXPECT_TRUE(wait_threads_with_prefix("plaxenv-", 0));
}

// Work started under a hold taken before the shutdown still completes on its
// polling thread; only new holds are refused.
TEST(EnvironmentTest, ShutdownRefusesNewHoldsButKeepsHeldQueuesRunning) {
  auto created = Environment::create(1, "plaxenv");
  ASSERT_TRUE(created.ok());
  std::shared_ptr<Environment> env = std::move(created).value();
  std::shared_ptr<CompletionQueue> cq = env->pick_cq();
  // Declared after env, so if an assertion returns early the hold is released before the
  // environment's destructor waits for the poller.
  auto hold = cq->hold();
  ASSERT_TRUE(hold.ok());

  env->shutdown();
  EXPECT_TRUE(env->is_shutdown());
  auto refused = cq->hold();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), GrpcErrorKind::kQueueShutdown);

  struct Owner {
    Completion done;
    ::grpc::Alarm alarm;
  };
  auto owner = std::make_shared<Owner>();
  // A deadline in the past makes the alarm fire at once. The armed completion keeps a reference to
  // its own Owner until complete() lets go of it.
  owner->alarm.Set(hold.value().cq(), gpr_inf_past(GPR_CLOCK_REALTIME), owner->done.arm(owner));
  EXPECT_TRUE(dwirl::future::block_on(owner->done.wait()));

  owner.reset();
  // This is the last hold, so releasing it shuts the gRPC queue down; if it were kept, the join in
  // env.reset() would not return.
  hold.value().reset();
  env.reset();  // joins the polling thread, which ends once the queue has drained
  EXPECT_TRUE(wait_threads_with_prefix("plaxenv-", 0));
}

// Status 99 has no name, so the text keeps the number and falls back to UNKNOWN.
TEST(GrpcErrorTest, TextNamesTheKindAndWhatItCarries) {
  struct Case {
    GrpcError error;
    std::string text;
  };
  const Case cases[] = {
      {GrpcError::queue_shutdown(), "QueueShutdown"},
      {GrpcError::call_failure(GRPC_CALL_ERROR_TOO_MANY_OPERATIONS),
       "create call fail: GRPC_CALL_ERROR_TOO_MANY_OPERATIONS"},
      {GrpcError::codec("invalid enum value"), "Codec(invalid enum value)"},
      {GrpcError::rpc_failure(4, "Deadline Exceeded"),
       "RpcFailure: 4-DEADLINE_EXCEEDED Deadline Exceeded"},
      {GrpcError::rpc_failure(99, "odd"), "RpcFailure: 99-UNKNOWN odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace plax_proto::grpc
