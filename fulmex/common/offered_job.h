// `OfferedJob`: work handed to a helper thread that the thread needing its
// result takes back when the helper has not started it yet.
//
// The offering thread goes on with other work and calls `finish()` when it
// needs the result. If a helper is running the work by then, it waits for
// the helper; otherwise it runs the work itself, exactly as it would have
// without a helper. So a busy or missing helper never delays anyone more
// than the work itself would, and the work runs exactly once.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "fulmex/common/worker_pool.h"

namespace fulmex::common {

class OfferedJob {
 public:
  // Queues `work` on `helper` (nothing is queued when it is null: `finish`
  // then runs the work). `work` may refer to the caller's state: it has
  // either run or been taken back once `finish` returns or the job is
  // dropped.
  static OfferedJob offer(WorkerPool* helper, std::function<void()> work) {
    OfferedJob job(std::make_shared<State>(std::move(work)));
    if (helper != nullptr) helper->spawn([state = job.state_] { state->run_if_offered(); });
    return job;
  }

  OfferedJob(OfferedJob&&) noexcept = default;
  OfferedJob& operator=(OfferedJob&&) = delete;
  OfferedJob(const OfferedJob&) = delete;
  OfferedJob& operator=(const OfferedJob&) = delete;
  // Finishes the job if `finish` was not called, dropping what it threw.
  ~OfferedJob() {
    if (!state_) return;
    try {
      finish();
    } catch (...) {
    }
  }

  // Runs the work here unless the helper has started it, else waits until
  // the helper is done; then rethrows what the work threw, if anything.
  void finish() {
    std::shared_ptr<State> state = std::move(state_);
    if (!state) return;
    if (state->claim()) state->run();
    std::exception_ptr thrown;
    {
      std::unique_lock lock(state->mu);
      state->done_cv.wait(lock, [&] { return state->phase == Phase::kDone; });
      // Taken out, so that the helper's last reference to the state never
      // releases the exception while this thread still reads it.
      thrown = std::exchange(state->thrown, nullptr);
    }
    if (thrown) std::rethrow_exception(thrown);
  }

 private:
  enum class Phase { kOffered, kRunning, kDone };
  struct State {
    explicit State(std::function<void()> w) : work(std::move(w)) {}
    // True for the one caller that may run the work.
    bool claim() {
      std::lock_guard lock(mu);
      if (phase != Phase::kOffered) return false;
      phase = Phase::kRunning;
      return true;
    }
    void run() {
      std::exception_ptr caught;
      try {
        work();
      } catch (...) {
        caught = std::current_exception();
      }
      {
        std::lock_guard lock(mu);
        thrown = caught;
        phase = Phase::kDone;
      }
      done_cv.notify_all();
    }
    void run_if_offered() {
      if (claim()) run();
    }

    std::function<void()> work;
    std::mutex mu;
    std::condition_variable done_cv;
    Phase phase = Phase::kOffered;  // guarded by mu
    std::exception_ptr thrown;      // guarded by mu
  };

  explicit OfferedJob(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace fulmex::common
