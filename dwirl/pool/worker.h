// The loop each worker thread runs.
#pragma once

#include "dwirl/pool/local.h"
#include "dwirl/task/runner.h"

namespace dwirl::pool {

// Pops and runs tasks until the pool shuts down, backing off (pause hints,
// then yields: 11 pops in all) before it goes to sleep; then drains every
// queue it can reach, releasing the tasks unrun.
void run_worker(Local& local, task::Runner& runner);

}  // namespace dwirl::pool
