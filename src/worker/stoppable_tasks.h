// The background tasks of one kind that the node's stop must end, not
// drop: a compaction whose upload is under way removes what it stored only
// if it is aborted and then given the time to clean up. A task still
// running when the wait's limit passes is left: the process's end waits up
// to 10 s for its blocking step under way (end_runtime in main), the task
// may then run on while the runtime drains (a further blocking step ends at
// once, dropped), and whatever is left of it stays suspended, never
// destroyed, until the process exits: it cleans up no more, and its folders
// are cleared at the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_system/async/clock.h"
#include "vorn_system/async/join.h"

namespace vorn::worker {

class StoppableTasks {
 public:
  // Keeps `task` until it has ended (ended ones are let go of as others
  // come). A task added after abort_all() is aborted at once: the stop has
  // begun.
  void add(system::async::JoinHandle<void> task);

  // Asks every task added so far, and every one added later, to stop.
  void abort_all();

  // Waits until every task has ended, at most `limit` (looked at every few
  // milliseconds on `clock`), and gives how many had not: those run on
  // unwatched, or stay suspended until the process exits. Does not abort
  // them itself.
  boost::asio::awaitable<size_t> wait_for_ends(system::async::Clock& clock, std::chrono::nanoseconds limit);

  // Tasks added and not yet seen to have ended.
  size_t size() const;

 private:
  void prune_locked();

  mutable std::mutex mu_;
  bool aborted_ = false;
  std::vector<system::async::JoinHandle<void>> tasks_;
};

}  // namespace vorn::worker
