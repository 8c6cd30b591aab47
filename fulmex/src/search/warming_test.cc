// Warming runs, collector decisions and the collector thread's lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fulmex/common/worker_pool.h"
#include "fulmex/src/search/warming.h"
#include "testing/runtime/eventually.h"

namespace fulmex::search {
namespace {

using namespace std::chrono_literals;

// A searcher without segments, for warmers that never query it. It holds a handle on its
// generation, which therefore stays listed as long as the searcher lives.
class FakeSearcher final : public WarmableSearcher {
 public:
  explicit FakeSearcher(std::shared_ptr<const SearcherGeneration> g) : generation_(std::move(g)) {}
  const SearcherGeneration& generation() const override { return *generation_; }
  const schema::Schema& schema() const override { return schema_; }
  size_t num_segments() const override { return 0; }
  // With 0 segments no index is valid, so a call here is a mistake in the test and ends it.
  const query::SegmentSource& segment_reader(size_t) const override { std::abort(); }
  Result<uint64_t> total_num_tokens(schema::Field) const override { return uint64_t{0}; }
  Result<uint64_t> total_num_docs() const override { return uint64_t{0}; }
  Result<uint64_t> doc_freq(const schema::Term&) const override { return uint64_t{0}; }

 private:
  std::shared_ptr<const SearcherGeneration> generation_;
  schema::Schema schema_;
};

// The order in which warmers ran, shared by the warmers of one case.
struct RunOrder {
  std::mutex mu;
  std::vector<std::string> names;
};

// Records where it ran and what it was told; fails on request.
class RecordingWarmer final : public Warmer {
 public:
  // A null `order` turns off the recording of the run order.
  explicit RecordingWarmer(RunOrder* order, std::string name, bool fail = false)
      : order_(order), name_(std::move(name)), fail_(fail) {}
  Result<void> warm(const WarmableSearcher&) override {
    {
      // The thread that warms, the collector thread and the test body can all reach these fields.
      std::lock_guard lock(mu);
      thread = common::WorkerPool::current_thread_name();
    }
    if (order_) {
      std::lock_guard lock(order_->mu);
      order_->names.push_back(name_);
    }
    // Fails after recording, so a failing warmer still appears among those that ran.
    if (fail_) return FulmexError::internal_error("warm " + name_);
    return {};
  }
  void garbage_collect(std::span<const std::shared_ptr<const SearcherGeneration>> live) override {
    std::lock_guard lock(mu);
    std::vector<uint64_t> ids;
    for (const auto& g : live) ids.push_back(g->generation_id);
    collections.push_back(ids);
  }
  std::mutex mu;
  // Differs from the empty name reported outside a pool, so a warmer that was skipped can be told
  // from one run on the calling thread.
  std::string thread = "not run";
  std::vector<std::vector<uint64_t>> collections;

 private:
  RunOrder* order_;
  std::string name_;
  bool fail_;
};

struct Fixture {
  std::shared_ptr<GenerationInventory> inventory = std::make_shared<GenerationInventory>();
  // The inventory holds generations weakly, so the returned handle decides how long this one
  // counts as live.
  std::shared_ptr<const SearcherGeneration> generation(uint64_t id) {
    SearcherGeneration g;
    g.generation_id = id;
    return inventory->track(std::move(g));
  }
};

// The state gets only weak pointers, so a test ends a warmer's life by resetting its own handle.
std::vector<std::weak_ptr<Warmer>> weak(const std::vector<std::shared_ptr<RecordingWarmer>>& ws) {
  return {ws.begin(), ws.end()};
}

TEST(Warming, NoLiveWarmerDoesNothing) {
  Fixture f;
  auto gone = std::make_shared<RecordingWarmer>(nullptr, "gone");
  WarmingState state(4, weak({gone}), f.inventory);
  gone.reset();
  for (WarmingState* s : {&state}) {
    FakeSearcher searcher(f.generation(0));
    ASSERT_TRUE(s->warm_new_searcher_generation(searcher).ok());
    EXPECT_FALSE(s->gc_thread_exit().has_value());
    EXPECT_TRUE(s->warmed_generation_ids().empty());
    // The dead warmer is pruned even though the warming returns early.
    EXPECT_EQ(s->num_registered_warmers(), 0u);
  }
}

TEST(Warming, ThreadChoiceAndFailures) {
  struct Case {
    const char* name;
    size_t warmers;
    size_t threads;
    int failing;  // index of the failing warmer, -1 none
    std::vector<std::string> ran;  // in order (single thread) or as a set
    bool on_pool;
  };
  // The smaller of warmers and threads picks the path: 1 and 4 give 1, the calling thread; 3 and 2
  // give 2, a pool. When w1 fails, the single thread never reaches w2, while the pool still runs
  // it.
  const std::vector<Case> cases = {
      {"one warmer, four threads", 1, 4, -1, {"w0"}, false},
      {"three warmers, one thread", 3, 1, -1, {"w0", "w1", "w2"}, false},
      {"second fails on one thread", 3, 1, 1, {"w0", "w1"}, false},
      {"three warmers, two threads", 3, 2, -1, {"w0", "w1", "w2"}, true},
      {"second fails on the pool", 3, 2, 1, {"w0", "w1", "w2"}, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    RunOrder run;
    std::vector<std::shared_ptr<RecordingWarmer>> ws;
    for (size_t i = 0; i < c.warmers; ++i) {
      ws.push_back(std::make_shared<RecordingWarmer>(&run, "w" + std::to_string(i),
                                                     static_cast<int>(i) == c.failing));
    }
    // With a period of one hour the collector does not tick during the test, so the ids checked
    // below are those the warming recorded.
    WarmingState state(c.threads, weak(ws), f.inventory, 1h);
    FakeSearcher searcher(f.generation(7));
    auto r = state.warm_new_searcher_generation(searcher);
    if (c.failing >= 0) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), "Internal error: 'warm w1'") << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name;
    }
    std::vector<std::string> order = run.names;
    // Pool threads may run the warmers in any order, so only the set of names is compared.
    if (c.on_pool) std::sort(order.begin(), order.end());
    EXPECT_EQ(order, c.ran) << c.name;
    for (const auto& w : ws) {
      // True of w2 when w1 fails on one thread.
      if (w->thread == "not run") continue;
      if (c.on_pool) {
        EXPECT_TRUE(w->thread == "fulmex-warm-0" || w->thread == "fulmex-warm-1") << c.name << w->thread;
      } else {
        EXPECT_EQ(w->thread, "") << c.name;  // the calling thread
      }
    }
    // Holds for the failing cases too, since the id is recorded before the warmers run.
    EXPECT_EQ(state.warmed_generation_ids(), std::unordered_set<uint64_t>{7}) << c.name;
    EXPECT_TRUE(state.gc_thread_exit().has_value()) << c.name;
  }
}

