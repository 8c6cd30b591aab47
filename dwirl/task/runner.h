// The future runner: polls one task cell on the calling worker, polls it again
// at once while it keeps being woken during its own poll (up to the repoll
// limit), then hands it back when the worker has other work.
#pragma once

#include <cstddef>

#include "dwirl/pool/local.h"
#include "dwirl/task/raw_task.h"

namespace dwirl::task {

class Runner {
 public:
  explicit Runner(size_t max_repolls = 5) : max_repolls_(max_repolls) {}

  // Runs `cell` on the worker owning `local` (the calling thread) and returns
  // true when the future finished. A future whose poll throws is logged and
  // counted as finished: the worker goes on with its next task.
  bool handle(pool::Local& local, TaskCell cell);

  size_t max_repolls() const { return max_repolls_; }

 private:
  size_t max_repolls_;
};

}  // namespace dwirl::task
