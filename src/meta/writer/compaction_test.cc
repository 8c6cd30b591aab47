/*
 * Pins down which parts of a request make up the key and how the key prints. The tests start from
 * one fully filled request, change single parts of it and compare the resulting keys, both
 * directly and through an unordered_map, so equality and hash are exercised together. A request
 * without a shard header must yield an error instead of a key.
 */
#include "meta/writer/compaction.h"

#include <unordered_map>

#include <gtest/gtest.h>

#include "vorn_grpc/lib/debug_form.h"

namespace vorn::meta::writer {
namespace {

vorn::CompactFragRequest request(std::vector<std::string> paths, std::string worker = "w1:9000") {
  vorn::CompactFragRequest r;
  r.mutable_shard()->set_shard_id(3);
  // Differs from the request's own seq of 9 below, so a key that took the header's value would
  // show.
  r.mutable_shard()->set_seq(100);
  r.set_table_id(5);
  r.set_index_id(6);
  r.set_seq(9);
  r.set_timestamp(1234);
  r.set_leader_term("term-1");
  for (auto& p : paths) r.add_input_frags()->set_frag_path(p);
  r.set_worker(std::move(worker));
  return r;
}

// The expectation is not fatal, so a failure is recorded and the test goes on with a default key.
CompactionStateKey key_of(const vorn::CompactFragRequest& r) {
  auto k = CompactionStateKey::from(r);
  EXPECT_TRUE(k.ok()) << k.error().to_string();
  return k.ok() ? *k : CompactionStateKey{};
}

TEST(CompactionStateKeyTest, FieldsAndDebugForm) {
  // The cases cover no fragment (only the two dots), one fragment (its path at both ends),
  // several, and texts that need escapes.
  struct Case {
    std::vector<std::string> paths;
    std::string worker;
    std::string form;
  } cases[] = {
      {{}, "w1:9000", R"(CK { shard_id: 3, seq: 9, frags: "..", worker: "w1:9000" })"},
      {{"p/f_1"}, "w1:9000", R"(CK { shard_id: 3, seq: 9, frags: "p/f_1..p/f_1", worker: "w1:9000" })"},
      {{"p/f_1", "p/f_2", "p/f_3"}, "",
       R"(CK { shard_id: 3, seq: 9, frags: "p/f_1..p/f_3", worker: "" })"},
      {{"a\"b\n", "c\\d"}, "tab\there",
       R"(CK { shard_id: 3, seq: 9, frags: "a\"b\n..c\\d", worker: "tab\there" })"},
  };
  for (const auto& c : cases) {
    const CompactionStateKey k = key_of(request(c.paths, c.worker));
    EXPECT_EQ(fmt::format("{}", k), c.form);
    EXPECT_EQ(k.shard_id, 3u);
    EXPECT_EQ(k.seq, 9u) << "the request's own seq, not the header's 100";
  }
}

TEST(CompactionStateKeyTest, SameAndDifferentKeys) {
  const auto base = request({"p/f_1", "p/f_2", "p/f_9"});
  // Same first and last path as `base`, but with other fragments and another count between them.
  auto middle = request({"p/f_1", "p/f_7", "p/f_8", "p/f_9"});
  // Changes only values outside the key: the header's seq, timestamp, leader term and table.
  auto outside = base;
  outside.mutable_shard()->set_seq(7);
  outside.set_timestamp(99);
  outside.set_leader_term("term-2");
  outside.set_table_id(50);
  auto other_worker = request({"p/f_1", "p/f_2", "p/f_9"}, "w2:9000");
  // The same set of paths in reverse: the key follows the listed order and does not sort.
  auto swapped = request({"p/f_9", "p/f_2", "p/f_1"});
  auto other_seq = base;
  other_seq.set_seq(10);
  auto other_shard = base;
  other_shard.mutable_shard()->set_shard_id(4);

  std::unordered_map<CompactionStateKey, int> running;
  running[key_of(base)] = 1;
  for (const auto* same : {&middle, &outside}) {
    EXPECT_EQ(key_of(*same), key_of(base));
    EXPECT_EQ(running.count(key_of(*same)), 1u);
  }
  for (const auto* differs : {&other_worker, &swapped, &other_seq, &other_shard}) {
    EXPECT_NE(key_of(*differs), key_of(base));
    EXPECT_EQ(running.count(key_of(*differs)), 0u) << key_of(*differs).debug_string();
  }
}

TEST(CompactionStateKeyTest, RequestWithoutShardHeaderGivesNoKey) {
  auto r = request({"p/f_1"});
  r.clear_shard();
  auto k = CompactionStateKey::from(r);
  ASSERT_FALSE(k.ok());
  // The full text is compared with the debug printer's own output, while the next check spells out
  // its beginning, so a change in the printer is noticed too.
  EXPECT_EQ(k.error().to_string(),
            "ShardManifestHeader is None. CompactFragRequest=" + vorn::grpc::debug_string(r));
  EXPECT_TRUE(k.error().to_string().starts_with(
      "ShardManifestHeader is None. CompactFragRequest=CompactFragRequest { shard: None, "));
}

}  // namespace
}  // namespace vorn::meta::writer
