// The unary operations of the placement client against the fake service on
// loopback: the bytes each request puts on the wire, what each takes out of
// its answer, header errors and silent services per retry shape, and the
// duration observations per label.
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "dwirl/future/block_on.h"
#include "testing/fake_plax/fake_plax.h"
// After the fake.
#include "plax_client/test_client.h"
#include "plax_client/test_util.h"
#include "plax_proto/grpc/body_codec.h"
#include "plax_proto/grpc/methods.h"
#include "testing/runtime/test_runtime.h"

namespace plax_client {
namespace {

namespace df = dwirl::future;
namespace paths = plaxpb_grpc;
using testing::observations;
using testing::requests_on;
using vorn::testing::FakeAnswer;
using vorn::testing::plax_answer;

// A region with nothing but its id. For ids below 128 it encodes as two bytes, 08 and the id,
// which is what the hex strings below count on.
metapb::Region region_with_id(uint64_t id) {
  metapb::Region r;
  r.set_id(id);
  return r;
}

// A header for cluster 7 with an error in it. An empty message suits the kinds that do not use
// one.
plaxpb::ResponseHeader header_error(plaxpb::ErrorType type, const std::string& message = "") {
  plaxpb::ResponseHeader h;
  h.set_cluster_id(7);
  h.mutable_error()->set_type(type);
  h.mutable_error()->set_message(message);
  return h;
}

// The call itself succeeds and the error sits in the response header, so the client finds it only
// by checking the header. That separates these cases from failed gRPC calls.
template <typename Resp>
FakeAnswer answer_with_header(const plaxpb::ResponseHeader& h) {
  Resp resp;
  *resp.mutable_header() = h;
  return plax_answer(resp);
}

// Gives each test its own fake service and a client connected to it, so call counts start afresh
// for every test.
class PlaxOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto both = testing::start_client();
    fake_ = std::move(both.fake);
    client_ = std::move(both.client);
    // A fatal failure here keeps the test body from running with a null client.
    ASSERT_NE(client_, nullptr);
  }
  // Declared before the client, so it is destroyed after it: the client never outlives the service
  // it talks to.
  std::unique_ptr<vorn::testing::FakePlax> fake_;
  std::unique_ptr<RpcClient> client_;
};

