/*
 * Pins how extract_thread_name folds numbered worker names into one, first with a table of names
 * and then from eight threads at once.
 */
#include "status_server/profile/thread_name.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorn::status_server::profile {
namespace {

TEST(ExtractThreadName, FoldsTheNumberedTailAndReplacesSeparators) {
  struct Case {
    const char* name;
    const char* want;
  };
  // In "merge_thread_3" the tail can take only "3", since "_" is not part of it, so the kept "_"
  // becomes the final "-". In "worker2-main" the digit stands before letters, nothing matches, and
  // the name comes back whole.
  const Case cases[] = {
      {"plaxmonitor-0", "plaxmonitor"},
      {"segment_updater", "segment-updater"},
      {"merge_thread_3", "merge-thread-"},
      {"docstore compressor 12", "docstore-compressor-"},
      {"timer", "timer"},
      {"tso-worker", "tso-worker"},
      {"worker2-main", "worker2-main"},
      {"Main", "Main"},
      {"", ""},
      // Beyond the table: a colon is in the class, a digit run alone is not.
      {"grpc::poll-1-2", "grpc::poll"},
      {"123", "123"},
      {"busy_worker-3", "busy-worker"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_thread_name(c.name), c.want) << "name: \"" << c.name << "\"";
  }
}

TEST(ExtractThreadName, FirstUseFromManyThreadsAgrees) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the writes need no lock.
    threads.emplace_back([&got, i] { got[i] = extract_thread_name("tso_worker-7"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "tso-worker");
}

}  // namespace
}  // namespace vorn::status_server::profile
