// The cluster version behind the feature gate: what parses, how it packs,
// and that concurrent raises keep the highest. No gRPC here, so the
// sanitizer build runs it (scripts/tsan.sh).
#include "plax_client/version.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plax_client/test_util.h"

namespace plax_client {
namespace {

// A refused row has no expected numbers, so `major` alone tells whether the text should parse. The
// parser takes more than the packer does: a major of 2^64 - 1 parses here, though pack_version
// would refuse it.
TEST(ClusterVersion, ParsesMajorMinorPatchWithOptionalPreReleaseAndBuild) {
  struct Case {
    const char* text;
    std::optional<uint64_t> major, minor, patch;
  };
  const Case cases[] = {
      {"5.1.2", 5, 1, 2},
      {"0.0.0", 0, 0, 0},
      {"1.2.3-alpha", 1, 2, 3},
      {"1.2.3-alpha.1.x-y", 1, 2, 3},
      {"1.2.3+build.007", 1, 2, 3},  // build identifiers may lead with zeros
      {"1.2.3-rc.1+b", 1, 2, 3},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0},
      {"", {}, {}, {}},
      {"abc", {}, {}, {}},
      {"1.2", {}, {}, {}},
      {"1.2.3.4", {}, {}, {}},
      {"v1.2.3", {}, {}, {}},
      {"01.2.3", {}, {}, {}},
      {"1.2.3-", {}, {}, {}},
      {"1.2.3-01", {}, {}, {}},  // numeric pre-release with a leading zero
      {"1.2.3-a..b", {}, {}, {}},
      {"1.2.3+", {}, {}, {}},
      {"1.2.3 ", {}, {}, {}},
      {"1.-2.3", {}, {}, {}},
      {"1.2.3-a_b", {}, {}, {}},
      {"18446744073709551616.0.0", {}, {}, {}},  // beyond u64
  };
  for (const auto& k : cases) {
    auto v = parse_semantic_version(k.text);
    ASSERT_EQ(v.has_value(), k.major.has_value()) << k.text;
    if (!v) continue;
    EXPECT_EQ(v->major, *k.major) << k.text;
    EXPECT_EQ(v->minor, *k.minor) << k.text;
    EXPECT_EQ(v->patch, *k.patch) << k.text;
  }
}

// The rows sit on both sides of the field limits. Patch 65,535 fills its 16 bits, while 65,536
// would set bit 16, the lowest bit of the minor field, so 1.0.65536 would pack like 1.1.0. The
// first row is 21,474,836,480 (5 << 32) + 65,536 (1 << 16) + 2.
TEST(ClusterVersion, PacksIntoItsFieldsAndRefusesPartsThatWouldSpill) {
  struct Case {
    SemanticVersion v;
    std::optional<uint64_t> packed;
  };
  const Case cases[] = {
      {{5, 1, 2}, 21'474'902'018ull},
      {{0, 0, 65535}, 65535},
      {{0, 65535, 0}, 65535ull << 16},
      {{0xFFFF'FFFF, 0xFFFF, 0xFFFF}, 0xFFFF'FFFF'FFFF'FFFFull},
      // 1.65536.0 would read as 2.0.0, and a major of 2^32 would be lost.
      {{1, 65536, 0}, std::nullopt},
      {{1, 0, 65536}, std::nullopt},
      {{1ull << 32, 0, 0}, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(pack_version(k.v), k.packed) << k.v.major << "." << k.v.minor << "." << k.v.patch;
}

// The order matters: 5.1.2 goes first, so 5.0.9 (21,474,836,489) is lower and the second 5.1.2 is
// equal, and neither raises. 1.65536.0 parses but does not pack, and gets the same warning as text
// that does not parse.
TEST(ClusterVersion, OnlyRaisesAndLogsWhatItDid) {
  testing::CaptureScope logs;
  FeatureGate gate;
  EXPECT_TRUE(raise_feature_gate(gate, "5.1.2"));
  EXPECT_EQ(gate.version(), 21'474'902'018ull);
  EXPECT_FALSE(raise_feature_gate(gate, "5.0.9"));
  EXPECT_FALSE(raise_feature_gate(gate, "5.1.2"));
  EXPECT_FALSE(raise_feature_gate(gate, "abc"));
  EXPECT_FALSE(raise_feature_gate(gate, "1.65536.0"));
  EXPECT_EQ(gate.version(), 21'474'902'018ull);
  EXPECT_EQ(logs.capture->count("set cluster version to 5.1.2"), 1u);
  EXPECT_EQ(logs.capture->count("invalid cluster version: abc"), 1u);
  EXPECT_EQ(logs.capture->count("invalid cluster version: 1.65536.0"), 1u);
  EXPECT_EQ(logs.capture->count("set cluster version to 5.0.9"), 0u);
}

// Threads at different minors offer lower and higher versions at the same time, so a raise that
// loaded and then blindly stored could overwrite a higher value. Such a loss depends on timing,
// hence twenty rounds, each with a fresh gate.
TEST(ClusterVersion, ConcurrentRaisesKeepTheHighest) {
  for (int round = 0; round < 20; ++round) {
    FeatureGate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&gate, t] {
        for (int minor = 0; minor < 200; ++minor) {
          // Every thread climbs its own patch level; thread 7 ends highest.
          raise_feature_gate(gate, std::to_string(1) + "." + std::to_string(minor) + "." + std::to_string(t));
        }
      });
    }
    // Joined before the read, so that the last raises are in and no thread still uses the gate
    // when the round destroys it.
    for (auto& th : threads) th.join();
    EXPECT_EQ(gate.version(), (1ull << 32) | (199ull << 16) | 7);
  }
}

// Nanoseconds are cut, not rounded: 0 s and 999,999,999 ns give 0. The rows at 2^63 - 1 and 2^63
// are the last value that fits and the first that saturates.
TEST(ServiceSafePoint, TimeToLiveSaturatesAtTheLargestSignedSecond) {
  EXPECT_EQ(ttl_whole_seconds({0, 999'999'999}), 0);
  EXPECT_EQ(ttl_whole_seconds({60, 5}), 60);
  EXPECT_EQ(ttl_whole_seconds({9'223'372'036'854'775'807ull, 0}), 9'223'372'036'854'775'807ll);
  EXPECT_EQ(ttl_whole_seconds({9'223'372'036'854'775'808ull, 0}), 9'223'372'036'854'775'807ll);
  EXPECT_EQ(ttl_whole_seconds({std::numeric_limits<uint64_t>::max(), 0}), 9'223'372'036'854'775'807ll);
}

}  // namespace
}  // namespace plax_client