TEST(Warming, CollectionDecisions) {
  Fixture f;
  auto a = std::make_shared<RecordingWarmer>(nullptr, "a");
  auto b = std::make_shared<RecordingWarmer>(nullptr, "b");
  WarmingState state(1, weak({a, b}), f.inventory, 1h);
  auto g0 = f.generation(0);
  auto g1 = f.generation(1);
  // The temporary searcher drops its handle at the end of the statement, which leaves g0 and g1 as
  // the only holders. The resets below then really release the generations.
  ASSERT_TRUE(state.warm_new_searcher_generation(FakeSearcher(g0)).ok());
  ASSERT_TRUE(state.warm_new_searcher_generation(FakeSearcher(g1)).ok());

  // Every warmed id still live: no warmer is called.
  state.collect();
  EXPECT_TRUE(a->collections.empty());

  // Generation 0 released; a released warmer leaves the list.
  g0.reset();
  b.reset();
  state.collect();
  // One list only: the first collection found ids 0 and 1 both live and called nobody. The second
  // found 0 gone and passed on the remaining generation 1.
  EXPECT_EQ(a->collections, (std::vector<std::vector<uint64_t>>{{1}}));
  EXPECT_EQ(state.warmed_generation_ids(), std::unordered_set<uint64_t>{1});
  EXPECT_EQ(state.num_registered_warmers(), 1u);

  // No live generation at all: an empty list, and no recorded id.
  g1.reset();
  state.collect();
  // Recorded {1} with nothing live still leads to a call, and its empty list tells the warmer to
  // drop everything.
  EXPECT_EQ(a->collections, (std::vector<std::vector<uint64_t>>{{1}, {}}));
  EXPECT_TRUE(state.warmed_generation_ids().empty());
}

TEST(Warming, CollectorThreadCollectsAndEndsWithTheState) {
  Fixture f;
  auto a = std::make_shared<RecordingWarmer>(nullptr, "a");
  std::shared_future<void> exited;
  {
    // A short period, so that real ticks happen while the test waits.
    WarmingState state(1, weak({a}), f.inventory, 5ms);
    auto g0 = f.generation(0);
    ASSERT_TRUE(state.warm_new_searcher_generation(FakeSearcher(g0)).ok());
    // Copied out because the state is gone by the time the thread's end is awaited.
    exited = *state.gc_thread_exit();
    // Ticks before this point find generation 0 live and call no warmer.
    g0.reset();
    // The thread's collection tells the warmer generation 0 is gone.
    EXPECT_TRUE(vorn::testing::eventually([&] { return !state.warmed_generation_ids().contains(0); }));
    EXPECT_TRUE(state.warmed_generation_ids().empty());
    // While the state lives the thread must keep running, so a poll without waiting finds the
    // future not ready.
    EXPECT_EQ(exited.wait_for(0s), std::future_status::timeout);
  }
  // Leaving the block dropped the last handle. The thread notices at its next tick, about 5 ms
  // later; 10 s is slack for a busy machine.
  EXPECT_EQ(exited.wait_for(10s), std::future_status::ready);
  std::lock_guard lock(a->mu);
  // Exactly one empty list: after that collection no id is recorded, so later ticks find nothing
  // missing and call nobody.
  EXPECT_EQ(a->collections, (std::vector<std::vector<uint64_t>>{{}}));
}

}  // namespace
}  // namespace fulmex::search
