// The three stream operations against the fake service: what goes on each
// stream, the pending gauges, killed streams and refreshed ones.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "dwirl/future/block_on.h"
#include "plax_client/metrics.h"
#include "plax_client/streams.h"
#include "testing/fake_plax/fake_plax.h"
// After the fake.
#include "plax_client/test_client.h"
#include "plax_client/test_util.h"
#include "testing/runtime/eventually.h"
#include "plax_proto/grpc/body_codec.h"

namespace plax_client {
namespace {

namespace df = dwirl::future;
using namespace std::chrono_literals;
using vorn::testing::eventually;
using vorn::testing::kAcquireTokenBucketsPath;
using vorn::testing::kRegionHeartbeatPath;
using vorn::testing::kReportBucketsPath;

uint64_t wall_secs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

template <typename M>
std::vector<M> decoded(const vorn::testing::FakePlax& fake, std::string_view path) {
  std::vector<M> out;
  for (const auto& m : fake.stream_messages(path)) out.push_back(plax_proto::grpc::decode_body<M>(m.bytes).value());
  return out;
}

class PlaxStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    auto both = testing::start_client();
    fake_ = std::move(both.fake);
    client_ = std::move(both.client);
    ASSERT_NE(client_, nullptr);
  }
  PlaxResult<void> heartbeat(uint64_t term) {
    RegionHeartbeatStats stats;
    stats.interval_start_secs = 77;
    stats.written_bytes = 6;
    stats.cpu_usage = 17;
    metapb::Region region;
    region.set_id(term);
    return df::block_on(client_->region_heartbeat(term, region, {}, stats, std::nullopt));
  }
  std::unique_ptr<vorn::testing::FakePlax> fake_;
  std::unique_ptr<RpcClient> client_;
};

TEST_F(PlaxStreams, HeartbeatsGoOutInOrderOnOneStreamAndTheGaugeEmpties) {
  testing::CaptureScope logs;
  auto& sent_counter = PLAX_HEARTBEAT_COUNTER_VEC().with_label_values({"send"});
  const uint64_t sent_before = sent_counter.get();
  const uint64_t wall_before = wall_secs();
  for (uint64_t term = 1; term <= 3; ++term) ASSERT_TRUE(heartbeat(term).ok());
  EXPECT_EQ(sent_counter.get(), sent_before + 3);
  EXPECT_EQ(logs.capture->count("heartbeat sender is refreshed"), 1u);
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->stream_messages(kRegionHeartbeatPath).size() == 3; }));
  auto got = decoded<plaxpb::RegionHeartbeatRequest>(*fake_, kRegionHeartbeatPath);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].term(), i + 1);
    EXPECT_EQ(got[i].region().id(), i + 1);
    EXPECT_EQ(got[i].header().cluster_id(), 7u);
    EXPECT_EQ(got[i].interval().start_secs(), 77u);
    EXPECT_GE(got[i].interval().end_secs(), wall_before);
    EXPECT_LE(got[i].interval().end_secs(), wall_secs());
    EXPECT_EQ(got[i].written_bytes(), 6u);
    EXPECT_EQ(got[i].cpu_usage(), 17u);
    EXPECT_FALSE(got[i].has_replication_status());
  }
  const auto streams = fake_->stream_messages(kRegionHeartbeatPath);
  EXPECT_EQ(streams.front().stream, streams.back().stream);
  EXPECT_TRUE(eventually([] { return PLAX_PENDING_HEARTBEAT_GAUGE().get() == 0; }));
}

TEST(PendingGauge, AQueuedBurstOf30IsReportedAt29_18_7And0) {
  util::PendingGaugeRule rule;
  std::vector<int64_t> set;
  std::vector<uint64_t> at;
  for (uint64_t last = 30; last >= 1; --last) {
    if (auto v = rule.take(last)) {
      set.push_back(*v);
      at.push_back(last);
    }
  }
  EXPECT_EQ(set, (std::vector<int64_t>{29, 18, 7, 0}));
  EXPECT_EQ(at, (std::vector<uint64_t>{30, 19, 8, 1}));

  util::PendingGaugeRule single;
  EXPECT_EQ(single.take(1), 0);
  // A backlog that grows again moves the mark with it, without a gauge set.
  util::PendingGaugeRule growing;
  EXPECT_EQ(growing.take(5), 4);
  EXPECT_EQ(growing.take(9), std::nullopt);
  EXPECT_EQ(growing.take(8), std::nullopt);
}

