#include "status_server/profile/report.h"

#include <gtest/gtest.h>

#include <vector>

#include "status_server/profile/pprof.h"
#include "status_server/profile/pprof_profile.pb.h"
#include "status_server/profile/thread_name.h"

namespace vorn::status_server::profile {
namespace {

__attribute__((noinline)) int leaf_for_report(int x) { return x + 7; }
__attribute__((noinline)) int caller_for_report(int x) { return leaf_for_report(x) * 2; }

TEST(CpuReport, GroupsByNormalisedThreadNameAndStackThenEncodes) {
  auto symbols = Symbolizer::for_current_process();
  ASSERT_TRUE(symbols.ok());
  const uintptr_t leaf = reinterpret_cast<uintptr_t>(&leaf_for_report) + 1;
  // A return address inside the caller: the report looks one byte before it.
  const uintptr_t ret = reinterpret_cast<uintptr_t>(&caller_for_report) + 2;
  std::vector<uintptr_t> a = {leaf, ret};
  std::vector<uintptr_t> b = {ret};
  // Threads 1 and 2 are workers of one pool; 3 is another thread.
  auto name_of = [](uint32_t tid) -> std::string { return tid == 3 ? "timer" : "merge_thread_" + std::to_string(tid); };
  std::vector<StackSample> samples = {{1, a}, {2, a}, {1, a}, {3, a}, {2, b}};
  CpuReport r = build_report(samples, **symbols, name_of, [](std::string n) { return extract_thread_name(n); });
  r.frequency = 100;

  // The same PC is one byte further as a caller than as a leaf, so it is two
  // locations: each adjusted address is one.
  ASSERT_EQ(r.locations.size(), 3u);
  EXPECT_EQ(r.locations[0].address, leaf);
  EXPECT_EQ(r.locations[1].address, ret - 1);
  EXPECT_EQ(r.locations[2].address, ret);
  ASSERT_FALSE(r.locations[0].frames.empty());
  EXPECT_NE(r.locations[0].frames.back().function.find("leaf_for_report"), std::string::npos);
  EXPECT_NE(r.locations[1].frames.back().function.find("caller_for_report"), std::string::npos);

  struct Want {
    std::string thread;
    size_t depth;
    int64_t count;
  };
  // Sorted by (name, stack): the pool's two stacks, then the timer's.
  const Want want[] = {{"merge-thread-", 2, 3}, {"merge-thread-", 1, 1}, {"timer", 2, 1}};
  ASSERT_EQ(r.groups.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.groups[i].thread_name, want[i].thread) << i;
    EXPECT_EQ(r.groups[i].stack.size(), want[i].depth) << i;
    EXPECT_EQ(r.groups[i].count, want[i].count) << i;
  }

  auto bytes = encode_pprof(r);
  ASSERT_TRUE(bytes.ok());
  pprof::Profile p;
  ASSERT_TRUE(p.ParseFromString(*bytes));
  auto str = [&](int64_t i) { return p.string_table(static_cast<int>(i)); };
  EXPECT_EQ(str(0), "");
  ASSERT_EQ(p.sample_type_size(), 2);
  EXPECT_EQ(str(p.sample_type(0).type()) + "/" + str(p.sample_type(0).unit()), "samples/count");
  EXPECT_EQ(str(p.sample_type(1).type()) + "/" + str(p.sample_type(1).unit()), "cpu/nanoseconds");
  EXPECT_EQ(p.period(), 10000000);
  ASSERT_EQ(p.sample_size(), 3);
  EXPECT_EQ(p.sample(0).value(0), 3);
  EXPECT_EQ(p.sample(0).value(1), 30000000);
  EXPECT_EQ(p.sample(0).location_id(0), 1u) << "leaf first";
  EXPECT_EQ(str(p.sample(0).label(0).key()), "thread");
  EXPECT_EQ(str(p.sample(0).label(0).str()), "merge-thread-");
  EXPECT_EQ(p.mapping_size(), 1) << "only the test binary holds a location";
}

// Each step of the encoding names itself when it fails.
TEST(CpuReport, AReportWithoutFrequencyFailsToGenerate) {
  CpuReport r;
  r.frequency = 0;
  auto bytes = encode_pprof(r);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().to_string(), "generate pprof from report fail, err=the report has no sampling frequency");
}

}  // namespace
}  // namespace vorn::status_server::profile
