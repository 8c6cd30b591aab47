#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "common/server_util/initial_metric.h"
#include "vorn_system/metrics/allocator_metrics.h"

namespace vorn::common::server_util {
namespace {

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
  base::log::set_sink(nullptr);
  EXPECT_EQ(count_of(captured.str(), "failed to monitor allocator stats, err="), 1u) << captured.str();
  EXPECT_NE(captured.str().find("duplicate metrics collector registration attempted"), std::string::npos);
}

TEST(InitialMetric, RegistersInDefaultRegistry) {
  initial_metric();
  auto again = system::metrics::AllocStatsCollector::create("vorn");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(system::prometheus::default_registry().register_collector(*again).ok());
}

}  // namespace
}  // namespace vorn::common::server_util