TEST_F(PlaxStreams, BucketReportsCarryTheLayoutAndThePeriodInMilliseconds) {
  testing::CaptureScope logs;
  auto layout = std::make_shared<BucketMeta>();
  layout->region_id = 11;
  layout->version = 3;
  layout->keys = {"a", "m", "z"};
  layout->region_counters.set_membership_counter(4);
  RegionBucketStats stats{layout, {}};
  stats.stats.add_read_bytes(9);
  ASSERT_TRUE(df::block_on(client_->report_region_buckets(stats, Duration{1, 500'000'000})).ok());
  ASSERT_TRUE(df::block_on(client_->report_region_buckets(stats, Duration{0, 999'999})).ok());
  EXPECT_EQ(logs.capture->count("region buckets sender is refreshed"), 1u);
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->stream_messages(kReportBucketsPath).size() == 2; }));
  auto got = decoded<plaxpb::ReportBucketsRequest>(*fake_, kReportBucketsPath);
  EXPECT_EQ(got[0].header().cluster_id(), 7u);
  EXPECT_EQ(got[0].region_counters().membership_counter(), 4u);
  EXPECT_EQ(got[0].buckets().region_id(), 11u);
  EXPECT_EQ(got[0].buckets().version(), 3u);
  ASSERT_EQ(got[0].buckets().keys_size(), 3);
  EXPECT_EQ(got[0].buckets().keys(1), "m");
  EXPECT_EQ(got[0].buckets().stats().read_bytes(0), 9u);
  EXPECT_EQ(got[0].buckets().period_ms(), 1500u);
  EXPECT_EQ(got[1].buckets().period_ms(), 0u);
  EXPECT_TRUE(eventually([] { return PLAX_PENDING_BUCKETS_GAUGE().get() == 0; }));
  // No layout: an empty one is reported.
  ASSERT_TRUE(df::block_on(client_->report_region_buckets({nullptr, {}}, {})).ok());
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->stream_messages(kReportBucketsPath).size() == 3; }));
  EXPECT_EQ(decoded<plaxpb::ReportBucketsRequest>(*fake_, kReportBucketsPath)[2].buckets().keys_size(), 0);
}

TEST_F(PlaxStreams, ResourceUnitMetricsGoOutAsTheCallerEncodedThem) {
  resource_manager::TokenBucketsRequest req;
  req.set_target_request_period_ms(250);
  req.set_client_unique_id(42);
  req.add_requests();
  ASSERT_TRUE(df::block_on(client_->report_ru_metrics(req)).ok());
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->stream_messages(kAcquireTokenBucketsPath).size() == 1; }));
  EXPECT_EQ(fake_->stream_messages(kAcquireTokenBucketsPath)[0].bytes, plax_proto::grpc::encode_body(req).value());
}

TEST_F(PlaxStreams, AKilledStreamFailsItsSenderUntilARefreshMakesANewOne) {
  testing::CaptureScope logs;
  const vorn::grpc::GrpcStatus killed{vorn::grpc::GrpcCode::kUnavailable, "killed", {}};
  // The service sees a stream only some time after the client opened it.
  for (auto path : {kRegionHeartbeatPath, kAcquireTokenBucketsPath}) {
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->streams_open(path) == 1; })) << path;
  }
  ASSERT_EQ(fake_->kill_streams(kRegionHeartbeatPath, killed), 1u);
  ASSERT_EQ(fake_->kill_streams(kAcquireTokenBucketsPath, killed), 1u);

  // Queued before the broken call is noticed: told success, then lost. A
  // write may still be taken before the client has seen the end, so queue
  // until the sending task has failed. A send is refused only once that task
  // is gone, and it logs its failure before it goes.
  const auto queue_until_failed = [&](const std::function<PlaxResult<void>()>& send, const std::string& failure) {
    return eventually([&] {
      if (logs.capture->count(failure) > 0) return true;
      const bool sent = send().ok();
      EXPECT_TRUE(sent || logs.capture->count(failure) > 0) << "refused before the stream's failure: " << failure;
      return eventually([&] { return logs.capture->count(failure) > 0; }, 200ms);
    });
  };
  ASSERT_TRUE(queue_until_failed([&] { return heartbeat(1); }, "failed to send heartbeat")) << logs.capture->dump();
  ASSERT_TRUE(queue_until_failed([&] { return df::block_on(client_->report_ru_metrics({})); },
                                 "failed to report_ru_metrics buckets"))
      << logs.capture->dump();
  EXPECT_EQ(logs.capture->count("failed to send heartbeat"), 1u);
  EXPECT_EQ(logs.capture->count("failed to report_ru_metrics buckets"), 1u);
  const auto failed = logs.capture->with_message("failed to send heartbeat")[0];
  EXPECT_EQ(testing::field(failed, "err_code"), "Mox:Plax:Grpc");

  // One attempt: the dead queue is the answer (once the failed task, which
  // logged before it ended, has let its queue go).
  std::optional<PlaxResult<void>> ru;
  ASSERT_TRUE(eventually([&] {
    ru.emplace(df::block_on(client_->report_ru_metrics({})));
    return !ru->ok();
  }));
  ASSERT_TRUE(ru->error().is<Error::StreamDisconnect>());
  EXPECT_EQ(ru->error().source(), "send failed because receiver is gone");

  // Ten attempts: three fail, the forced reconnection refreshes the streams,
  // the next one makes a new queue.
  const uint64_t opened = fake_->streams_opened(kRegionHeartbeatPath);
  ASSERT_TRUE(heartbeat(2).ok()) << logs.capture->dump();
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->streams_opened(kRegionHeartbeatPath) > opened; }));
  EXPECT_GE(logs.capture->count("heartbeat sender and receiver are stale, refreshing ..."), 1u);
  EXPECT_EQ(logs.capture->count("heartbeat sender is refreshed"), 2u);
  ASSERT_TRUE(fake_->wait_until([&] {
    auto got = decoded<plaxpb::RegionHeartbeatRequest>(*fake_, kRegionHeartbeatPath);
    return !got.empty() && got.back().term() == 2;
  }));
  // The refresh revived the token stream too.
  EXPECT_TRUE(df::block_on(client_->report_ru_metrics({})).ok());
}

