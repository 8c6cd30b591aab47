#include "plax_proto/grpc/environment.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "plax_proto/grpc/completion.h"

namespace plax_proto::grpc {
namespace {

// The OS names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(dir);
  return names;
}

// A started thread names itself, so its name may show a moment after the
// start; waits at most 10 s for `name` to show `count` times.
bool shows(const std::string& name, size_t count) {
  for (int i = 0; i < 10000; ++i) {
    if (thread_names().count(name) == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(EnvironmentTest, EveryQueueHasOnePollingThreadNamedPrefixIndexUntilTheEnvironmentEnds) {
  auto env = Environment::create(2, "plaxenv");
  ASSERT_TRUE(env.ok()) << env.error().to_string();
  EXPECT_EQ(env.value()->cq_count(), 2u);
  EXPECT_TRUE(shows("plaxenv-0", 1));
  EXPECT_TRUE(shows("plaxenv-1", 1));
  EXPECT_EQ(thread_names().count("plaxenv-2"), 0u);

  env.value().reset();
  const auto names = thread_names();
  EXPECT_EQ(names.count("plaxenv-0"), 0u);
  EXPECT_EQ(names.count("plaxenv-1"), 0u);
}

// Work started under a hold taken before the shutdown still completes on its
// polling thread; only new holds are refused.
TEST(EnvironmentTest, ShutdownRefusesNewHoldsButKeepsHeldQueuesRunning) {
  auto created = Environment::create(1, "plaxenv");
  ASSERT_TRUE(created.ok());
  std::shared_ptr<Environment> env = std::move(created).value();
  std::shared_ptr<CompletionQueue> cq = env->pick_cq();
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
  owner->alarm.Set(hold.value().cq(), gpr_inf_past(GPR_CLOCK_REALTIME), owner->done.arm(owner));
  EXPECT_TRUE(dwirl::future::block_on(owner->done.wait()));

  owner.reset();
  hold.value().reset();
  env.reset();  // joins the polling thread, which ends once the queue has drained
  EXPECT_EQ(thread_names().count("plaxenv-0"), 0u);
}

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
