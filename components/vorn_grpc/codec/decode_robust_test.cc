// Decode never crashes or reads out of bounds, whatever the bytes (run under
// ASan to mean anything), and whatever it accepts re-encodes to bytes that
// decode to the same message.
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "vorn_grpc/codec/decode.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::grpc::codec {
namespace {

std::string seed_message() {
  vorn::WorkerNodeHeartbeatResponse resp;
  resp.set_status(vorn::TryAgain);
  auto* add = resp.add_to_add_shards();
  add->mutable_shard()->set_shard_id(300);
  add->mutable_shard()->set_end_key("\xff\x01");
  auto* ix = add->mutable_index_info();
  ix->set_index_name("idx");
  ix->add_columns()->set_type(-1);
  (*ix->mutable_other_params())["k"] = "v";
  ix->mutable_parser_info()->set_parser_type(vorn::DefaultParser);
  add->mutable_table_info()->set_table_name("t\xc3\xa9");
  add->mutable_cdc_location()->set_bucket("b");
  resp.add_to_remove_shards(1);
  resp.add_to_remove_shards(1ULL << 40);
  return encode(resp);
}

// Gives whether `in` decoded.
bool check_one(const std::string& in) {
  vorn::WorkerNodeHeartbeatResponse m;
  auto st = decode_into(in, m);
  if (!st.ok()) {
    EXPECT_FALSE(st.error().message().empty());
    EXPECT_EQ(encode(m), "");
    return false;
  }
  const std::string again = encode(m);
  auto back = decode<vorn::WorkerNodeHeartbeatResponse>(again);
  EXPECT_TRUE(back.ok()) << back.error().to_string();
  if (back.ok()) {
    EXPECT_EQ(encode(*back), again);
  }
  return true;
}

TEST(DecodeRobust, MutatedAndRandomInputs) {
  std::mt19937 rng(20240611);  // fixed: the same inputs every run
  const std::string seed = seed_message();
  int decoded = 0;
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string in = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !in.empty(); ++e) {
      const size_t at = rng() % in.size();
      switch (rng() % 4) {
        case 0: in[at] = static_cast<char>(rng()); break;
        case 1: in[at] = static_cast<char>(in[at] ^ (1 << (rng() % 8))); break;
        case 2: in.erase(at, 1 + rng() % 3); break;
        default: in.insert(at, 1, static_cast<char>(rng())); break;
      }
    }
    (check_one(in) ? decoded : refused)++;
    if (round % 4 == 0) in.resize(rng() % (seed.size() + 1));
    (check_one(in) ? decoded : refused)++;
  }
  // Both paths must really be exercised for the checks above to mean much.
  EXPECT_GT(decoded, 500);
  EXPECT_GT(refused, 500);
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 64, '\0');
    for (auto& ch : in) ch = static_cast<char>(rng());
    check_one(in);
  }
}

}  // namespace
}  // namespace vorn::grpc::codec
