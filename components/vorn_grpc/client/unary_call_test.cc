#include "vorn_grpc/client/unary_call.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_future.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_grpc/client/meta_service_methods.h"

namespace vorn::grpc {
namespace {

namespace asio = boost::asio;
using vorn::testing::FakeMetaService;
using vorn::testing::TestRuntime;

// What the completing thread saw when it handed the call's end over.
struct HandOverProbe {
  std::atomic<bool> armed{false};
  std::weak_ptr<::grpc::Channel> channel;
  std::mutex mu;
  std::condition_variable ran;
  bool handed_over_work_done = false;
  bool returned = false;  // the completing thread left the hand-over
  int handovers = 0;
  bool channel_gone_before_return = false;
};

// The runtime's executor, except that work handed to it from a thread outside
// the runtime (gRPC's, completing a call) keeps that thread in the hand-over
// until the runtime has run the work and let it go: the completing thread is
// as slow as a busy machine may make it, and whatever it still holds after
// the hand-over is then the last reference.
class SlowHandOver {
 public:
  SlowHandOver(asio::io_context::executor_type inner, HandOverProbe* probe) : inner_(inner), probe_(probe) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  SlowHandOver require(asio::execution::blocking_t::never_t) const { return *this; }
  bool operator==(const SlowHandOver& o) const noexcept { return inner_ == o.inner_ && probe_ == o.probe_; }
  bool operator!=(const SlowHandOver& o) const noexcept { return !(*this == o); }

  template <typename F>
  void execute(F f) const {
    auto never = asio::require(inner_, asio::execution::blocking.never);
    if (inner_.running_in_this_thread() || !probe_->armed.load()) {
      never.execute(std::move(f));
      return;
    }
    HandOverProbe* probe = probe_;
    {
      std::lock_guard lock(probe->mu);
      ++probe->handovers;
      probe->handed_over_work_done = false;
    }
    never.execute([probe, f = std::move(f)]() mutable {
      {
        F work(std::move(f));
        work();
      }
      std::lock_guard lock(probe->mu);
      probe->handed_over_work_done = true;
      probe->ran.notify_all();
    });
    std::unique_lock lock(probe->mu);
    probe->ran.wait_for(lock, std::chrono::seconds(20), [probe] { return probe->handed_over_work_done; });
    // The initiating runtime thread may still be on its way out of the
    // call's start, with a copy of the completion; it lets go of it on the
    // runtime. So the channel must end while this thread is held here.
    for (int i = 0; i < 5000 && !probe->channel.expired(); ++i) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
    probe->channel_gone_before_return = probe->channel.expired();
    probe->returned = true;
    probe->ran.notify_all();
  }

 private:
  asio::io_context::executor_type inner_;
  HandOverProbe* probe_;
};

// A channel must not end on one of gRPC's callback threads: its end shuts
// down the queue that thread serves. So once the caller is done with a call
// and has dropped its channel, the completing thread must hold nothing that
// keeps the channel: it ends on the caller's runtime while that thread is
// still held in the hand-over.
TEST(UnaryCall, TheCompletingThreadKeepsNothingOfTheCallOnceTheCallerIsDone) {
  auto fake = FakeMetaService::start();
  ASSERT_TRUE(fake.ok()) << fake.error().to_string();
  TestRuntime runtime;
  HandOverProbe probe;
  std::shared_ptr<::grpc::Channel> channel =
      ::grpc::CreateChannel((*fake)->endpoint(), ::grpc::InsecureChannelCredentials());
  probe.channel = channel;

  auto call = [](std::shared_ptr<::grpc::Channel> ch, HandOverProbe* p) -> asio::awaitable<bool> {
    p->armed = true;
    auto outcome = co_await unary_call(std::move(ch), std::string(meta_method_path(MetaMethod::kWorkerNodeHeartbeat)),
                                       std::string(), std::chrono::system_clock::now() + std::chrono::seconds(20));
    p->armed = false;
    co_return std::holds_alternative<std::string>(outcome);
  };
  auto done = asio::co_spawn(SlowHandOver(runtime.io().get_executor(), &probe), call(std::move(channel), &probe),
                             asio::use_future);
  auto answered = TestRuntime::wait(std::move(done), std::chrono::seconds(30));
  ASSERT_TRUE(answered.has_value()) << "the call did not end";
  EXPECT_TRUE(*answered) << "the fake's default answer is a success";

  std::unique_lock lock(probe.mu);
  ASSERT_TRUE(probe.ran.wait_for(lock, std::chrono::seconds(30), [&] { return probe.returned; }))
      << "the completing thread did not leave the hand-over";
  EXPECT_EQ(probe.handovers, 1);
  EXPECT_TRUE(probe.channel_gone_before_return)
      << "the completing gRPC thread still held the channel after the caller was done with it";
}

}  // namespace
}  // namespace vorn::grpc