// Header 0a 02 08 07 (cluster 7 alone), then each member's fields in number
// order; unset fields never appear.
TEST_F(PlaxOps, EveryRequestCarriesTheClusterHeaderAndItsFieldsOnly) {
  // A tag byte is the field number times eight plus the wire type. So 0a is field 1 with a length,
  // 10 is field 2 as a number, 12 is field 2 with a length, and 18 is field 3 as a number.
  const std::string h = "0a020807";
  plaxpb::AllocIdResponse id;
  id.set_id(5);
  // The fake's plain answer would not do here: an id of 0 counts as an error, and the operation
  // has to succeed.
  fake_->set_default_answer(paths::kAllocIdPath, plax_answer(id));
  plaxpb::GetRegionResponse with_region;
  *with_region.mutable_region() = region_with_id(2);
  // Looking up a region by key fails when the answer holds no region, so one is provided.
  fake_->set_default_answer(paths::kGetRegionPath, plax_answer(with_region));

  struct Case {
    std::string_view path;
    std::function<bool()> run;  // true when the operation succeeded
    std::string want;
  };
  auto ok = [](const auto& r) { return r.ok(); };
  // Calls go through the constant interface type, which shows that these operations need neither a
  // mutable client nor the concrete class.
  const PlaxClient& c = *client_;
  metapb::Store store;
  store.set_id(1);
  metapb::Peer leader;
  leader.set_id(5);
  // The expected strings join the header and the fields. For 200 in the last row the number takes
  // two bytes: the low seven bits, 72, with the continuation bit give c8, and the remaining 1
  // gives 01. Giving a leader to scatter_region adds one field; leaving it out adds nothing.
  const std::vector<Case> cases = {
      {paths::kIsBootstrappedPath, [&] { return ok(c.is_cluster_bootstrapped()); }, h},
      {paths::kAllocIdPath, [&] { return ok(c.alloc_id()); }, h},
      {paths::kIsSnapshotRecoveringPath, [&] { return ok(c.is_recovering_marked()); }, h},
      {paths::kBootstrapPath, [&] { return ok(c.bootstrap_cluster(store, region_with_id(2))); },
       h + "12020801" + "1a020802"},
      {paths::kPutStorePath, [&] { return ok(c.put_store(store)); }, h + "12020801"},
      {paths::kGetStorePath, [&] { return ok(c.get_store(9)); }, h + "1009"},
      {paths::kGetAllStoresPath, [&] { return ok(c.get_all_stores(false)); }, h},
      {paths::kGetAllStoresPath, [&] { return ok(c.get_all_stores(true)); }, h + "1001"},
      {paths::kGetClusterConfigPath, [&] { return ok(c.get_cluster_config()); }, h},
      {paths::kScatterRegionPath, [&] { return ok(c.scatter_region({region_with_id(4), std::nullopt})); },
       h + "1004" + "1a020804"},
      {paths::kScatterRegionPath, [&] { return ok(c.scatter_region({region_with_id(4), leader})); },
       h + "1004" + "1a020804" + "22020805"},
      {paths::kGetOperatorPath, [&] { return ok(c.get_operator(6)); }, h + "1006"},
      {paths::kScanRegionsPath, [&] { return ok(c.scan_regions("a", "z", 5)); }, h + "120161" + "1805" + "22017a"},
      {paths::kGetRegionPath, [&] { return ok(df::block_on(c.get_region_async("k"))); }, h + "12016b"},
      {paths::kGetRegionByIdPath, [&] { return ok(df::block_on(c.get_region_by_id(8))); }, h + "1008"},
      {paths::kGetStorePath, [&] { return ok(df::block_on(c.get_store_async(9))); }, h + "1009"},
      {paths::kAskSplitPath, [&] { return ok(df::block_on(c.ask_split(region_with_id(2)))); }, h + "12020802"},
      // 2^32 + 1 splits: only the low 32 bits go out.
      {paths::kAskBatchSplitPath,
       [&] { return ok(df::block_on(c.ask_batch_split(region_with_id(2), 4'294'967'297ull))); },
       h + "12020802" + "1801"},
      {paths::kReportBatchSplitPath,
       [&] { return ok(df::block_on(c.report_batch_split({region_with_id(1), region_with_id(2)}))); },
       h + "12020801" + "12020802"},
      {paths::kGetGcSafePointPath, [&] { return ok(df::block_on(c.get_gc_safe_point())); }, h},
      {paths::kUpdateServiceGcSafePointPath,
       [&] { return ok(df::block_on(c.update_service_safe_point("gc", 100, Duration{60, 0}))); },
       h + "12026763" + "183c" + "2064"},
      {paths::kReportMinResolvedTsPath, [&] { return ok(df::block_on(c.report_min_resolved_ts(3, 200))); },
       h + "1003" + "18c801"},
  };
  for (const auto& k : cases) {
    // Some paths occur in several rows, so the count is taken before each run.
    const size_t before = requests_on(*fake_, k.path).size();
    EXPECT_TRUE(k.run()) << k.path;
    auto sent = requests_on(*fake_, k.path);
    // Exactly one request per operation; a silent retry would make it two.
    ASSERT_EQ(sent.size(), before + 1) << k.path;
    // The newest request on the path is the one this row has just sent.
    EXPECT_EQ(sent.back(), k.want) << k.path;
  }
}

TEST_F(PlaxOps, StoreHeartbeatStampsTheIntervalEndAndSendsOnlyWhatIsGiven) {
  // Wall time in whole seconds since the epoch, the unit of the interval fields.
  const auto wall = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // With 0 the interval is left out altogether and the client has to create it; with 100 it exists
  // and its start must survive.
  for (uint64_t start : {uint64_t{0}, uint64_t{100}}) {
    plaxpb::StoreStats stats;
    stats.set_store_id(3);
    if (start != 0) stats.mutable_interval()->set_start_secs(start);
    // Readings before and after the call enclose the stamp. All are cut to whole seconds, so
    // crossing a second boundary in between does no harm.
    const uint64_t before = wall();
    auto got = df::block_on(client_->store_heartbeat(stats, std::nullopt, std::nullopt));
    const uint64_t after = wall();
    ASSERT_TRUE(got.ok()) << got.error().debug();
    auto calls = fake_->calls();
    std::string body;
    // Keeps the last heartbeat seen, since in the second round the first one is still in the
    // record.
    for (const auto& call : calls) {
      if (call.path == paths::kStoreHeartbeatPath) body = call.request;
    }
    auto req = plax_proto::grpc::decode_body<plaxpb::StoreHeartbeatRequest>(body);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req.value().header().cluster_id(), 7u);
    // Arguments given as nullopt must be absent from the message, not present and empty.
    EXPECT_FALSE(req.value().has_store_report());
    EXPECT_FALSE(req.value().has_dr_auto_sync_status());
    EXPECT_EQ(req.value().stats().store_id(), 3u);
    // An unset start reads as 0, so the same check serves both rounds.
    EXPECT_EQ(req.value().stats().interval().start_secs(), start);
    EXPECT_GE(req.value().stats().interval().end_secs(), before);
    EXPECT_LE(req.value().stats().interval().end_secs(), after);
  }
}

TEST_F(PlaxOps, AnswersAreReadAsEachOperationSays) {
  // alloc_id: 0 is an error, 1 is an id.
  plaxpb::AllocIdResponse id;
  // A pushed answer serves one call; a default answer stays in force for the calls that find
  // nothing pushed.
  fake_->push_answer(paths::kAllocIdPath, plax_answer(id));
  auto zero = client_->alloc_id();
  ASSERT_FALSE(zero.ok());
  ASSERT_TRUE(zero.error().is<Error::Other>());
  // Only the end is compared, because the message starts with the source location.
  EXPECT_TRUE(zero.error().get_if<Error::Other>()->message.ends_with("]: plax alloc weird id 0"));
  id.set_id(1);
  fake_->push_answer(paths::kAllocIdPath, plax_answer(id));
  EXPECT_EQ(client_->alloc_id().value(), 1u);

  // Absent parts: empty store, cluster, stats; no replication status.
  EXPECT_EQ(client_->get_store(1).value().id(), 0u);
  EXPECT_EQ(client_->get_cluster_config().value().id(), 0u);
  // The value is an optional replication status, so success without one differs from an error.
  EXPECT_FALSE(client_->bootstrap_cluster({}, {}).value().has_value());
  EXPECT_FALSE(client_->put_store({}).value().has_value());
  EXPECT_EQ(df::block_on(client_->get_store_async(1)).value().id(), 0u);
  EXPECT_EQ(df::block_on(client_->get_store_stats_async(1)).value().store_id(), 0u);
  EXPECT_EQ(df::block_on(client_->get_gc_safe_point()).value(), 0u);

  // Offline stores are returned, tombstones are errors with the store's text.
  plaxpb::GetStoreResponse store;
  store.mutable_store()->set_id(4);
  store.mutable_store()->set_state(metapb::Offline);
  fake_->push_answer(paths::kGetStorePath, plax_answer(store));
  EXPECT_EQ(client_->get_store(4).value().state(), metapb::Offline);
  // Pushed a second time for the asynchronous call; the blocking one has used up the first.
  fake_->push_answer(paths::kGetStorePath, plax_answer(store));
  EXPECT_EQ(df::block_on(client_->get_store_async(4)).value().id(), 4u);
  store.mutable_store()->set_state(metapb::Tombstone);
  // One answer for each of the three ways of asking for a store.
  for (int i = 0; i < 3; ++i) fake_->push_answer(paths::kGetStorePath, plax_answer(store));
  auto dead = client_->get_store(4);
  ASSERT_FALSE(dead.ok());
  ASSERT_TRUE(dead.error().is<Error::StoreTombstone>());
  // The error text is the store's own short text form, so it shows which store is meant.
  EXPECT_EQ(dead.error().get_if<Error::StoreTombstone>()->message, "id: 4 state: Tombstone");
  EXPECT_TRUE(df::block_on(client_->get_store_async(4)).error().is<Error::StoreTombstone>());
  EXPECT_TRUE(df::block_on(client_->get_store_stats_async(4)).error().is<Error::StoreTombstone>());

  // Region by key: none is RegionNotFound with the very key, after one call.
  const size_t before = requests_on(*fake_, paths::kGetRegionPath).size();
  // The length is given because the key is binary; the byte ab must come back unchanged in the
  // error.
  auto missing = client_->get_region(std::string("\x01\xab", 2));
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(missing.error().is<Error::RegionNotFound>());
  EXPECT_EQ(missing.error().get_if<Error::RegionNotFound>()->key, std::string("\x01\xab", 2));
  // The error is made from a successful answer without a region, and its kind is not retryable, so
  // one call is the whole story.
  EXPECT_EQ(requests_on(*fake_, paths::kGetRegionPath).size(), before + 1);

  // A region without a leader; by id the pair is then none.
  plaxpb::GetRegionResponse region;
  *region.mutable_region() = region_with_id(9);
  // Both lookups now give a region with neither leader nor buckets.
  fake_->set_default_answer(paths::kGetRegionPath, plax_answer(region));
  fake_->set_default_answer(paths::kGetRegionByIdPath, plax_answer(region));
  auto info = client_->get_region_info("k");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().region.id(), 9u);
  EXPECT_FALSE(info.value().leader.has_value());
  // The region was found, but a pair needs both halves, so the result is empty and still a
  // success.
  EXPECT_FALSE(df::block_on(client_->get_region_leader_by_id(9)).value().has_value());
  EXPECT_FALSE(df::block_on(client_->get_buckets_by_id(9)).value().has_value());
  EXPECT_EQ(df::block_on(client_->get_region_by_id(9)).value()->id(), 9u);
  // With a leader and buckets added, the same lookups return values.
  region.mutable_leader()->set_id(3);
  region.mutable_buckets()->set_version(2);
  fake_->set_default_answer(paths::kGetRegionByIdPath, plax_answer(region));
  fake_->set_default_answer(paths::kGetRegionPath, plax_answer(region));
  EXPECT_EQ(df::block_on(client_->get_region_leader_by_id(9)).value()->second.id(), 3u);
  EXPECT_EQ(df::block_on(client_->get_buckets_by_id(9)).value()->version(), 2u);
  EXPECT_EQ(df::block_on(client_->get_region_info_async("k")).value().leader->id(), 3u);
  // Asked by id, a missing region is an empty success. Asked by key, it was the RegionNotFound
  // error above.
  fake_->set_default_answer(paths::kGetRegionByIdPath, FakeAnswer::success());
  EXPECT_FALSE(df::block_on(client_->get_region_by_id(9)).value().has_value());
}

TEST_F(PlaxOps, ServiceSafePointTimeToLiveRules) {
  plaxpb::UpdateServiceGcSafePointResponse resp;
  struct Case {
    Duration ttl;
    uint64_t min_safe_point;
    bool unsafe;
  };
  // The request asks for 100. It is refused only when the time to live has at least one whole
  // second and the service's minimum is above 100. So 60 s with 101 fails, 60 s with 100 passes
  // because the two are equal, and 0 s with 101 passes whatever the minimum.
  const Case cases[] = {
      {{0, 0}, 101, false},
      {{60, 0}, 101, true},
      {{60, 0}, 100, false},
      {{0, 999'999'999}, 101, false},  // below one whole second
      // A span beyond what i64 seconds hold saturates and is still checked.
      {{std::numeric_limits<uint64_t>::max(), 0}, 101, true},
  };
  for (const auto& k : cases) {
    resp.set_min_safe_point(k.min_safe_point);
    fake_->push_answer(paths::kUpdateServiceGcSafePointPath, plax_answer(resp));
    auto got = df::block_on(client_->update_service_safe_point("svc", 100, k.ttl));
    // Success and refusal are each checked in every row; the trace shows the seconds of the
    // failing one.
    EXPECT_EQ(!got.ok(), k.unsafe) << k.ttl.secs;
    if (k.unsafe) {
      ASSERT_TRUE(got.error().is<Error::UnsafeServiceGcSafePoint>());
      EXPECT_EQ(got.error().get_if<Error::UnsafeServiceGcSafePoint>()->requested, 100u);
      EXPECT_EQ(got.error().get_if<Error::UnsafeServiceGcSafePoint>()->current_minimal, k.min_safe_point);
    }
  }
  // The last recorded request belongs to the last row, the one with the largest span.
  auto sent = plax_proto::grpc::decode_body<plaxpb::UpdateServiceGcSafePointRequest>(
      fake_->calls().back().request);
  ASSERT_TRUE(sent.ok());
  // The field is a signed 64-bit number. A plain cast of the largest unsigned value would send -1;
  // the limit is sent instead.
  EXPECT_EQ(sent.value().ttl_secs(), std::numeric_limits<int64_t>::max());
}

// A header error is retried only by the asynchronous shape with budget 10
// and only for its retryable kinds.
TEST_F(PlaxOps, HeaderErrorsAreRetriedPerShape) {
  // A retryable kind, so a missing retry below comes from the shape of the operation and not from
  // the error.
  const auto not_bootstrapped = header_error(plaxpb::NotBootstrapped);
  fake_->set_default_answer(paths::kIsBootstrappedPath,
                            answer_with_header<plaxpb::IsBootstrappedResponse>(not_bootstrapped));
  auto blocking = client_->is_cluster_bootstrapped();
  ASSERT_FALSE(blocking.ok());
  EXPECT_TRUE(blocking.error().is<Error::ClusterNotBootstrapped>());
  // The blocking shape makes up to eleven calls when the calls themselves fail, but a header error
  // ends it after the first.
  EXPECT_EQ(fake_->call_count(paths::kIsBootstrappedPath), 1u);

  fake_->set_default_answer(paths::kScanRegionsPath,
                            answer_with_header<plaxpb::ScanRegionsResponse>(not_bootstrapped));
  EXPECT_TRUE(client_->scan_regions("", "", 1).error().is<Error::ClusterNotBootstrapped>());
  EXPECT_EQ(fake_->call_count(paths::kScanRegionsPath), 1u);

  fake_->set_default_answer(paths::kGetGcSafePointPath, answer_with_header<plaxpb::GetGcSafePointResponse>(
                                                             header_error(plaxpb::DataCompacted, "old")));
  auto retried = df::block_on(client_->get_gc_safe_point());
  ASSERT_FALSE(retried.ok());
  EXPECT_TRUE(retried.error().is<Error::DataCompacted>());
  // Ten calls in all, the first included, and the last error is what the caller gets.
  EXPECT_EQ(fake_->call_count(paths::kGetGcSafePointPath), 10u);

  fake_->set_default_answer(paths::kGetRegionByIdPath,
                            answer_with_header<plaxpb::GetRegionResponse>(not_bootstrapped));
  EXPECT_TRUE(df::block_on(client_->get_region_by_id(1)).error().is<Error::ClusterNotBootstrapped>());
  // The same budget holds for another retryable kind and another operation.
  EXPECT_EQ(fake_->call_count(paths::kGetRegionByIdPath), 10u);

  fake_->set_default_answer(paths::kAskSplitPath, answer_with_header<plaxpb::AskSplitResponse>(
                                                       header_error(plaxpb::StoreTombstone, "gone")));
  auto tomb = df::block_on(client_->ask_split({}));
  ASSERT_TRUE(tomb.error().is<Error::StoreTombstone>());
  EXPECT_EQ(tomb.error().get_if<Error::StoreTombstone>()->message, "gone");
  // This operation can retry, but a tombstone is not a retryable kind, so it stops after one call.
  EXPECT_EQ(fake_->call_count(paths::kAskSplitPath), 1u);

  // The single-attempt members never retry, retryable kind or not.
  fake_->set_default_answer(paths::kReportMinResolvedTsPath,
                            answer_with_header<plaxpb::ReportMinResolvedTsResponse>(not_bootstrapped));
  EXPECT_TRUE(df::block_on(client_->report_min_resolved_ts(1, 2)).error().is<Error::ClusterNotBootstrapped>());
  EXPECT_EQ(fake_->call_count(paths::kReportMinResolvedTsPath), 1u);
  fake_->set_default_answer(paths::kStoreHeartbeatPath,
                            answer_with_header<plaxpb::StoreHeartbeatResponse>(not_bootstrapped));
  EXPECT_TRUE(df::block_on(client_->store_heartbeat({}, std::nullopt, std::nullopt))
                  .error()
                  .is<Error::ClusterNotBootstrapped>());
  EXPECT_EQ(fake_->call_count(paths::kStoreHeartbeatPath), 1u);
}

bool is_deadline(const PlaxResult<void>& r) {
  // Success and other error kinds are ruled out first; get_if would give null for them.
  if (r.ok() || !r.error().is<Error::Grpc>()) return false;
  return r.error().get_if<Error::Grpc>()->status_code() == GRPC_STATUS_DEADLINE_EXCEEDED;
}
// Drops the value and keeps the outcome, so that one deadline check serves operations with
// different result types.
template <typename T>
PlaxResult<void> as_void(const PlaxResult<T>& r) {
  if (r.ok()) return {};
  return r.error();
}

// A service that takes every call and answers none: each shape gives the
// deadline status after its number of calls (shortened deadline and pause).
TEST_F(PlaxOps, ASilentServiceGivesTheDeadlineAfterEachShapesCalls) {
  for (auto path : {paths::kGetOperatorPath, paths::kGetGcSafePointPath, paths::kReportMinResolvedTsPath,
                    paths::kStoreHeartbeatPath}) {
    // Thirty seconds is meant to lie far beyond the shortened deadline, so the calls time out.
    fake_->set_default_answer(path, FakeAnswer::success().after(std::chrono::seconds(30)));
  }
  // The counters live for the whole process, so the test compares with their values from before.
  const uint64_t heartbeat_records = observations("store_heartbeat");
  const uint64_t operator_records = observations("get_operator");
  // Captures the log from here on; the record counts below depend on nothing being logged earlier.
  testing::CaptureScope logs;
  EXPECT_TRUE(is_deadline(as_void(client_->get_operator(1))));
  EXPECT_EQ(fake_->call_count(paths::kGetOperatorPath), 11u);
  EXPECT_EQ(observations("get_operator"), operator_records + 1);
  // Read before the asynchronous call starts, so these records come from the blocking operation:
  // one for each of its eleven calls.
  const auto failed = logs.capture->with_message("request failed");
  ASSERT_EQ(failed.size(), 11u);
  // The record has the stable code in one field and the error text in another.
  EXPECT_EQ(testing::field(failed[0], "err_code"), "Mox:Plax:Grpc");
  EXPECT_NE(testing::field(failed[0], "err").find("DEADLINE_EXCEEDED"), std::string::npos);
  EXPECT_TRUE(is_deadline(as_void(df::block_on(client_->get_gc_safe_point()))));
  EXPECT_EQ(fake_->call_count(paths::kGetGcSafePointPath), 10u);
  // Every attempt but the last is followed by another.
  EXPECT_EQ(logs.capture->count("request failed, retry"), 9u);
  // A single attempt, with the same status as the shapes that retry.
  EXPECT_TRUE(is_deadline(df::block_on(client_->report_min_resolved_ts(1, 1))));
  EXPECT_EQ(fake_->call_count(paths::kReportMinResolvedTsPath), 1u);
  EXPECT_TRUE(is_deadline(as_void(df::block_on(client_->store_heartbeat({}, std::nullopt, std::nullopt)))));
  EXPECT_EQ(fake_->call_count(paths::kStoreHeartbeatPath), 1u);
  // The heartbeat records a failed call too.
  EXPECT_EQ(observations("store_heartbeat"), heartbeat_records + 1);
}

TEST_F(PlaxOps, DurationsAreRecordedUnderTheirLabels) {
  // "get_region": once per built future, polled or not.
  const uint64_t region = observations("get_region");
  { auto dropped = client_->get_region_async("k"); }
  EXPECT_EQ(observations("get_region"), region + 1);
  // Dropping the future unpolled sends nothing, yet the observation above has been made: this
  // label measures the building of the future, not the call.
  EXPECT_EQ(fake_->call_count(paths::kGetRegionPath), 0u);  // nothing sent unpolled

  // By id: once per answer, retried ones included; nothing before the poll.
  const uint64_t by_id = observations("get_region_by_id");
  const auto not_bootstrapped = header_error(plaxpb::NotBootstrapped);
  // Two retryable errors are queued; the third call gets the plain default answer and succeeds.
  fake_->push_answer(paths::kGetRegionByIdPath, answer_with_header<plaxpb::GetRegionResponse>(not_bootstrapped));
  fake_->push_answer(paths::kGetRegionByIdPath, answer_with_header<plaxpb::GetRegionResponse>(not_bootstrapped));
  auto task = client_->get_region_by_id(3);
  // Building this future records nothing, unlike the lookup by key.
  EXPECT_EQ(observations("get_region_by_id"), by_id);
  EXPECT_TRUE(df::block_on(std::move(task)).ok());
  // Two failed answers and one good one make three observations, where the blocking shape would
  // record one for the whole operation.
  EXPECT_EQ(observations("get_region_by_id"), by_id + 3);
  EXPECT_EQ(fake_->call_count(paths::kGetRegionByIdPath), 3u);

  // Both store futures under "get_store_async"; "get_store" only for the
  // blocking one.
  const uint64_t store_async = observations("get_store_async");
  // Read before the asynchronous calls, to show that they leave this label alone.
  const uint64_t store = observations("get_store");
  ASSERT_TRUE(df::block_on(client_->get_store_async(1)).ok());
  ASSERT_TRUE(df::block_on(client_->get_store_stats_async(1)).ok());
  EXPECT_EQ(observations("get_store_async"), store_async + 2);
  EXPECT_EQ(observations("get_store"), store);
  // An absolute zero rather than a difference: nothing run so far in this process may have
  // recorded under this label.
  EXPECT_EQ(observations("get_store_and_stats"), 0u);
  ASSERT_TRUE(client_->get_store(1).ok());
  EXPECT_EQ(observations("get_store"), store + 1);

  // Blocking ones on every return, errors too.
  const uint64_t alloc = observations("alloc_id");
  // The default answer leaves the id at 0, so the operation fails and must still be measured.
  EXPECT_FALSE(client_->alloc_id().ok());  // id 0
  EXPECT_EQ(observations("alloc_id"), alloc + 1);
  // The paged load records one "scan_regions" per page it asks.
  const uint64_t scans = observations("scan_regions");
  // The default page is empty, so the load ends after one scan.
  ASSERT_TRUE(client_->batch_load_regions("", "").ok());
  EXPECT_EQ(observations("scan_regions"), scans + 1);
}

// Pages of the paged load, answered by the start key asked for.
class PagedLoad : public PlaxOps {
 protected:
  // `pages[i]` answers the i-th scan: its entries' end keys ("" for an entry
  // without a region, "-" for one whose region has an empty end key).
  void script(std::vector<std::vector<std::string>> pages) {
    // Each inner list becomes one answer. Once they are used up, the default answer, a page
    // without entries, takes over.
    for (const auto& page : pages) {
      plaxpb::ScanRegionsResponse resp;
      for (const auto& end : page) {
        auto* entry = resp.add_regions();
        // The entry is already added, so the page is not empty; it just has no region.
        if (end.empty()) continue;
        // For "-" only the id is set, which makes the region present while its end key stays
        // empty.
        if (end != "-") entry->mutable_region()->set_end_key(end);
        else entry->mutable_region()->set_id(1);
      }
      fake_->push_answer(paths::kScanRegionsPath, plax_answer(resp));
    }
  }
  // Numbers start at 1000 so that all have four digits and text order is number order. With 128
  // keys the last one ends in 1127.
  std::vector<std::string> keys(size_t n, const std::string& prefix) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(1000 + i));
    return out;
  }
};

