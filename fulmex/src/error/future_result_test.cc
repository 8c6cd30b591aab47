/*
 * Exercises the hand-over between a ResultProducer and its FutureResult through their shared
 * state. The cases differ in how the producer ends: completed before the wait, completed on
 * another thread, destroyed by an exception, or replaced by assignment. In each, wait() must
 * return either the stored result or a SystemError carrying the text given to create().
 */
#include "fulmex/src/error/future_result.h"

#include <thread>

#include <gtest/gtest.h>

namespace fulmex {
namespace {

constexpr const char* kFailure = "One of the callback panicked.";

TEST(FutureResultTest, CompletedBeforeWaitGivesTheValue) {
  // create() returns the result first and its producer second.
  auto [result, producer] = FutureResult<int>::create(kFailure);
  std::move(producer).complete(42);
  // The value is already stored, so the wait condition holds at its first check and nothing
  // blocks.
  const Result<int> got = std::move(result).wait();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 42);
}

TEST(FutureResultTest, CompletedFromAnotherThread) {
  auto [result, producer] = FutureResult<std::string>::create(kFailure);
  // The lambda is mutable because complete() consumes its producer, which a const capture would
  // not allow.
  std::thread worker([p = std::move(producer)]() mutable { std::move(p).complete("done"); });
  const Result<std::string> got = std::move(result).wait();
  // The wait may return while the worker is still finishing; joining is required before the
  // std::thread is destroyed, or the program terminates.
  worker.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "done");
}

TEST(FutureResultTest, CarriesTheProducersError) {
  auto [result, producer] = FutureResult<void>::create(kFailure);
  std::thread worker([p = std::move(producer)]() mutable {
    std::move(p).complete(FulmexError::internal_error("boom"));
  });
  const Result<void> got = std::move(result).wait();
  worker.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Internal error: 'boom'");
}

TEST(FutureResultTest, VoidSuccess) {
  auto [result, producer] = FutureResult<void>::create(kFailure);
  // The empty braces build a successful Result<void>.
  std::move(producer).complete({});
  EXPECT_TRUE(std::move(result).wait().ok());
}

// The producing thread ends by an exception: its producer is destroyed on the
// way out without completing.
TEST(FutureResultTest, ProducerDestroyedWithoutCompletingGivesSystemError) {
  auto [result, producer] = FutureResult<void>::create(kFailure);
  std::thread worker([p = std::move(producer)]() mutable {
    try {
      // Moving the producer into a local ties its destruction to the unwinding of this block.
      auto owned = std::move(p);
      throw std::runtime_error("callback failed");
    } catch (const std::runtime_error&) {
    }
  });
  const Result<void> got = std::move(result).wait();
  worker.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), FulmexError::Kind::kSystemError);
  EXPECT_EQ(got.error().text(), kFailure);
  EXPECT_EQ(got.error().to_string(), "System error.'One of the callback panicked.'");
}

TEST(FutureResultTest, ProducerReplacedByAssignmentAbandonsItsResult) {
  auto [first, first_producer] = FutureResult<int>::create("first dropped");
  auto [second, second_producer] = FutureResult<int>::create("second dropped");
  // Assignment first abandons the state behind `first`, then takes over that of `second`.
  first_producer = std::move(second_producer);
  // Completes `second`, despite the variable's name, so 7 must appear there.
  std::move(first_producer).complete(7);

  const Result<int> got_first = std::move(first).wait();
  ASSERT_FALSE(got_first.ok());
  EXPECT_EQ(got_first.error().text(), "first dropped");
  const Result<int> got_second = std::move(second).wait();
  ASSERT_TRUE(got_second.ok());
  EXPECT_EQ(*got_second, 7);
}

TEST(FutureResultTest, SecondWaitAndSecondCompleteAreHarmless) {
  auto [result, producer] = FutureResult<int>::create(kFailure);
  std::move(producer).complete(1);
  std::move(producer).complete(2);  // NOLINT(bugprone-use-after-move): moved-from does nothing
  const Result<int> first = std::move(result).wait();
  ASSERT_TRUE(first.ok());
  // The second complete() found no state, so 1 was not overwritten by 2.
  EXPECT_EQ(*first, 1);
  const Result<int> again = std::move(result).wait();  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), FulmexError::Kind::kSystemError);
}

}  // namespace
}  // namespace fulmex