TEST_F(PlaxStreams, ARefreshEndsTheOldSendingTasksWithTheirRecords) {
  testing::CaptureScope logs;
  ASSERT_TRUE(heartbeat(1).ok());
  auto layout = std::make_shared<BucketMeta>();
  ASSERT_TRUE(df::block_on(client_->report_region_buckets({layout, {}}, {})).ok());
  ASSERT_TRUE(df::block_on(client_->report_ru_metrics({})).ok());
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->stream_messages(kRegionHeartbeatPath).size() == 1; }));
  // A reconnection right after the last one is refused; the window is 10 ms.
  ASSERT_TRUE(eventually([&] { return df::block_on(client_->shared_client()->reconnect(true)).ok(); }));
  for (const char* line : {"cancel region heartbeat sender", "cancel region buckets sender",
                           "cancel report_ru_metrics sender", "report_ru_metrics stream exited"}) {
    EXPECT_TRUE(eventually([&] { return logs.capture->count(line) == 1; })) << line << "\n" << logs.capture->dump();
  }
  EXPECT_TRUE(eventually(
      [&] { return logs.capture->dump().find("region buckets stream exited: ") != std::string::npos; }));
  ASSERT_TRUE(heartbeat(2).ok());
  EXPECT_EQ(logs.capture->count("heartbeat sender is refreshed"), 2u);
  // The client's records tell whether the new stream's sender failed.
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->stream_messages(kRegionHeartbeatPath).size() == 2; }))
      << logs.capture->dump();
  const auto messages = fake_->stream_messages(kRegionHeartbeatPath);
  EXPECT_NE(messages[0].stream, messages[1].stream);
}

// Records from the client's start on, the monitor thread's first ones too.
class PlaxStreamsLogged : public PlaxStreams {
 protected:
  testing::CaptureScope logs;
};

// The reconnection drops the old Tso stream with the old connection. The
// stream watcher must take that for what it is: a second reconnection would
// tear down the streams the first one opened, and a heartbeat queued on them
// in between would be lost.
TEST_F(PlaxStreamsLogged, AReconnectionIsNotRepeatedByTheTsoWatcherAndTheNextHeartbeatArrives) {
  ASSERT_TRUE(heartbeat(1).ok());
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->stream_messages(kRegionHeartbeatPath).size() == 1; }));
  const uint64_t opened = fake_->streams_opened(kRegionHeartbeatPath);
  // The watcher runs on the monitor thread; it must hold the first oracle.
  ASSERT_TRUE(eventually([&] { return logs.capture->count("watching the TSO stream") == 1; }));
  ASSERT_TRUE(eventually([&] { return df::block_on(client_->shared_client()->reconnect(true)).ok(); }));
  ASSERT_TRUE(heartbeat(2).ok());
  constexpr const char* kReplaced = "TSO stream was replaced by a reconnection";
  constexpr const char* kClosed = "TSO stream is closed, reconnect to PLAX";
  ASSERT_TRUE(eventually([&] { return logs.capture->count(kReplaced) + logs.capture->count(kClosed) > 0; }))
      << logs.capture->dump();
  EXPECT_EQ(logs.capture->count(kClosed), 0u) << logs.capture->dump();
  EXPECT_EQ(logs.capture->count(kReplaced), 1u);
  EXPECT_EQ(logs.capture->count("trying to update PLAX client done"), 1u);
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->stream_messages(kRegionHeartbeatPath).size() == 2; }))
      << logs.capture->dump();
  EXPECT_EQ(fake_->streams_opened(kRegionHeartbeatPath), opened + 1);
  const auto messages = fake_->stream_messages(kRegionHeartbeatPath);
  EXPECT_NE(messages[0].stream, messages[1].stream);
}

}  // namespace
}  // namespace plax_client
