/*
 * Exercises the metric types, the registry and the text encoder together. The text tests create
 * collectors, update their cells, register them and compare the whole output of gather and
 * encode_text, so ordering, escaping and number format are all pinned byte by byte. The other
 * tests cover name ownership in the registry, refused input and ignored counter amounts. Each test
 * uses its own Registry, so names can't clash between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorn_system/prometheus/metric_vec.h"
#include "vorn_system/prometheus/registry.h"
#include "vorn_system/prometheus/text_encoder.h"

namespace vorn::system::prometheus {
namespace {

std::string gather_text(const Registry& r) {
  std::string out;
  auto families = r.gather();
  // A failed encode is reported without ending the test, so the caller still compares whatever
  // text was written.
  EXPECT_TRUE(encode_text(families, out).ok());
  return out;
}

TEST(PrometheusText, CounterAndGaugeWithEscapedLabelsAndHelp) {
  Registry r;
  auto c = IntCounterVec::create({"vorn", "test", "requests_total", "Requests \\ served\nso far"},
                                 {"path", "code"});
  ASSERT_TRUE(c.ok());
  (*c)->with_label_values({"/a\"b", "200"}).inc_by(3);
  (*c)->with_label_values({"line\nfeed\\", "500"}).inc();
  auto g = Single<IntGauge>::create({"", "", "queue_depth", "Depth"});
  ASSERT_TRUE(g.ok());
  (*g)->set(-7);
  // The counter is registered first, yet queue_depth leads the expected text because gather sorts
  // families by name. Within the counter family, "/a..." comes before "line..." by the value of
  // path.
  ASSERT_TRUE(r.register_collector(*c).ok());
  ASSERT_TRUE(r.register_collector(*g).ok());
  EXPECT_EQ(gather_text(r),
            "# HELP queue_depth Depth\n"
            "# TYPE queue_depth gauge\n"
            "queue_depth -7\n"
            "# HELP vorn_test_requests_total Requests \\\\ served\\nso far\n"
            "# TYPE vorn_test_requests_total counter\n"
            "vorn_test_requests_total{path=\"/a\\\"b\",code=\"200\"} 3\n"
            "vorn_test_requests_total{path=\"line\\nfeed\\\\\",code=\"500\"} 1\n");
}

TEST(PrometheusText, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry r;
  auto h = HistogramVec::create({"", "", "latency_seconds", "Latency"}, {"type"},
                                Histogram::Config{{0.1, 1, 2.5}});
  ASSERT_TRUE(h.ok());
  auto& cell = (*h)->with_label_values({"get"});
  // Bounds are inclusive, so 0.05 and 0.1 both fall under le="0.1". Then 0.7 falls under 1, 2.5
  // under 2.5, and 3.0 under +Inf alone. The running totals are therefore 2, 3, 4 and 5.
  for (double v : {0.05, 0.1, 0.7, 3.0, 2.5}) cell.observe(v);
  ASSERT_TRUE(r.register_collector(*h).ok());
  EXPECT_EQ(gather_text(r),
            "# HELP latency_seconds Latency\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{type=\"get\",le=\"0.1\"} 2\n"
            "latency_seconds_bucket{type=\"get\",le=\"1\"} 3\n"
            "latency_seconds_bucket{type=\"get\",le=\"2.5\"} 4\n"
            "latency_seconds_bucket{type=\"get\",le=\"+Inf\"} 5\n"
            "latency_seconds_sum{type=\"get\"} 6.35\n"
            "latency_seconds_count{type=\"get\"} 5\n");
}

// The shorter of plain and exponent notation is expected: 12345678 stays plain, while 1e21 would
// need 22 digits and so takes an exponent.
TEST(PrometheusText, SampleValues) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.005, "0.005"},
      {12345678, "12345678"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_sample_value(c.v), c.text) << c.v;
}

TEST(PrometheusRegistry, DuplicateRegistrationFailsAndAddsNothing) {
  Registry r;
  auto a = Single<IntGauge>::create({"", "", "same_name", "A"});
  // The types differ on purpose: registration compares names only, so a gauge of another value
  // type still clashes.
  auto b = Single<Gauge>::create({"", "", "same_name", "B"});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(r.register_collector(*a).ok());
  auto st = r.register_collector(*b);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("duplicate metrics collector registration attempted"),
            std::string::npos);
  EXPECT_FALSE(r.register_collector(*a).ok());  // the same collector twice
  // Removing a must free the name, or the registration of b that follows would fail as a
  // duplicate.
  EXPECT_TRUE(r.unregister(**a));
  EXPECT_TRUE(r.register_collector(*b).ok());
}

TEST(PrometheusRegistry, EmptyFamiliesAreLeftOut) {
  Registry r;
  auto v = IntGaugeVec::create({"", "", "unused", "Never set"}, {"x"});
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(r.register_collector(*v).ok());
  // No label values were ever requested, so the family has no metric. gather skips it, while the
  // encoder, handed such a family directly, reports an error.
  EXPECT_TRUE(r.gather().empty());
  std::string out;
  MetricFamily empty{"unused", "h", MetricType::kGauge, {}};
  EXPECT_FALSE(encode_text({&empty, 1}, out).ok());
}

TEST(PrometheusMetrics, RejectsBadNamesLabelsAndArity) {
  // The refused inputs are, in turn, a leading digit, an empty help, a "__" label, a repeated
  // label and bounds that are equal instead of ascending.
  EXPECT_FALSE(Single<IntGauge>::create({"", "", "9lives", "h"}).ok());
  EXPECT_FALSE(Single<IntGauge>::create({"", "", "ok_name", ""}).ok());
  EXPECT_FALSE(IntGaugeVec::create({"", "", "n", "h"}, {"__reserved"}).ok());
  EXPECT_FALSE(IntGaugeVec::create({"", "", "n", "h"}, {"a", "a"}).ok());
  EXPECT_FALSE(HistogramVec::create({"", "", "n", "h"}, {}, Histogram::Config{{1, 1}}).ok());
  auto v = IntGaugeVec::create({"", "", "n", "h"}, {"a", "b"});
  ASSERT_TRUE(v.ok());
  // One value for two labels must come back as an error.
  std::string_view one[] = {"x"};
  EXPECT_FALSE((*v)->get_metric_with_label_values(one).ok());
}

TEST(PrometheusMetrics, CounterIgnoresNegativeAndNaN) {
  Counter c;
  c.inc_by(2.5);
  c.inc_by(-1);
  c.inc_by(std::nan(""));
  // Exact comparison works because 2.5 has an exact binary form and neither later call may touch
  // the cell.
  EXPECT_EQ(c.get(), 2.5);
}

}  // namespace
}  // namespace vorn::system::prometheus
