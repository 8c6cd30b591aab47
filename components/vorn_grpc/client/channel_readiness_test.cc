#include "vorn_grpc/client/channel_readiness.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/runtime/test_runtime.h"

namespace vorn::grpc {
namespace {

using vorn::testing::FakeMetaService;
using vorn::testing::TestRuntime;

// A waiter's runtime may be torn down the moment its wait returns. The thread
// that hands notifications over must not still count work on that runtime
// then: it used to keep a tracked copy of the waiter's executor until after
// its post, and releasing it touched a destroyed runtime now and then (a
// crash about once in twenty runs on a loaded machine). Many short-lived
// runtimes give the window many chances.
TEST(ChannelReadiness, RuntimeDestroyedRightAfterTheWaitIsSafe) {
  auto fake = FakeMetaService::start();
  ASSERT_TRUE(fake.ok());
  for (int i = 0; i < 200; ++i) {
    auto channel = ::grpc::CreateChannel((*fake)->endpoint(), ::grpc::InsecureChannelCredentials());
    std::optional<grpc_connectivity_state> state;
    {
      TestRuntime runtime(1);
      ChannelReadiness readiness(channel);
      state = runtime.run(readiness.wait(std::chrono::system_clock::now() + std::chrono::seconds(5)));
    }
    ASSERT_TRUE(state.has_value()) << "round " << i;
    ASSERT_EQ(*state, GRPC_CHANNEL_READY) << "round " << i << ": " << connectivity_state_name(*state);
  }
}

}  // namespace
}  // namespace vorn::grpc
