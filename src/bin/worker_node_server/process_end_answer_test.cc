// The process's end in main's order, through the function main calls last,
// while a meta-service call is out: gRPC's thread hands the answer to the
// runtime after end_runtime has returned. The ASan build reports it if the
// runtime, or the awaiting task's frame, is gone by then.
#include "process_end.h"
#include "process_end_test_kit.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/runtime/eventually.h"
#include "vorn_grpc/client/meta_service_client.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::worker_node_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An import that fails in the drain reports it to the meta service, and
// the answer comes after end_runtime has returned. gRPC's thread then hands
// it to the runtime: the runtime must still be there, and so must the
// awaiting task's frame, which the answer resumes with its bytes.
TEST(ProcessEnd, AMetaServiceAnswerThatComesAfterTheEndLandsInARuntimeStillThere) {
  auto meta = vorn::testing::FakeMetaService::start();
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  (*meta)->push_answer(grpc::MetaMethod::kFinishImportPartitionBuild,
                       vorn::testing::FakeAnswer::success().after(400ms));
  auto client = grpc::MetaServiceClient::connect((*meta)->endpoint());
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  std::shared_ptr<system::async::BlockingPool> node_pool = test_kit::start_node_pool();

  std::atomic<bool> answered{false};
  std::atomic<bool> answer_ok{false};
  auto report = [&]() -> asio::awaitable<void> {
    vorn::FinishImportPartitionBuildRequest request;
    request.set_table_id(7);
    auto got = co_await client->finish_import_partition_build(request);
    answer_ok = grpc::failed_status(got) == nullptr;
    answered = true;
  };
  auto runtime = std::make_unique<asio::io_context>();
  asio::io_context* kept = runtime.get();
  asio::co_spawn(*runtime, report(), asio::detached);
  // The call's own work keeps run() going until the stop.
  std::thread runner([&] { runtime->run(); });
  const bool arrived =
      (*meta)->wait_for_requests(grpc::MetaMethod::kFinishImportPartitionBuild, 1, std::chrono::milliseconds(60s));
  runtime->stop();
  runner.join();
  ASSERT_TRUE(arrived) << "the report did not reach the meta service within 60 s";

  // Within the 400 ms, as a rule: the answer then comes after the end.
  end_runtime(std::move(runtime), *node_pool, ExitBounds{1s, 0s});
  // The runtime end_runtime kept takes the answer: run by hand here, it
  // resumes the task with it, as it would have without the stop.
  EXPECT_TRUE(vorn::testing::eventually(
      [&] {
        kept->restart();
        kept->poll();
        return answered.load();
      },
      60s))
      << "the answer did not reach the task within 60 s";
  EXPECT_TRUE(answer_ok);
}

}  // namespace
}  // namespace vorn::worker_node_server
