// Searcher warming: the warmers an index reader hands each new searcher to
// before publishing it, and the collector thread that tells them which
// searcher generations are still alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/query/segment_source.h"
#include "fulmex/src/search/searcher_generation.h"

namespace fulmex::search {

// A new searcher as warmers see it: the query view plus its generation.
class WarmableSearcher : public query::SearcherSource {
 public:
  // Valid while the searcher lives.
  virtual const SearcherGeneration& generation() const = 0;
};

// Implemented by users of the engine. Readers hold warmers weakly: a warmer
// lives as long as its owner keeps it. With several warming threads,
// different warmers run at the same time on the same searcher.
class Warmer {
 public:
  virtual ~Warmer() = default;
  // Prepares a new searcher; an error discards the searcher.
  virtual Result<void> warm(const WarmableSearcher& searcher) = 0;
  // Drops what the warmer keeps for generations not in `live`. The handles
  // are valid during the call.
  virtual void garbage_collect(std::span<const std::shared_ptr<const SearcherGeneration>> live) = 0;
};

inline constexpr const char* kWarmerGcThreadName = "fulmex-warm-gc";
inline constexpr const char* kWarmingThreadPrefix = "fulmex-warm-";

// A shared handle on one reader's warming state; copies share it. The
// collector thread holds the state only weakly and ends at the first tick
// after the last handle is gone.
class WarmingState {
 public:
  // `warming_threads` bounds the threads that run warmers at once. The
  // collector ticks every `gc_period` (the first tick one period after it
  // starts).
  WarmingState(size_t warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               std::shared_ptr<GenerationInventory> generation_inventory,
               std::chrono::steady_clock::duration gc_period = std::chrono::seconds(1));

  // Runs every live warmer on `searcher`, under the state's lock. Without a
  // live warmer: success at once, nothing started or recorded. Otherwise
  // starts the collector if needed (SystemError "Failed to spawn warmer GC
  // thread"), records the generation id and runs the warmers: on this
  // thread when fewer than 2 may run at once, else on a pool of that many
  // threads named "fulmex-warm-<i>" made for this call. The first warmer
  // error is returned.
  Result<void> warm_new_searcher_generation(const WarmableSearcher& searcher);

  // One collection, as the collector thread runs it at each tick: when a
  // recorded generation is no longer live, every live warmer gets the live
  // generations and the recorded ids become the live ones.
  void collect();

  // Ids of the generations handed to warmers since the last collection that
  // found one gone.
  std::unordered_set<uint64_t> warmed_generation_ids() const;
  // Becomes ready when the collector thread has ended; none before it was
  // started.
  std::optional<std::shared_future<void>> gc_thread_exit() const;
  // Warmers still registered (pruned at the last warming or collection).
  size_t num_registered_warmers() const;

 private:
  struct Inner {
    std::vector<std::weak_ptr<Warmer>> warmers;
    size_t warming_threads;
    // Ready once the detached collector thread ended; set when it started.
    std::optional<std::shared_future<void>> gc_thread;
    std::unordered_set<uint64_t> warmed_generation_ids;
    std::shared_ptr<GenerationInventory> generation_inventory;
    std::chrono::steady_clock::duration gc_period;

    std::vector<std::shared_ptr<Warmer>> pruned_warmers();
  };
  struct Shared {
    mutable std::mutex mu;
    Inner inner;  // guarded by mu
  };

  static Result<void> start_gc_thread_maybe(Inner& inner, std::weak_ptr<Shared> state);
  static void run_collector(std::weak_ptr<Shared> state, std::chrono::steady_clock::duration period,
                            std::promise<void> exited);
  static void collect_locked(Inner& inner);

  std::shared_ptr<Shared> shared_;
};

}  // namespace fulmex::search
