#include "fulmex/src/directory/file_watcher.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/directory/footer.h"
#include "fulmex/src/directory/mmap_directory.h"
#include "testing/runtime/eventually.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/threads/thread_names.h"

namespace fulmex::directory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using vorn::testing::eventually;
using vorn::testing::threads_named;
using vorn::testing::wait_threads_named;

std::string current_thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Counts calls; safe to read from the test thread.
struct Counter {
  std::atomic<int> calls{0};
  WatchCallback callback() {
    return WatchCallback([this] { ++calls; });
  }
};

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
  }
  void put(const std::string& name, std::string_view content) {
    // Through a rename, as the directory replaces meta.json.
    const fs::path tmp = folder_ / (name + ".part");
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, folder_ / name);
  }
  vorn::testing::TempDir temp_{"file_watcher_test"};
  fs::path folder_ = temp_.path();
};

using LineChecksumTest = TempFolder;

TEST_F(LineChecksumTest, LineEndsDoNotCount) {
  const uint32_t abcd = crc32_update(0, bytes_of("abcd"));
  struct Case {
    const char* content;
    std::optional<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"abcd", abcd},
      {"abcd\n", abcd},
      {"ab\ncd", abcd},
      {"a\nbcd\n", abcd},
      {"ab\r\ncd\r\n", abcd},
      {"\na\n\nbcd", abcd},
      // Only a "\r" right before "\n" is a line end.
      {"abcd\r", crc32_update(0, bytes_of("abcd\r"))},
      {"a\rb\ncd", crc32_update(0, bytes_of("a\rbcd"))},
      {"", 0u},
      {"caf\xC3\xA9\n", crc32_update(0, bytes_of("caf\xC3\xA9"))},
      // A line that is not UTF-8 gives no checksum.
      {"ok\n\xFF\n", std::nullopt},
      {"ok\n\xC3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
    put("meta.json", c.content);
    EXPECT_EQ(line_checksum(folder_ / "meta.json"), c.expected);
  }
  // Lines longer than the read buffer are one line.
  const std::string long_line(20000, 'x');
  put("meta.json", long_line + "\r\n" + long_line);
  EXPECT_EQ(line_checksum(folder_ / "meta.json"), crc32_update(0, bytes_of(long_line + long_line)));

  std::optional<common::IoError> open_error;
  EXPECT_EQ(line_checksum(folder_ / "missing.json", &open_error), std::nullopt);
  ASSERT_TRUE(open_error.has_value());
  EXPECT_EQ(open_error->kind(), common::IoError::Kind::kNotFound);
}

TEST(WatchCallbackListTest, CallsLiveCallbacksInOrderOnItsOwnThread) {
  WatchCallbackList list;
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](std::string tag) {
    return WatchCallback([&, tag] {
      std::lock_guard lock(mu);
      seen.push_back(tag + "@" + current_thread_name());
    });
  };
  WatchSubscription a = list.subscribe(record("a"));
  std::optional<WatchSubscription> b = list.subscribe(record("b"));
  WatchSubscription c = list.subscribe(record("c"));

  ASSERT_TRUE(list.broadcast().wait().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a@watch-callbacks", "b@watch-callbacks",
                                            "c@watch-callbacks"}));

  // A dropped subscription is not called again and its entry goes at the
  // next broadcast.
  seen.clear();
  b.reset();
  EXPECT_EQ(list.num_entries(), 3u);
  ASSERT_TRUE(list.broadcast().wait().ok());
  EXPECT_EQ(list.num_entries(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a@watch-callbacks", "c@watch-callbacks"}));
}

TEST(WatchCallbackListTest, BroadcastWithoutLiveCallbacksIsAlreadyComplete) {
  WatchCallbackList list;
  EXPECT_TRUE(list.broadcast().wait().ok());
  { WatchSubscription gone = list.subscribe(WatchCallback([] { FAIL() << "called"; })); }
  EXPECT_TRUE(list.broadcast().wait().ok());
  EXPECT_EQ(list.num_entries(), 0u);
}

TEST(WatchCallbackListTest, ThrowingCallbackFailsTheBroadcastButNotTheProcess) {
  WatchCallbackList list;
  Counter before, after;
  WatchSubscription s1 = list.subscribe(before.callback());
  WatchSubscription s2 = list.subscribe(WatchCallback([] { throw std::runtime_error("boom"); }));
  WatchSubscription s3 = list.subscribe(after.callback());

  Result<void> result = list.broadcast().wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), FulmexError::Kind::kSystemError);
  EXPECT_EQ(result.error().to_string(), "System error.'One of the callback panicked.'");
  EXPECT_EQ(before.calls, 1);
  EXPECT_EQ(after.calls, 0);

  // The list still works for the next change.
  EXPECT_FALSE(list.broadcast().wait().ok());
  EXPECT_EQ(before.calls, 2);
}

using FileWatcherTest = TempFolder;

