/*
 * Checks the pipeline metrics mainly through the text a Prometheus scrape would return. The
 * fixture cases update a `PipelineMetrics` over a private registry, then compare the encoded text
 * or the gathered points, so their counts start from zero. The global case works on the
 * process-wide registry, whose contents outlive a single test, and therefore asserts presence and
 * identity instead of totals. The last case checks the duration conversions and needs no registry.
 */
#include "vorn_shard/utils/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/log_capture/log_capture.h"
#include "vorn_system/prometheus/text_encoder.h"

namespace vorn::shard::utils::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PipelineMetricsTest : public ::testing::Test {
 protected:
  std::string text() const {
    std::string out;
    auto families = registry_.gather();
    EXPECT_TRUE(prom::encode_text(families, out).ok());
    return out;
  }

  // Must be declared before `metrics_`, which keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  prom::Registry registry_;
  PipelineMetrics metrics_{registry_};
};

TEST_F(PipelineMetricsTest, FamiliesAndLabelsShowOnlyOnceUsed) {
  // Constructing the metrics registers nothing, so the encoded text is still empty.
  EXPECT_EQ(text(), "");
  metrics_.cdc_event_count("INSERT").inc();
  EXPECT_EQ(text(),
            "# HELP vorn_writer_cdc_event_count Number of cdc events\n"
            "# TYPE vorn_writer_cdc_event_count counter\n"
            "vorn_writer_cdc_event_count{type=\"INSERT\"} 1\n");

  metrics_.frag_operation_count(FragOperation::kFlushSuccess).inc();
  metrics_.cdc_operation_count(CdcOperation::kGetObjectNoSuchKey).inc();
  metrics_.cdc_operation_latency(CdcLatency::kReadObjectDelay).observe(0.2);
  std::string out = text();
  EXPECT_THAT(out, HasSubstr("# HELP vorn_writer_frag_operation_count Number of fragment operations\n"
                             "# TYPE vorn_writer_frag_operation_count counter\n"
                             "vorn_writer_frag_operation_count{type=\"flush_success\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("vorn_writer_cdc_operation_count{type=\"get_object_nosuchkey\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("# HELP vorn_writer_cdc_operation_latency Latency of cdc operations (s)\n"));
  // Buckets are cumulative: 0.2 lies above 0.1 and below 0.25, so the first of these stays at 0
  // and the second counts 1.
  EXPECT_THAT(out, HasSubstr("vorn_writer_cdc_operation_latency_bucket{type=\"read_object_delay\",le=\"0.1\"} 0\n"
                             "vorn_writer_cdc_operation_latency_bucket{type=\"read_object_delay\",le=\"0.25\"} 1\n"));
  // `flush_fail` belongs to a family already in use, so its absence shows that series appear one
  // by one. The next line checks a family that was not touched at all.
  EXPECT_THAT(out, Not(HasSubstr("flush_fail")));
  EXPECT_THAT(out, Not(HasSubstr("vorn_writer_frag_operation_latency")));
}

TEST_F(PipelineMetricsTest, MillisecondHistogramCountsAFragmentAgeOnlyInInf) {
  // 3000 ms is observed as 3000.0, far above the highest bound of 10, so the eleven finite buckets
  // stay at 0.
  metrics_.frag_operation_latency(FragLatency::kWriteTimeout).observe(whole_millis(std::chrono::milliseconds(3000)));
  std::string want =
      "# HELP vorn_writer_frag_operation_latency Latency of fragment operations (ms)\n"
      "# TYPE vorn_writer_frag_operation_latency histogram\n";
  // Must list the same bounds as `kLatencyBounds`, written the way the encoder prints them ("1",
  // not "1.0").
  for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"}) {
    want += fmt::format("vorn_writer_frag_operation_latency_bucket{{type=\"write_timeout\",le=\"{}\"}} 0\n", le);
  }
  want +=
      "vorn_writer_frag_operation_latency_bucket{type=\"write_timeout\",le=\"+Inf\"} 1\n"
      "vorn_writer_frag_operation_latency_sum{type=\"write_timeout\"} 3000\n"
      "vorn_writer_frag_operation_latency_count{type=\"write_timeout\"} 1\n";
  // Comparing the whole text also proves that no other family or label appeared.
  EXPECT_EQ(text(), want);
}

// Covers the labels the two tests above leave out, so together the three reach all 16 enum values.
TEST_F(PipelineMetricsTest, EveryConstantLabelHasItsText) {
  metrics_.cdc_operation_count(CdcOperation::kGetObjectSucc).inc();
  // A different amount from its neighbours, so a timeout label swapped with another would show up
  // in the counts.
  metrics_.cdc_operation_count(CdcOperation::kGetObjectTimeout).inc_by(2);
  metrics_.cdc_operation_count(CdcOperation::kGetObjectOtherErr).inc();
  metrics_.cdc_operation_latency(CdcLatency::kGetObjectSucc).observe(1);
  metrics_.cdc_operation_latency(CdcLatency::kHandleLogContent).observe(1);
  for (auto op : {FragOperation::kFlushFail, FragOperation::kUploadFail, FragOperation::kSubmitFail}) {
    metrics_.frag_operation_count(op).inc();
  }
  for (auto op : {FragLatency::kWriteSizeLimit, FragLatency::kFlush, FragLatency::kUpload, FragLatency::kSubmit}) {
    metrics_.frag_operation_latency(op).observe(20);
  }
  std::string out = text();
  // The lines carry the family name because "get_object_succ" is a label of both the CDC counter
  // and the CDC histogram.
  for (const char* line : {
           "vorn_writer_cdc_operation_count{type=\"get_object_succ\"} 1\n",
           "vorn_writer_cdc_operation_count{type=\"get_object_timeout\"} 2\n",
           "vorn_writer_cdc_operation_count{type=\"get_object_other_err\"} 1\n",
           "vorn_writer_cdc_operation_latency_count{type=\"get_object_succ\"} 1\n",
           "vorn_writer_cdc_operation_latency_count{type=\"handle_log_content\"} 1\n",
           "vorn_writer_frag_operation_count{type=\"flush_fail\"} 1\n",
           "vorn_writer_frag_operation_count{type=\"upload_fail\"} 1\n",
           "vorn_writer_frag_operation_count{type=\"submit_fail\"} 1\n",
           "vorn_writer_frag_operation_latency_count{type=\"write_size_limit\"} 1\n",
           "vorn_writer_frag_operation_latency_count{type=\"flush\"} 1\n",
           "vorn_writer_frag_operation_latency_count{type=\"upload\"} 1\n",
           "vorn_writer_frag_operation_latency_count{type=\"submit\"} 1\n",
       }) {
    EXPECT_THAT(out, HasSubstr(line));
  }
}

TEST_F(PipelineMetricsTest, EventLabelsAreCappedWithOneWarning) {
  testing::LogCapture logs;
  for (const char* known : {"INSERT", "UPDATE", "DELETE"}) metrics_.cdc_event_count(known).inc();
  // Fills the set exactly: t0 to t31 take all 32 places, so the next new text is the first to
  // overflow.
  for (size_t i = 0; i < kMaxOtherEventTypes; ++i) metrics_.cdc_event_count(fmt::format("t{}", i)).inc();
  // Past the cap: new texts fold into one series, kept texts and the known
  // types still count under themselves.
  metrics_.cdc_event_count("late_a").inc();
  metrics_.cdc_event_count("late_b").inc();
  metrics_.cdc_event_count("late_a").inc();
  metrics_.cdc_event_count(kEventTypeOverflow).inc();
  metrics_.cdc_event_count("t0").inc();
  // Matching is by exact bytes, so lower-case "insert" is not the known type and, with the set
  // full, counts as overflow.
  metrics_.cdc_event_count("insert").inc();
  metrics_.cdc_event_count("DELETE").inc();

  std::string out = text();
  // Five updates land here: late_a twice, late_b, the overflow label itself and "insert".
  EXPECT_THAT(out, HasSubstr("{type=\"__overflow__\"} 5\n"));
  EXPECT_THAT(out, HasSubstr("{type=\"t0\"} 2\n"));
  EXPECT_THAT(out, HasSubstr("{type=\"t31\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("{type=\"DELETE\"} 2\n"));
  EXPECT_THAT(out, Not(HasSubstr("late_")));
  EXPECT_THAT(out, Not(HasSubstr("\"insert\"")));
  // 3 known types, 32 kept texts and the overflow series make 36. Index 0 is the event family, as
  // it is the only one used.
  EXPECT_EQ(registry_.gather().at(0).metrics.size(), 3 + kMaxOtherEventTypes + 1);
  int warnings = 0;
  for (const auto& line : logs.lines()) warnings += line.find("distinct cdc event types") != std::string::npos;
  // Four calls with new texts were turned away, yet only the first of them logs.
  EXPECT_EQ(warnings, 1);
}

TEST_F(PipelineMetricsTest, ConcurrentFirstUseRegistersOnceAndCountsEveryUpdate) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        metrics_.frag_operation_count(FragOperation::kFlushSuccess).inc();
        metrics_.frag_operation_latency(FragLatency::kFlush).observe(1);
        metrics_.cdc_event_count("UPDATE").inc();
        // 1000 is a multiple of 40, so each thread walks x0 to x39 in the same order, 25 times
        // over. The threads thus compete for the same new texts, and 40 texts exceed the 32
        // places.
        metrics_.cdc_event_count(fmt::format("x{}", (t * kPerThread + i) % 40)).inc();
      }
    });
  }
  // Totals are exact only after all threads have ended.
  for (auto& th : threads) th.join();
  auto families = registry_.gather();
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(families.size(), 3u);
  // Each thread touches both fragment families before this one, so finding it first shows that
  // `gather` does not list families in order of registration.
  EXPECT_EQ(families[0].name, kCdcEventCountName);
  uint64_t events = 0;
  for (const auto& point : families[0].metrics) events += static_cast<uint64_t>(point.value);
  // Two event updates per round: 2 * 8 * 1000 = 16000. Overflow moves a count to another series
  // but loses none.
  EXPECT_EQ(events, 2u * kThreads * kPerThread);
  // UPDATE, the 32 kept texts and the overflow series: 34 in all.
  EXPECT_EQ(families[0].metrics.size(), 1 + kMaxOtherEventTypes + 1);
  EXPECT_EQ(metrics_.frag_operation_count(FragOperation::kFlushSuccess).get(), uint64_t{kThreads * kPerThread});
  EXPECT_EQ(metrics_.frag_operation_latency(FragLatency::kFlush).sample_count(), uint64_t{kThreads * kPerThread});
}

