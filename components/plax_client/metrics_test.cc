// Its own binary: it needs a process in which no placement metric has been
// used yet.
#include "plax_client/metrics.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/etcd/child_process.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_system/prometheus/registry.h"
#include "vorn_system/prometheus/text_encoder.h"

namespace plax_client {
namespace {

// The default registry as Prometheus text, the same form that promtool reads below.
std::string metrics_text() {
  auto families = prom::default_registry().gather();
  std::string out;
  EXPECT_TRUE(prom::encode_text(families, out).ok());
  return out;
}

// Counts the places where the needle starts; the search moves on by one character, so overlapping
// matches count too.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(PlaxMetrics, RegisteredOnFirstUseWithEveryWrappedChild) {
  const char* names[] = {"quaro_plax_request_duration_seconds", "quaro_plax_reconnect_total",
                         "quaro_plax_heartbeat_message_total", "quaro_plax_buckets_message_total",
                         "quaro_plax_pending_heartbeat_total", "quaro_plax_pending_buckets_total",
                         "quaro_plax_request_forwarded", "quaro_plax_pending_tso_request_total"};
  // Must be taken before the first accessor call, because that call is what registers a metric.
  const std::string before = metrics_text();
  for (const char* n : names) EXPECT_EQ(before.find(n), std::string::npos) << n;

  // One use per metric is enough to register it. The families without fixed children need a label
  // value as well, or they would have no sample to show.
  PLAX_REQUEST_HISTOGRAM_VEC().get_members.observe(0.003);
  PLAX_RECONNECT_COUNTER_VEC().try_connect.inc();
  PLAX_HEARTBEAT_COUNTER_VEC().with_label_values({"send"}).inc();
  PLAX_BUCKETS_COUNTER_VEC().with_label_values({"send"}).inc();
  PLAX_PENDING_HEARTBEAT_GAUGE().set(2);
  PLAX_PENDING_BUCKETS_GAUGE().set(3);
  REQUEST_FORWARDED_GAUGE_VEC().with_label_values({"10.0.0.2:2379"}).set(1);
  PLAX_PENDING_TSO_REQUEST_GAUGE().set(4);
  // Two calls give the same object, so values gather in one place.
  EXPECT_EQ(&PLAX_PENDING_TSO_REQUEST_GAUGE(), &PLAX_PENDING_TSO_REQUEST_GAUGE());

  const std::string after = metrics_text();
  for (const char* n : names) EXPECT_NE(after.find(std::string("# TYPE ") + n), std::string::npos) << n;
  // 29 types, each with the eleven default bounds and +Inf, observed or not.
  EXPECT_EQ(count_of(after, "quaro_plax_request_duration_seconds_bucket{"), 29u * 12u);
  // The observed 0.003 is below the bound 0.005, so that cumulative bucket counts it.
  EXPECT_EQ(count_of(after, "quaro_plax_request_duration_seconds_bucket{type=\"get_members\",le=\"0.005\"} 1"), 1u)
      << after;
  // This type was not observed, yet its child is complete, since the wrapper resolves its children
  // on first use.
  EXPECT_EQ(count_of(after, "type=\"meta_storage_watch\""), 14u);  // 12 buckets, sum, count
  // All five outcomes show, though only try_connect was counted.
  EXPECT_EQ(count_of(after, "quaro_plax_reconnect_total{"), 5u);
  EXPECT_NE(after.find("quaro_plax_reconnect_total{type=\"try_connect\"} 1"), std::string::npos);
  EXPECT_NE(after.find("quaro_plax_pending_tso_request_total 4"), std::string::npos);
  EXPECT_NE(after.find("# HELP quaro_plax_request_forwarded The status to indicate if the request is forwarded"),
            std::string::npos);

  vorn::testing::TempDir dir("plax-metrics");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(dir.path() / "m.txt") << after;
  // Run through a shell because the input is redirected.
  auto checked = vorn::testing::run_command(
      {"sh", "-c", "promtool check metrics < " + (dir.path() / "m.txt").string()}, dir.path());
  ASSERT_TRUE(checked.ok());
  // Exit 3 is lint only. The three gauges' names end in "_total" on purpose
  // (they are fixed); any other remark fails.
  EXPECT_TRUE(checked->exit_code == 0 || checked->exit_code == 3) << checked->output;
  std::istringstream lines(checked->output);
  for (std::string line; std::getline(lines, line);) {
    // The space after each name makes the match cover the whole metric name, not just a prefix of
    // a longer one.
    const bool fixed_name = line.starts_with("quaro_plax_pending_heartbeat_total ") ||
                            line.starts_with("quaro_plax_pending_buckets_total ") ||
                            line.starts_with("quaro_plax_pending_tso_request_total ");
    // Both parts must hold: one of the three names, and this very remark. Another remark about the
    // same gauge fails too.
    EXPECT_TRUE(fixed_name && line.ends_with("non-counter metrics should not have \"_total\" suffix"))
        << line;
  }
}

}  // namespace
}  // namespace plax_client