TEST_F(FileWatcherTest, FirstPollCallsThenOnlyRealChangesDo) {
  put("meta.json", "{\n  \"a\": 1\n}\n");
  Counter counter;
  std::optional<FileWatcher> watcher;
  watcher.emplace(folder_ / "meta.json", 20ms);
  auto subscription = watcher->watch(counter.callback());
  ASSERT_TRUE(subscription.ok());
  // Nothing changed since the file was written, yet the first poll calls.
  ASSERT_TRUE(eventually([&] { return counter.calls == 1; }));

  put("meta.json", "{\n  \"a\": 2\n}\n");
  ASSERT_TRUE(eventually([&] { return counter.calls == 2; }));

  // Same text with other line breaks: well over two polls, no call.
  put("meta.json", "{\r\n  \"a\": 2\r\n}");
  std::this_thread::sleep_for(200ms);
  put("meta.json", "{  \"a\": 2\n}\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counter.calls, 2);

  // An unreadable version is skipped; the next good one calls again.
  put("meta.json", "\xFF");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter.calls, 2);
  put("meta.json", "{\"a\": 3}");
  ASSERT_TRUE(eventually([&] { return counter.calls == 3; }));
  watcher.reset();
}

TEST_F(FileWatcherTest, MissingFileCallsOnceItExists) {
  Counter counter;
  FileWatcher watcher(folder_ / "meta.json", 20ms);
  auto subscription = watcher.watch(counter.callback());
  ASSERT_TRUE(subscription.ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter.calls, 0);
  put("meta.json", "{}");
  ASSERT_TRUE(eventually([&] { return counter.calls == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter.calls, 1);
}

TEST_F(FileWatcherTest, ThrowingCallbackDoesNotStopLaterChanges) {
  put("meta.json", "1");
  Counter counter;
  FileWatcher watcher(folder_ / "meta.json", 20ms);
  auto thrower = watcher.watch(WatchCallback([] { throw std::runtime_error("reload failed"); }));
  auto counting = watcher.watch(counter.callback());
  ASSERT_TRUE(thrower.ok() && counting.ok());
  // The thrower runs first and stops each broadcast; dropping it lets the
  // next change reach the other callback.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter.calls, 0);
  *thrower = WatchSubscription();
  put("meta.json", "2");
  ASSERT_TRUE(eventually([&] { return counter.calls == 1; }));
}

// Through the directory, at the real poll interval.
TEST_F(FileWatcherTest, DirectoryWatchFiresAndItsThreadEndsWithTheLastCopy) {
  const int before = FileWatcher::num_running_threads();
  ASSERT_TRUE(wait_threads_named("thread-fulmex-m", 0));
  auto opened = MmapDirectory::open(folder_);
  ASSERT_TRUE(opened.ok());
  std::optional<MmapDirectory> dir(std::move(opened).value());
  ASSERT_TRUE(dir->atomic_write(META_FILEPATH, bytes_of("{\"opstamp\": 1}\n")).ok());

  // Opening starts nothing; the first watch starts one thread.
  EXPECT_EQ(FileWatcher::num_running_threads(), before);
  Counter counter;
  auto subscription = dir->watch(counter.callback());
  ASSERT_TRUE(subscription.ok());
  ASSERT_TRUE(eventually([&] { return counter.calls == 1; }));
  EXPECT_EQ(threads_named("thread-fulmex-m"), 1u);

  // A clone shares the watcher: no second thread, and both callbacks are
  // called for the next change.
  auto second = dir->box_clone()->watch(counter.callback());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(FileWatcher::num_running_threads(), before + 1);
  ASSERT_TRUE(dir->atomic_write(META_FILEPATH, bytes_of("{\"opstamp\": 2}\n")).ok());
  ASSERT_TRUE(eventually([&] { return counter.calls == 3; }));
  EXPECT_EQ(threads_named("thread-fulmex-m"), 1u);

  // The subscriptions may outlive the directory; the thread does not.
  dir.reset();
  EXPECT_EQ(FileWatcher::num_running_threads(), before);
  EXPECT_TRUE(wait_threads_named("thread-fulmex-m", 0));
}

// A callback may hold the last copy of its directory; releasing it there
// must neither deadlock nor leave the poller running.
TEST_F(FileWatcherTest, LastCopyReleasedInsideACallback) {
  const int before = FileWatcher::num_running_threads();
  put("meta.json", "{}");
  auto opened = MmapDirectory::open(folder_);
  ASSERT_TRUE(opened.ok());
  auto slot = std::make_shared<std::optional<MmapDirectory>>(std::move(opened).value());
  std::mutex mu;
  std::atomic<bool> subscribed{false};
  std::atomic<bool> released{false};
  auto subscription = (*slot)->watch(WatchCallback([&, slot] {
    // The first poll may broadcast before `watch` has returned; the copy
    // that call runs on must outlive it, so release only afterwards.
    if (!eventually([&] { return subscribed.load(); })) return;
    std::lock_guard lock(mu);
    if (!slot->has_value()) return;
    slot->reset();
    released = true;
  }));
  subscribed = true;
  ASSERT_TRUE(subscription.ok());
  ASSERT_TRUE(eventually([&] { return released.load(); }));
  EXPECT_TRUE(eventually([&] { return FileWatcher::num_running_threads() == before; }));
}

}  // namespace
}  // namespace fulmex::directory