TEST(PipelineMetricsGlobal, LivesInTheDefaultRegistry) {
  cdc_event_count("UPDATE").inc();
  bool found = false;
  for (const auto& family : prom::default_registry().gather()) found |= family.name == kCdcEventCountName;
  EXPECT_TRUE(found);
  // Equal addresses show that the shorthand and the object reach one and the same series.
  EXPECT_EQ(&cdc_event_count("UPDATE"), &pipeline_metrics().cdc_event_count("UPDATE"));
}

TEST(PipelineMetricsDurations, MillisTruncateAndSecondsKeepFractions) {
  using std::chrono::nanoseconds;
  // Truncated, not rounded: 1.999999 ms gives 1, not 2.
  EXPECT_EQ(whole_millis(nanoseconds(1'999'999)), 1.0);
  EXPECT_EQ(whole_millis(nanoseconds(3'000'000'000)), 3000.0);
  EXPECT_EQ(whole_millis(nanoseconds(999'999)), 0.0);
  EXPECT_DOUBLE_EQ(fractional_seconds(nanoseconds(1'500'000'000)), 1.5);
  EXPECT_DOUBLE_EQ(fractional_seconds(nanoseconds(2'000)), 2e-6);
}

}  // namespace
}  // namespace vorn::shard::utils::metrics
