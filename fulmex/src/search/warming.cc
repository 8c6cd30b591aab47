/*
 * Runs a reader's warmers on each new searcher and later tells them which generations are still
 * alive. A warming drops dead warmers, makes sure the collector thread runs, records the
 * generation id and maps the warmers over an executor. The collector takes a strong handle for one
 * tick at a time, so it does not keep the state alive while it sleeps. Both work on the same data
 * under one mutex, so a collection never overlaps a warming.
 */
#include "fulmex/src/search/warming.h"

#include <exception>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "fulmex/common/thread_name.h"
#include "fulmex/src/error/debug_text.h"
#include "fulmex/src/search/executor.h"

namespace fulmex::search {

WarmingState::WarmingState(size_t warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                           std::shared_ptr<GenerationInventory> generation_inventory,
                           std::chrono::steady_clock::duration gc_period)
    : shared_(std::make_shared<Shared>()) {
  shared_->inner.warmers = std::move(warmers);
  shared_->inner.warming_threads = warming_threads;
  shared_->inner.generation_inventory = std::move(generation_inventory);
  shared_->inner.gc_period = gc_period;
}

// The caller must hold the state's mutex. The strong handles returned keep the warmers alive for
// the whole run, even if an owner lets go meanwhile.
std::vector<std::shared_ptr<Warmer>> WarmingState::Inner::pruned_warmers() {
  std::vector<std::shared_ptr<Warmer>> live;
  std::vector<std::weak_ptr<Warmer>> kept;
  for (const std::weak_ptr<Warmer>& w : warmers) {
    if (auto strong = w.lock()) {
      kept.push_back(strong);
      live.push_back(std::move(strong));
    }
  }
  warmers = std::move(kept);
  return live;
}

Result<void> WarmingState::warm_new_searcher_generation(const WarmableSearcher& searcher) {
  // Held while the warmers run, so a warmer must not call back into the same state: the mutex is
  // not recursive.
  std::lock_guard lock(shared_->mu);
  Inner& inner = shared_->inner;
  std::vector<std::shared_ptr<Warmer>> warmers = inner.pruned_warmers();
  if (warmers.empty()) return {};
  VORN_RETURN_IF_ERROR(start_gc_thread_maybe(inner, shared_));
  // Recorded before the warmers run, so the id stays even when one fails, and its end still
  // triggers a collection.
  inner.warmed_generation_ids.insert(searcher.generation().generation_id);

  // 3 warmers with 2 threads give 2 and a pool; 1 warmer with 4 threads gives 1 and stays on the
  // calling thread.
  const size_t n = std::min(warmers.size(), inner.warming_threads);
  Executor executor = Executor::single_thread();
  if (n >= 2) {
    VORN_ASSIGN_OR_RETURN(executor, Executor::multi_thread(n, kWarmingThreadPrefix));
  }
  auto results = executor.map([&](const std::shared_ptr<Warmer>& w) { return w->warm(searcher); }, warmers);
  if (!results.ok()) return std::move(results).error();
  return {};
}

Result<void> WarmingState::start_gc_thread_maybe(Inner& inner, std::weak_ptr<Shared> state) {
  if (inner.gc_thread) return {};
  std::promise<void> exited;
  std::shared_future<void> done = exited.get_future().share();
  try {
    // Detached: the last handle of the state may be dropped on this very
    // thread, which could then not join itself.
    std::thread(&WarmingState::run_collector, std::move(state), inner.gc_period, std::move(exited)).detach();
  } catch (const std::system_error&) {
    return FulmexError::system_error("Failed to spawn warmer GC thread");
  }
  // Set only after the thread has started, so a failed start is tried again at the next warming.
  inner.gc_thread = std::move(done);
  return {};
}

void WarmingState::run_collector(std::weak_ptr<Shared> state, std::chrono::steady_clock::duration period,
                                 std::promise<void> exited) {
  common::set_os_thread_name(kWarmerGcThreadName);
  static spdlog::logger& log = vorn::base::log::target("fulmex::reader::warming");
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    std::this_thread::sleep_until(next);
    // Counted from the planned time, not from now, so the length of a collection does not shift
    // later ticks.
    next += period;
    std::shared_ptr<Shared> strong = state.lock();
    // The reader is gone and nothing can revive its state: end rather than
    // tick for the rest of the process.
    if (!strong) break;
    try {
      // Unlocks at the end of the try block, before `strong` goes; `strong` may be the last owner
      // of this mutex.
      std::lock_guard lock(strong->mu);
      collect_locked(strong->inner);
    } catch (const std::exception& e) {
      log.error("Panic in Warmer GC {}", debug_quoted(e.what()));
    } catch (...) {
      log.error("Panic in Warmer GC {}", "Any { .. }");
    }
  }
  exited.set_value();
}

void WarmingState::collect() {
  std::lock_guard lock(shared_->mu);
  collect_locked(shared_->inner);
}

void WarmingState::collect_locked(Inner& inner) {
  // Declared after the caller's lock, so the listed generations are
  // released before the state's mutex is.
  std::vector<std::shared_ptr<const SearcherGeneration>> live = inner.generation_inventory->list();
  std::unordered_set<uint64_t> live_ids;
  for (const auto& g : live) live_ids.insert(g->generation_id);
  bool all_live = true;
  // Only a recorded id that is gone counts. Recorded {0, 1} with live {1} leads to a collection;
  // recorded {0} with live {0, 1} does not.
  for (uint64_t id : inner.warmed_generation_ids) {
    if (!live_ids.contains(id)) {
      all_live = false;
      break;
    }
  }
  if (all_live) return;
  for (const std::shared_ptr<Warmer>& w : inner.pruned_warmers()) w->garbage_collect(live);
  // Replaced last: if a warmer throws, the old ids stay and the next collection tries again.
  inner.warmed_generation_ids = std::move(live_ids);
}

std::unordered_set<uint64_t> WarmingState::warmed_generation_ids() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inner.warmed_generation_ids;
}

std::optional<std::shared_future<void>> WarmingState::gc_thread_exit() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inner.gc_thread;
}

size_t WarmingState::num_registered_warmers() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inner.warmers.size();
}

}  // namespace fulmex::search
