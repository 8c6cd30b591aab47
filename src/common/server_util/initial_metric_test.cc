/*
 * Checks start-up registration and the engine gauge. The registration tests use a second attempt
 * as their probe: a registry that already holds the collector refuses it. One works on a local
 * registry with captured log output, the other on the process-wide default registry.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "common/server_util/engine_memory_collector.h"
#include "common/server_util/initial_metric.h"
#include "fulmex/common/populating_allocator.h"
#include "vorn_system/metrics/allocator_metrics.h"

namespace vorn::common::server_util {
namespace {

// Resumes one character past each hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(InitialMetric, SecondCallLogsOnceAndKeepsOneCollector) {
  std::ostringstream captured;
  base::log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  system::prometheus::Registry registry;
  initial_metric_in(registry);
  EXPECT_EQ(captured.str(), "");
  initial_metric_in(registry);
  // The sink writes into the local stream, so it is detached before that stream goes out of scope.
  base::log::set_sink(nullptr);
  // The needle belongs to the allocator's message alone, so a line about the engine's mappings
  // does not add to the count.
  EXPECT_EQ(count_of(captured.str(), "failed to monitor allocator stats, err="), 1u) << captured.str();
  EXPECT_NE(captured.str().find("duplicate metrics collector registration attempted"), std::string::npos);
}

TEST(InitialMetric, RegistersInDefaultRegistry) {
  initial_metric();
  auto again = system::metrics::AllocStatsCollector::create("vorn");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(system::prometheus::default_registry().register_collector(*again).ok());
}

// The gauge follows the engine's own mappings, which the allocator's
// figures leave out: up by a buffer's pages when it is mapped, down again
// when it goes.
TEST(EngineMemoryCollector, FollowsTheEngineMappings) {
  auto collector = EngineMemoryCollector::create("vorn");
  ASSERT_TRUE(collector.ok());
  auto value = [&] {
    auto families = (*collector)->collect();
    EXPECT_EQ(families.size(), 1u);
    EXPECT_EQ(families.at(0).name, "vorn_engine_mapped_bytes");
    return families.at(0).metrics.at(0).value;
  };
  // A baseline, because the process may already hold engine mappings; only differences are
  // checked.
  const double before = value();
  constexpr size_t kLen = (size_t{4} << 20) + 100;  // whole 4 KiB pages are counted
  void* p = fulmex::common::map_huge_aligned(kLen);
  ASSERT_NE(p, nullptr);
  // 4 MiB plus 100 bytes takes 1024 full pages and one partial page, which counts as a whole 4096.
  EXPECT_EQ(value() - before, static_cast<double>((size_t{4} << 20) + 4096));
  fulmex::common::unmap_aligned(p, kLen);
  EXPECT_EQ(value(), before);
}

}  // namespace
}  // namespace vorn::common::server_util