TEST_F(PagedLoad, StopsAtAnEmptyPageAnEmptyEndKeyOrAnEntryWithoutRegion) {
  // The last region has an empty end key, meaning there is nothing after it, so no second scan
  // follows.
  script({{"b", "c", "-"}});
  auto one = client_->batch_load_regions("a", "z");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_EQ(one.value()[0].size(), 3u);
  EXPECT_EQ(fake_->call_count(paths::kScanRegionsPath), 1u);

  auto none = client_->batch_load_regions("a", "z");  // default: no entries
  ASSERT_TRUE(none.ok());
  // An empty page is not added, so the result has no pages at all.
  EXPECT_TRUE(none.value().empty());

  // Two full pages and a short one. Five entries are fewer than the limit of 128, yet the load
  // goes on and ends only at the empty page after them.
  script({keys(128, "b"), keys(128, "c"), keys(5, "d")});
  auto four = client_->batch_load_regions("a", "z");
  ASSERT_TRUE(four.ok());
  ASSERT_EQ(four.value().size(), 3u);
  EXPECT_EQ(four.value()[2].size(), 5u);
  // Two scans come from the two loads above; this load adds three scripted pages and the empty
  // one.
  EXPECT_EQ(fake_->call_count(paths::kScanRegionsPath), 2u + 4u);
  // Every page asks 128 from where the last one ended, up to the same end.
  auto sent = fake_->calls();
  std::vector<plaxpb::ScanRegionsRequest> scans;
  for (const auto& c : sent) {
    if (c.path == paths::kScanRegionsPath) scans.push_back(plax_proto::grpc::decode_body<plaxpb::ScanRegionsRequest>(c.request).value());
  }
  ASSERT_EQ(scans.size(), 6u);
  // Entries 0 and 1 belong to the earlier loads, so the third load starts at index 2. Its start
  // keys are the given one and then the last end key of each page, such as "b1127".
  EXPECT_EQ(scans[2].start_key(), "a");
  EXPECT_EQ(scans[3].start_key(), "b1127");
  EXPECT_EQ(scans[4].start_key(), "c1127");
  EXPECT_EQ(scans[5].start_key(), "d1004");
  for (const auto& s : scans) {
    EXPECT_EQ(s.limit(), 128);
    EXPECT_EQ(s.end_key(), "z");
  }

  // The second page has one entry without a region. The page is kept, but it offers no key to go
  // on from, so the load ends with success.
  script({{"b"}, {""}});
  auto no_region = client_->batch_load_regions("a", "z");
  ASSERT_TRUE(no_region.ok());
  EXPECT_EQ(no_region.value().size(), 2u);
}

