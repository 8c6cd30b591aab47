// The reader's back-off on the real clock, once: three GetObject timeouts of
// a listed object wait 2 s and 4 s of real time between the attempts.
#include <chrono>

#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "testing/s3/fake_http_server.h"
#include "vorn_shard/cdc/cdc_log_reader.h"
#include "vorn_shard/utils/metrics/metrics.h"

namespace vorn::shard::cdc {
namespace {

namespace metrics = utils::metrics;
using namespace std::chrono_literals;

// The key comes from a listing, so its timeouts are retried but the third one ends the pass with
// an error instead of leading to a probe.
TEST(ReaderRealClock, ThreeTimeoutsWaitTwoAndFourSeconds) {
  const std::string key = "p/CDC00000000000000000001.json";
  testing::FakeHttpServer server([&](const testing::RecordedRequest& req) {
    testing::FakeReply r;
    // Only the listing carries this query parameter; any other request is taken as a GET of the
    // object and stalls.
    if (req.target.find("list-type=2") != std::string::npos) {
      r.body = std::make_shared<const std::string>(
          "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>" + key +
          "</Key><Size>1</Size></Contents></ListBucketResult>");
    } else {
      // No response head is sent, so an attempt ends only through the client's idle limit.
      r.mode = testing::FakeReply::Mode::kStallBeforeHead;
    }
    return r;
  });
  common::s3::S3ClientOptions o;
  o.endpoint = server.endpoint();
  o.region = "us-east-1";
  // Three timeouts of 100 ms add about 0.3 s, which keeps the pass far below the 60 s limit given
  // to the run.
  o.timeouts.idle = 100ms;
  auto client = std::make_shared<const common::s3::S3Client>(std::move(o));
  utils::ShardMeta meta;
  meta.start_key = "\x01";
  meta.end_key = "\x02";
  meta.cdc_s3_bucket = "bkt";
  meta.cdc_s3_prefix = "p/";
  auto [tx, rx] = system::async::channel<CDCLogEntry>(10);
  // No clock is passed, so the default steady clock makes the back-off sleeps real.
  auto reader = CDCLogReader::create(meta, client, std::move(tx), false);
  ASSERT_TRUE(reader.ok());

  auto& timeouts = metrics::cdc_operation_count(metrics::CdcOperation::kGetObjectTimeout);
  auto& other = metrics::cdc_operation_count(metrics::CdcOperation::kGetObjectOtherErr);
  // The counters may already hold counts from earlier work in the process, so only differences are
  // checked.
  const uint64_t timeouts_before = timeouts.get(), other_before = other.get();
  testing::TestRuntime rt;
  const auto start = std::chrono::steady_clock::now();
  auto end = rt.run(
      [](CDCLogReader& r) -> boost::asio::awaitable<std::optional<base::Error>> { co_return co_await r.read(); }(
          *reader),
      60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(end && *end);
  EXPECT_EQ((*end)->message(), "Failed to get object from bucket=bkt, key=" + key);
  // 2 s + 4 s is a lower bound; the idle timeouts come on top.
  EXPECT_GE(took, 6s);
  EXPECT_EQ(timeouts.get() - timeouts_before, 3u);
  // The last timeout is counted twice, as a timeout and as the failure it ends in: three attempts
  // give 3 and 1.
  EXPECT_EQ(other.get() - other_before, 1u);
  EXPECT_EQ(server.requests().size(), 4u);  // the listing and three attempts
}

}  // namespace
}  // namespace vorn::shard::cdc
