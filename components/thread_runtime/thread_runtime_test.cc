/*
 * Checks the tag rules, the three cuts of a long name, and the names the OS really holds. The tag
 * and cut tests are pure calls without threads. The last two tests start a thread that reads its
 * own OS name into a local of the test, and join it before looking, which keeps that read free of
 * a race.
 */
#include <pthread.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "thread_runtime/os_thread_name.h"
#include "thread_runtime/thread_runtime.h"
#include "thread_runtime/thread_tag.h"

namespace thread_runtime {
namespace {

std::string current_os_name() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// An absent tag and an empty one are different results: "timer" has no "::", while "grpc::" has an
// empty last piece.
TEST(ThreadTag, NameTable) {
  struct Case {
    const char* name;
    std::optional<std::string> tag;
  } cases[] = {
      {"main", std::nullopt},
      {"timer", std::nullopt},
      {"a::b", "b"},
      {"a::b::c", "c"},
      {"grpc::", ""},
      {"::x", "x"},
      {"a:::b", ":b"},  // split left to right, non-overlapping
      {"a::::b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_of_name(c.name), c.tag) << c.name;
}

TEST(ThreadTag, ThreadNameRule) {
  EXPECT_EQ(name_with_creator_tag("timer", std::nullopt), "timer");
  // An empty tag still adds the separator, so tag_of_name gives the empty tag back from "timer::".
  EXPECT_EQ(name_with_creator_tag("timer", ""), "timer::");
  EXPECT_EQ(name_with_creator_tag("timer", "shard"), "timer::shard");
}

TEST(OsThreadName, EachCutOnLongNames) {
  using enum OsNameCut;
  // "é" is two bytes (C3 A9); after "fourteen-bytes" it sits at offsets 14 and 15.
  const std::string straddling = "fourteen-bytes\xC3\xA9x";
  // Worked cuts: the fifth euro sign fills bytes 13 to 15, so the cut backs off from 15 to 13 and
  // keeps four signs. With 14 trailing digits one byte is left for the start, "w"; with 16 digits
  // the start and the first digit go.
  struct Case {
    std::string name;
    OsNameCut cut;
    std::string os;
  } cases[] = {
      {"exactly-15-byte", kPlainBytes, "exactly-15-byte"},
      {"exactly-15-byte", kUtf8Boundary, "exactly-15-byte"},
      {"exactly-15-byte", kKeepTrailingNumber, "exactly-15-byte"},
      {"", kKeepTrailingNumber, ""},
      {"docstore-compressor-thread", kPlainBytes, "docstore-compre"},
      {"docstore-compressor-thread", kUtf8Boundary, "docstore-compre"},
      {"docstore-compressor-thread", kKeepTrailingNumber, "docstore-compre"},
      {straddling, kPlainBytes, "fourteen-bytes\xC3"},
      {straddling, kUtf8Boundary, "fourteen-bytes"},
      // Five three-byte euro signs after "a": the fifth ends at byte 16.
      {"a\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", kUtf8Boundary,
       "a\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {"thrd-fulmex-index0", kPlainBytes, "thrd-fulmex-ind"},
      {"thrd-fulmex-index0", kKeepTrailingNumber, "thrd-fulmex-in0"},
      {"thrd-fulmex-index12", kKeepTrailingNumber, "thrd-fulmex-i12"},
      {"w-12345678901234", kKeepTrailingNumber, "w12345678901234"},
      {"w-1234567890123456", kKeepTrailingNumber, "234567890123456"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_thread_name(c.name, c.cut), c.os) << c.name << " cut " << static_cast<int>(c.cut);
  }
}

TEST(OsThreadName, SpawnedThreadsGetTheFirstFifteenBytes) {
  std::string seen;
  // The OS name is set before the body runs, so the body already sees the cut one.
  auto h = spawn(ThreadBuilder{}.with_name("a-rather-long-thread-name::tag"),
                 [&] { seen = current_os_name(); });
  ASSERT_TRUE(h.ok());
  h->join();
  EXPECT_EQ(seen, "a-rather-long-t");
}

TEST(OsThreadName, SetNamesTheCallingThread) {
  std::string seen;
  // Started without a name, so the OS name can only come from the call inside: 13 bytes of the
  // start plus "12".
  auto h = spawn(ThreadBuilder{}, [&] {
    set_os_thread_name("pool-worker-name-12", OsNameCut::kKeepTrailingNumber);
    seen = current_os_name();
  });
  ASSERT_TRUE(h.ok());
  h->join();
  EXPECT_EQ(seen, "pool-worker-n12");
}

}  // namespace
}  // namespace thread_runtime
