#include "worker/stoppable_tasks.h"

#include <algorithm>
#include <utility>

namespace vorn::worker {

void StoppableTasks::prune_locked() {
  std::erase_if(tasks_, [](const system::async::JoinHandle<void>& t) { return t.is_finished(); });
}

void StoppableTasks::add(system::async::JoinHandle<void> task) {
  std::lock_guard lock(mu_);
  prune_locked();
  if (aborted_) task.abort();
  tasks_.push_back(std::move(task));
}

void StoppableTasks::abort_all() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  for (const auto& t : tasks_) t.abort();
}

size_t StoppableTasks::size() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.is_finished(); }));
}

boost::asio::awaitable<size_t> StoppableTasks::wait_for_ends(system::async::Clock& clock,
                                                            std::chrono::nanoseconds limit) {
  // A poll, not a join: a join takes the task's result, and one waiter per
  // task would be needed to bound the wait as a whole.
  constexpr std::chrono::milliseconds kLook{20};
  const auto deadline = clock.now() + limit;
  for (;;) {
    const size_t running = size();
    if (running == 0 || clock.now() >= deadline) co_return running;
    co_await clock.sleep(std::min<std::chrono::nanoseconds>(kLook, deadline - clock.now()));
  }
}

}  // namespace vorn::worker
