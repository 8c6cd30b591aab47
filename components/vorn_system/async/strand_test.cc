#include "vorn_system/async/strand.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"

namespace vorn::system::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct CallerCase {
  std::string name;
  std::function<asio::any_io_executor(asio::io_context&)> make;
};

// A step on the caller's executor waits for a job posted to the strand made
// from it. Had the new strand been nested in the caller's, the job could not
// start before that step ends: the wait would run out.
TEST(IndependentStrandTest, RunsWhileTheCallersStrandIsBusy) {
  const CallerCase cases[] = {
      {"the context's executor", [](asio::io_context& io) { return asio::any_io_executor(io.get_executor()); }},
      {"a strand of the context",
       [](asio::io_context& io) { return asio::any_io_executor(asio::make_strand(io.get_executor())); }},
      {"a strand of a type-erased executor",
       [](asio::io_context& io) {
         return asio::any_io_executor(asio::make_strand(asio::any_io_executor(io.get_executor())));
       }},
      // What a task nested in another's strand sees as its executor.
      {"a strand of a strand",
       [](asio::io_context& io) {
         asio::any_io_executor outer = asio::make_strand(io.get_executor());
         asio::any_io_executor inner = asio::make_strand(outer);
         return asio::any_io_executor(asio::make_strand(inner));
       }},
  };
  for (const CallerCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRuntime rt(2);
    const asio::any_io_executor caller = c.make(rt.io());
    const asio::any_io_executor fresh = independent_strand(caller);
    EXPECT_FALSE(fresh == caller);
    std::promise<void> job_ran;
    std::promise<bool> caller_saw_it;
    asio::post(caller, [&] {
      asio::post(fresh, [&] { job_ran.set_value(); });
      caller_saw_it.set_value(job_ran.get_future().wait_for(20s) == std::future_status::ready);
    });
    std::future<bool> seen = caller_saw_it.get_future();
    ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
  }
}

}  // namespace
}  // namespace vorn::system::async
