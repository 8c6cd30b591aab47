/*
 * Checks thread naming, the spawn wrapper, per-thread group properties and the write lock, mostly
 * from inside a spawned thread, because names, ids and the property slot belong to the calling
 * thread. The naming tests use the plain runtime and add and remove map entries themselves, while
 * the wrapper tests expect that work to happen around the body. The name map, the allocation map
 * and the start hooks are shared by the whole process, so tests look up their own thread id rather
 * than compare whole maps. Values leave a thread through captured locals that are read after the
 * join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "quaro_alloc/thread_memory.h"
#include "quaro_util/sys/thread.h"

namespace quaro_util::sys {
namespace {

using thread::Facility;
using thread_runtime::current_thread_id;
using thread_runtime::current_thread_name;
using thread_runtime::current_thread_name_or_main;
using thread_runtime::is_main_thread;
using thread_runtime::os_thread_id;
using thread_runtime::ThreadBuilder;

// Runs `fn` on a thread of the plain runtime (not wrapped) and joins it.
template <typename Fn>
void on_thread(std::optional<std::string> name, Fn fn) {
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  ThreadBuilder b;
  b.name = std::move(name);
  auto h = thread_runtime::spawn(std::move(b), fn);
  ASSERT_TRUE(h.ok());
  h->join();
}

bool registered_in_alloc_map(uint64_t id) {
  bool found = false;
  // The callback returns nothing and so cannot end the walk early; the result is collected in a
  // flag.
  quaro_alloc::for_each_thread_memory([&](const quaro_alloc::ThreadMemorySample& s) {
    if (s.thread_id == id) found = true;
  });
  return found;
}

TEST(ThreadName, MainThreadIsMainWithoutTag) {
  ASSERT_TRUE(is_main_thread());  // gtest runs tests on the main thread
  EXPECT_EQ(current_thread_name_or_main(), "main");
  EXPECT_EQ(get_tag_from_thread_name(), std::nullopt);
  Facility::add_thread_name_to_map();
  EXPECT_EQ(Facility::thread_name_map_snapshot().at(os_thread_id()), "main");
  // The main thread outlives this test, so its entry is taken out by hand.
  Facility::remove_thread_name_from_map();
  EXPECT_FALSE(Facility::thread_name_map_snapshot().contains(os_thread_id()));
}

// With no name there is nothing to record: registering leaves the map without an entry, where the
// main thread would get "main".
TEST(ThreadName, UnnamedThreadHasNoEntryNoTag) {
  on_thread(std::nullopt, [] {
    EXPECT_FALSE(is_main_thread());
    EXPECT_EQ(get_tag_from_thread_name(), std::nullopt);
    Facility::add_thread_name_to_map();
    EXPECT_FALSE(Facility::thread_name_map_snapshot().contains(os_thread_id()));
  });
}

TEST(ThreadName, SecondRegistrationReplacesAndRemovalDeletes) {
  on_thread("first::tag", [] {
    // The tag is the part after "::", so "first::tag" gives "tag".
    EXPECT_EQ(get_tag_from_thread_name(), "tag");
    Facility::add_thread_name_to_map();
    EXPECT_EQ(Facility::thread_name_map_snapshot().at(os_thread_id()), "first::tag");
    // An id seen again (the OS reuses ids of ended threads) takes the new name.
    Facility::record_thread_name(os_thread_id(), "second");
    EXPECT_EQ(Facility::thread_name_map_snapshot().at(os_thread_id()), "second");
    Facility::remove_thread_name_from_map();
    EXPECT_FALSE(Facility::thread_name_map_snapshot().contains(os_thread_id()));
    Facility::remove_thread_name_from_map();  // no entry: nothing happens
  });
}

// Linux keeps at most 15 bytes of a thread name, and this one has 35. Both the name and the tag at
// its end must therefore come from a copy held outside the kernel.
TEST(ThreadName, FullNameKeptBeyondKernelLimit) {
  on_thread("a-rather-long-thread-name::with-tag", [] {
    EXPECT_EQ(current_thread_name(), "a-rather-long-thread-name::with-tag");
    EXPECT_EQ(get_tag_from_thread_name(), "with-tag");
  });
}

TEST(SpawnWrapper, RunsStepsAroundBodyAndCleansUp) {
  // Hooks stay for the life of the process: count through a static.
  static std::atomic<int> hook_calls{0};
  Facility::add_thread_start_hook([] { ++hook_calls; });
  // Plain variables are enough: the thread writes them before it ends, and the join orders those
  // writes before the reads below.
  uint32_t tid = 0;
  uint64_t id = 0;
  bool in_map = false, in_alloc = false;
  auto h = thread::StdThreadBuildWrapper::spawn_wrapper(ThreadBuilder{}.with_name("worker-3"), [&] {
    tid = os_thread_id();
    id = current_thread_id();
    // Both maps are sampled inside the body, the only time the entries are expected to exist;
    // after the join the same ids must be gone.
    in_map = Facility::thread_name_map_snapshot().contains(tid);
    in_alloc = registered_in_alloc_map(id);
  });
  ASSERT_TRUE(h.ok());
  h->join();
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_TRUE(in_map);
  EXPECT_TRUE(in_alloc);
  EXPECT_FALSE(Facility::thread_name_map_snapshot().contains(tid));
  EXPECT_FALSE(registered_in_alloc_map(id));
}

// One case throws a std::exception and the other an int, so a wrapper that caught only
// std::exception would fail the second. An exception leaving a plain std::thread body would end
// the process.
TEST(SpawnWrapper, ThrowingBodyStillCleansUpAndDoesNotTerminate) {
  struct Case {
    const char* name;
    bool std_exception;
  } cases[] = {{"thrower", true}, {"thrower-any", false}};
  for (const auto& c : cases) {
    uint32_t tid = 0;
    uint64_t id = 0;
    auto h = thread::StdThreadBuildWrapper::spawn_wrapper(
        ThreadBuilder{}.with_name(c.name), [&, std_exception = c.std_exception] {
          // The ids are stored before the throw, as the lookups after the join need them.
          tid = os_thread_id();
          id = current_thread_id();
          if (std_exception) throw std::runtime_error("body failed");
          throw 42;
        });
    ASSERT_TRUE(h.ok());
    h->join();
    EXPECT_FALSE(Facility::thread_name_map_snapshot().contains(tid)) << c.name;
    EXPECT_FALSE(registered_in_alloc_map(id)) << c.name;
  }
}

TEST(GroupProperties, SlotIsPerThreadAndShared) {
  EXPECT_EQ(Facility::properties(), std::nullopt);
  auto value = std::make_shared<const int>(5);
  Facility::set_properties(GroupProperties(value));
  auto copy = Facility::properties();
  ASSERT_TRUE(copy.has_value());
  // Comparing pointers shows that the slot hands out the same object, not an equal copy of the 5.
  EXPECT_EQ(copy->get(), value.get());
  EXPECT_EQ(value.use_count(), 3);  // value, the slot, the copy
  on_thread("other", [] { EXPECT_EQ(Facility::properties(), std::nullopt); });
  // Emptying the slot drops its reference, leaving value and copy, and keeps the main thread's
  // slot from leaking into later tests.
  Facility::set_properties(std::nullopt);
  EXPECT_EQ(value.use_count(), 2);
}

TEST(HandyRwLock, WriteLockExcludesReaders) {
  std::shared_mutex m;
  auto g = HandyRwLock::wl(m);
  EXPECT_TRUE(g.owns_lock());
  EXPECT_FALSE(m.try_lock_shared());
}

}  // namespace
}  // namespace quaro_util::sys
