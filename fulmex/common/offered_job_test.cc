/*
 * Checks who runs an offered job and when, with no helper, an idle one and a blocked one. Where
 * the outcome depends on who claims the work, promises hold the helper at a known point instead of
 * relying on timing. Captured locals then show what ran and on which thread.
 */
#include "fulmex/common/offered_job.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace fulmex::common {
namespace {

std::unique_ptr<WorkerPool> one_helper() {
  // A single thread, so one blocking task keeps the whole pool busy.
  auto pool = WorkerPool::start(1, [](size_t) { return std::string("offer_test"); });
  EXPECT_TRUE(pool.ok());
  return std::move(pool).value();
}

TEST(OfferedJob, WithoutAHelperFinishRunsTheWorkOnTheCaller) {
  std::thread::id ran_on;
  OfferedJob job = OfferedJob::offer(nullptr, [&] { ran_on = std::this_thread::get_id(); });
  job.finish();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(OfferedJob, AnIdleHelperRunsItAndFinishWaitsForIt) {
  auto helper = one_helper();
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id ran_on;
  bool done = false;
  OfferedJob job = OfferedJob::offer(helper.get(), [&] {
    ran_on = std::this_thread::get_id();
    started.set_value();
    released.wait();
    done = true;
  });
  // Once this returns the helper has claimed the work, so finish cannot claim it.
  started.get_future().wait();
  // The helper holds the work: finish must wait for it, not run it again.
  std::thread releaser([&] {
    // Gives finish time to start waiting; the checks hold without it too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
  });
  job.finish();
  EXPECT_TRUE(done);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  releaser.join();
}

TEST(OfferedJob, ABusyHelperIsNotWaitedForAndTheWorkRunsOnce) {
  auto helper = one_helper();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  helper->spawn([released] { released.wait(); });  // occupies the helper
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  {
    OfferedJob job = OfferedJob::offer(helper.get(), [&] {
      ++runs;
      ran_on = std::this_thread::get_id();
    });
    job.finish();  // must not wait for the blocked helper
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  release.set_value();
  // The closure queued by offer gets its turn here, finds the phase kDone and leaves, so runs
  // stays 1.
  helper.reset();  // runs what is queued, then joins
  EXPECT_EQ(runs.load(), 1);
}

TEST(OfferedJob, WhatTheWorkThrowsComesOutOfFinish) {
  for (const bool with_helper : {false, true}) {
    SCOPED_TRACE(with_helper);
    auto helper = with_helper ? one_helper() : nullptr;
    // With a helper either thread may run the work; the exception reaches finish through the
    // shared state both ways.
    OfferedJob job = OfferedJob::offer(helper.get(), [] { throw std::runtime_error("no room"); });
    try {
      job.finish();
      ADD_FAILURE() << "finish returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no room");
    }
  }
}

TEST(OfferedJob, DroppingAnUnfinishedJobStillRunsItBeforeItsStateGoes) {
  auto helper = one_helper();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  helper->spawn([released] { released.wait(); });
  int value = 0;
  { OfferedJob job = OfferedJob::offer(helper.get(), [&] { value = 7; }); }
  EXPECT_EQ(value, 7);
  // The queued closure may run after value is gone; its claim fails, so it never touches the
  // reference.
  release.set_value();
}

}  // namespace
}  // namespace fulmex::common
