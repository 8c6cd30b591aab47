// Where plain blocking jobs run, for code that hands work off and is woken
// by the job itself (the S3 client's file work) rather than joining a
// handle. The blocking pool is one; a test may drive jobs by hand.
#pragma once

#include <functional>

namespace vorn::system::async {

class BlockingRunner {
 public:
  // A job is called exactly once: with true on one of the runner's threads,
  // to run, or with false when it is dropped unstarted (the runner has
  // closed; possibly on the caller's thread, at once).
  using Job = std::function<void(bool run)>;

  virtual ~BlockingRunner() = default;
  virtual void post(Job job) = 0;
};

}  // namespace vorn::system::async
