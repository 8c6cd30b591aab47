/*
 * Tests the allocator helpers: derived statistics, the fetch functions, option lookup, the
 * per-thread registry and the error texts. Statistics run against a scripted control call held in
 * a map, so values and failures can be chosen per name, and also against the real allocator when
 * QUARO_ALLOC_TEST_LINKED is defined. The registry tests act on process-wide state, so each thread
 * that registers also removes its entry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "quaro_alloc/conf_sources.h"
#include "quaro_alloc/mallctl.h"
#include "quaro_alloc/prof_error.h"
#include "quaro_alloc/stats.h"
#include "quaro_alloc/thread_memory.h"
#include "thread_runtime/thread_runtime.h"

namespace quaro_alloc {
namespace {

// Finds one thread's sample by scanning the whole registry. The returned sample refers to `*name`,
// so the caller's string must outlive it, and a later call with the same string changes what an
// earlier sample shows.
std::optional<ThreadMemorySample> entry_of(uint64_t id, std::string* name) {
  std::optional<ThreadMemorySample> out;
  for_each_thread_memory([&](const ThreadMemorySample& s) {
    if (s.thread_id == id) {
      *name = s.thread_name;
      // The name is copied out first because the sample handed to the callback refers to a string
      // in the map, which is only guarded while the lock is held. The reference member also rules
      // out assignment, hence emplace.
      out.emplace(ThreadMemorySample{s.thread_id, *name, s.allocated, s.deallocated});
    }
  });
  return out;
}

TEST(DerivedStats, Floors) {
  struct Case {
    uint64_t resident, active, metadata, dirty;
  } dirty_cases[] = {
      {100, 40, 10, 50},
      {30, 40, 10, 0},   // resident below active
      {45, 40, 10, 0},   // above active by less than metadata
      {50, 40, 10, 0},
  };
  // In the first row 100 - 40 leaves 60 and taking off 10 gives 50; in the third 45 - 40 leaves 5,
  // less than the metadata of 10, so the result is 0.
  for (const auto& c : dirty_cases) EXPECT_EQ(derive_dirty(c.resident, c.active, c.metadata), c.dirty);
  EXPECT_EQ(derive_fragmentation(40, 30), 10u);
  EXPECT_EQ(derive_fragmentation(30, 40), 0u);  // allocated above active
}

// A scripted control call: every name maps to a value or an error number.
std::map<std::string, std::pair<int, uint64_t>>* g_script;
// An unlisted name gives ENOENT and a nonzero first member is returned as the error. The new-value
// arguments are ignored, so the "epoch" write succeeds like a plain read.
int scripted(const char* name, void* oldp, size_t* oldlenp, void*, size_t) {
  auto it = g_script->find(name);
  if (it == g_script->end()) return ENOENT;
  if (it->second.first != 0) return it->second.first;
  // Holds the caller to passing the exact size of the value, as the real control call does.
  if (*oldlenp != sizeof(uint64_t)) return EINVAL;
  std::memcpy(oldp, &it->second.second, sizeof(uint64_t));
  return 0;
}

TEST(FetchStats, OrderDerivationAndFirstError) {
  std::map<std::string, std::pair<int, uint64_t>> script = {
      {"epoch", {0, 7}},          {"stats.allocated", {0, 500}}, {"stats.active", {0, 400}},
      {"stats.metadata", {0, 30}}, {"stats.resident", {0, 900}}, {"stats.mapped", {0, 1000}},
      {"stats.retained", {0, 64}}, {"stats.arenas.0.resident", {0, 11}},
      {"stats.arenas.0.mapped", {0, 12}},
  };
  // The script is reached through a pointer, so edits to the local map further down take effect on
  // the next call without setting it again.
  g_script = &script;
  auto r = fetch_stats_with(&scripted);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  // dirty is 900 - 400 - 30 = 470. Allocated (500) is deliberately above active (400), so
  // fragmentation is floored at 0.
  AllocStats want = {{"allocated", 500}, {"active", 400},   {"metadata", 30}, {"resident", 900},
                     {"mapped", 1000},   {"retained", 64},  {"dirty", 470},   {"fragmentation", 0}};
  EXPECT_EQ(**r, want);
  // The script has no "stats.arenas.0.retained", so that read fails with ENOENT while the other
  // two still deliver their values.
  EXPECT_EQ(fetch_arena_stats_with(&scripted, 0), (ArenaStats{11, 12, 0}));  // failed read: 0
  EXPECT_EQ(fetch_arena_stats_with(&scripted, 99), (ArenaStats{}));

  // A failure in the middle of the reads must fail the whole fetch, not yield a partial list.
  script["stats.mapped"].first = EFAULT;
  auto bad = fetch_stats_with(&scripted);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().errnum, EFAULT);
  // "stats.mapped" still fails with EFAULT here, so getting EAGAIN shows that the epoch write
  // comes before the reads and that the first error is the one returned.
  script["epoch"].first = EAGAIN;
  EXPECT_EQ(fetch_stats_with(&scripted).error().errnum, EAGAIN);

  auto none = fetch_stats_with(nullptr);  // no allocator control linked
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// What the allocator's start-up sources leave of a boolean option, as
// jemalloc reads them: sources in its order (built into the library, the
// program's malloc_conf, the /etc/malloc.conf link, MALLOC_CONF, the
// program's second string), the last valid setting winning.
TEST(ConfSources, TheLastValidSettingOfAnOptionWins) {
  // "max_background_threads" contains the name looked up below, so a substring search would
  // wrongly find a setting in this string.
  const std::string worker = "narenas:4,max_background_threads:1,dirty_decay_ms:250,muzzy_decay_ms:0";
  struct Case {
    const char* what;
    ConfSources sources;
    std::optional<bool> want;
  } cases[] = {
      {"nothing set", {}, std::nullopt},
      {"another option of a longer name", {"", worker, "", "narenas:6"}, std::nullopt},
      {"the /etc/malloc.conf link", {"", worker, "background_thread:false"}, false},
      {"the program's string", {"", "background_thread:false"}, false},
      {"built into the library", {"background_thread:false"}, false},
      {"the program's second string, read last", {"", "", "", "background_thread:false", "background_thread:true"},
       true},
      {"the environment after the link", {"", worker, "background_thread:false", "background_thread:true"}, true},
      {"the environment after the program's string", {"", "background_thread:true", "", "background_thread:false"},
       false},
      {"later in the same source", {"", "", "background_thread:true,narenas:2,background_thread:false"}, false},
      {"a trailing comma still sets", {"", "", "background_thread:false,"}, false},
      {"a refused value leaves the earlier one",
       {"", "", "background_thread:false", "background_thread:1,background_thread:"}, false},
      {"a malformed pair ends its source", {"", "", "narenas:4,bad pair,background_thread:false"}, std::nullopt},
      {"a leading comma is malformed", {"", "", ",background_thread:false"}, std::nullopt},
      {"a key without a value ends its source", {"", "", "background_thread"}, std::nullopt},
      {"the next source is read after a malformed one", {"", "", "x y", "background_thread:false"}, false},
      {"names are matched whole", {"", "", "background_threads:false,xbackground_thread:false"}, std::nullopt},
      {"values are matched whole and in case", {"", "", "background_thread:False,background_thread:falsey"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows share this line, so the row's description is printed to tell which one failed.
    EXPECT_EQ(bool_conf_setting(c.sources, "background_thread"), c.want) << c.what;
  }
}

// The build decides which half runs: with the allocator linked the real figures are checked,
// without it the fetch must succeed with no value.
TEST(FetchStats, LinkedAllocator) {
#ifdef QUARO_ALLOC_TEST_LINKED
  ASSERT_NE(linked_mallctl(), nullptr);
  auto r = fetch_stats();
  ASSERT_TRUE(r.ok()) << r.error().errnum;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((**r).size(), 8u);
  EXPECT_GT((**r)[0].second, 0u);  // allocated
  // An index far beyond the arenas in use makes each read fail, which must show as zeros and not
  // as an error.
  EXPECT_EQ(fetch_arena_stats(1'000'000), (ArenaStats{}));
  uint32_t narenas = 0;
  // This control is a 32-bit unsigned, unlike the size_t statistics; a variable of another size
  // would be refused because the length must match.
  EXPECT_EQ(mallctl_read(linked_mallctl(), "arenas.narenas", narenas), 0);
  EXPECT_GT(narenas, 0u);
#else
  EXPECT_EQ(linked_mallctl(), nullptr);
  auto r = fetch_stats();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
#endif
}

TEST(ThreadMemory, RegistrationRules) {
  std::string name;
  // Main thread, registered twice: the first entry stays.
  uint64_t main_id = thread_runtime::current_thread_id();
  add_thread_memory_accessor();
  add_thread_memory_accessor();
  // Also shows that the lock was released after both registrations, since entry_of takes it again.
  ASSERT_TRUE(entry_of(main_id, &name).has_value());
  EXPECT_EQ(name, "main");
#ifdef QUARO_ALLOC_TEST_LINKED
  EXPECT_TRUE(entry_of(main_id, &name)->allocated.has_value());
#endif
  // One removal is enough after two registrations: entries are not counted.
  remove_thread_memory_accessor();
  EXPECT_FALSE(entry_of(main_id, &name).has_value());
  remove_thread_memory_accessor();  // never (or no longer) registered: nothing happens

  struct Case {
    std::optional<std::string> thread_name;
    std::string registered_as;
  } cases[] = {{std::nullopt, "<unknown>"}, {"scan-3", "scan-3"}};
  // A thread without a name that is not the main one is listed as "<unknown>"; a named thread
  // keeps its own name.
  for (const auto& c : cases) {
    thread_runtime::ThreadBuilder b;
    b.name = c.thread_name;
    auto h = thread_runtime::spawn(b, [&] {
      add_thread_memory_accessor();
      std::string n;
      auto e = entry_of(thread_runtime::current_thread_id(), &n);
      // EXPECT rather than ASSERT: a fatal failure would return from the thread body and skip the
      // removal below, leaving an entry that points at an ended thread's counters.
      EXPECT_TRUE(e.has_value());
      EXPECT_EQ(n, c.registered_as);
      remove_thread_memory_accessor();
    });
    ASSERT_TRUE(h.ok());
    // The body captures the loop's `c` by reference, so the thread has to end before the next
    // iteration.
    h->join();
  }
  EXPECT_TRUE(thread_allocate_exclusive_arena().ok());
}

// The path with a 0 byte is built with an explicit length of 4; from a plain literal the string
// would end after "ab". Its position 2 counts from zero, matching the third number in the list.
TEST(ProfError, DisplayTexts) {
  struct Case {
    ProfError e;
    std::string text;
  } cases[] = {
      {ProfError::MemProfilingNotEnabled{}, "mem-profiling was not enabled"},
      {ProfError::JemallocError{"prof.dump failed"}, "jemalloc error prof.dump failed"},
      {ProfError::PathEncodingError{"/tmp/a\xff"}, "Dump target path \"/tmp/a\\xFF\" is not unicode encoding"},
      {ProfError::PathWithNulError{2, std::string("ab\0c", 4)},
       "Dump target path NulError(2, [97, 98, 0, 99]) contain an internal 0 byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  // Only the prefix and the message are compared, which leaves the wording of the error kind free
  // to change.
  ProfError io = ProfError::IoError{2, vorn::base::ErrorKind::kNotFound, "No such file"};
  EXPECT_TRUE(io.to_string().starts_with("io error occurred "));
  EXPECT_NE(io.to_string().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace quaro_alloc