TEST_F(PagedLoad, APageThatDoesNotMoveForwardEndsWithAnError) {
  // The first page moves the start from "a" to "b", and the second ends at "b" again. Going on
  // would repeat the same scan forever, so the load gives up.
  script({{"b"}, {"b"}});
  auto stuck = client_->batch_load_regions("a", "z");
  ASSERT_FALSE(stuck.ok());
  EXPECT_TRUE(stuck.error().is<Error::Other>());
  EXPECT_EQ(fake_->call_count(paths::kScanRegionsPath), 2u);
  // Here the very first page ends at "a", behind the start "m".
  script({{"a"}});
  EXPECT_FALSE(client_->batch_load_regions("m", "z").ok());

  // A failing page drops what was gathered.
  script({{"b"}});
  fake_->push_answer(paths::kScanRegionsPath,
                     answer_with_header<plaxpb::ScanRegionsResponse>(header_error(plaxpb::NotBootstrapped)));
  // The first page was read well, but the caller gets the error alone.
  EXPECT_TRUE(client_->batch_load_regions("a", "z").error().is<Error::ClusterNotBootstrapped>());
}

TEST_F(PlaxOps, StoreHeartbeatRaisesTheFeatureGate) {
  testing::CaptureScope logs;
  plaxpb::StoreHeartbeatResponse resp;
  // The number puts the major version above bit 32, the minor above bit 16 and the patch below:
  // 5.1.2 is 5 * 4294967296 + 1 * 65536 + 2 = 21474902018. An older version or unreadable text
  // leaves the gate as it is, and the suffix of 6.0.0-rc.1+b7 does not count. The order of the
  // steps matters, since each builds on the gate before it.
  const std::pair<const char*, uint64_t> steps[] = {
      {"5.1.2", 21'474'902'018ull}, {"5.0.9", 21'474'902'018ull}, {"abc", 21'474'902'018ull},
      {"", 21'474'902'018ull},      {"6.0.0-rc.1+b7", 6ull << 32},
  };
  for (const auto& [version, gate] : steps) {
    resp.set_cluster_version(version);
    fake_->push_answer(paths::kStoreHeartbeatPath, plax_answer(resp));
    auto got = df::block_on(client_->store_heartbeat({}, std::nullopt, std::nullopt));
    ASSERT_TRUE(got.ok()) << version;
    // The caller sees the version as sent, even when the gate did not accept it.
    EXPECT_EQ(got.value().cluster_version(), version);
    EXPECT_EQ(client_->feature_gate().version(), gate) << version;
  }
  EXPECT_EQ(logs.capture->count("set cluster version to 5.1.2"), 1u);
  EXPECT_EQ(logs.capture->count("set cluster version to 6.0.0-rc.1+b7"), 1u);
  EXPECT_EQ(logs.capture->count("invalid cluster version: abc"), 1u);
  // The count of one requires comparing whole messages; as a prefix it would also match the line
  // for abc.
  EXPECT_EQ(logs.capture->count("invalid cluster version: "), 1u);
  // A version below the current one changes nothing and logs no new setting.
  EXPECT_EQ(logs.capture->count("set cluster version to 5.0.9"), 0u);
}

TEST_F(PlaxOps, PromtoolAcceptsTheRegistryText) {
  // One operation first, so that the registry has something to show.
  ASSERT_TRUE(client_->get_operator(1).ok());
  const std::string text = testing::metrics_text();
  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/plax-ops-metrics-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The byte count is compared so that a short write cannot pass as a complete file.
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The time limit ends a promtool that hangs, and 2>&1 sends its remarks into the pipe as well.
  const std::string cmd = std::string("timeout 30 promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end before waiting; a child blocked on a full pipe would otherwise
  // not finish.
  const int status = pclose(p);
  unlink(path);
  // Exit 3 is lint only: the pending gauges' names end in "_total" by their
  // fixed names; nothing else may be remarked.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The 124 that timeout returns when the limit is reached fails here, as does the -1 for a child
  // that did not exit normally.
  EXPECT_TRUE(code == 0 || code == 3) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Weaker than the check in metrics_test.cc: the remark must be this one, but the metric's name
    // is not compared.
    EXPECT_NE(line.find("non-counter metrics should not have \"_total\" suffix"), std::string::npos) << line;
  }
}

#ifndef NDEBUG
TEST(PlaxOpsDeathTest, BlockingOperationsInsideAnExecutorStopADebugBuild) {
  // This style runs the binary again for the child process instead of continuing from a plain
  // fork, which matters because the client and the runtime use threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two rounds for two operations, alloc_id and the lookup of a region by key, so both are shown
  // to stop.
  for (int which = 0; which < 2; ++which) {
    EXPECT_DEATH(
        {
          auto both = testing::start_client();
          vorn::testing::TestRuntime rt(1);
          std::promise<void> done;
          boost::asio::post(rt.io(), [&] {
            // Runs on the runtime's executor, which is where a blocking call must end the process.
            if (which == 0) {
              (void)both.client->alloc_id();
            } else {
              (void)both.client->get_region("k");
            }
            // Reached only if the blocking call returns. The wait then ends and the statement
            // finishes alive, so the test fails instead of hanging.
            done.set_value();
          });
          done.get_future().wait();
        },
        "called inside an executor");
  }
}
#endif

}  // namespace
}  // namespace plax_client
