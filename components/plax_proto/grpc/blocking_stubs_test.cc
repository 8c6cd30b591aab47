// The eleven blocking stubs against the fake placement service on 127.0.0.1:
// each one's request bytes on its path, its decoded answer, the call option
// passed through (forwarding header, timeout or none), and every way a call
// fails. Also the method table against the service's own declaration, the
// shared GetRegion record, and the "inside an executor" check.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <google/protobuf/descriptor.h>
#include <grpcpp/alarm.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "dwirl/future/task.h"
#include "dwirl/pool/builder.h"
#include "plax_proto/grpc/blocking_check.h"
#include "plax_proto/grpc/plax_client.h"
#include "plax_proto/grpc/test_server.h"
#include "plax_proto/message_ops.h"
#include "plax_proto/resource_manager.pb.h"
#include "proto_wire/encode.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/runtime/test_runtime.h"

namespace plax_proto::grpc {
namespace {

using namespace std::chrono_literals;
using plaxpb_grpc::GrpcResult;
using plaxpb_grpc::PlaxClient;
using vorn::testing::FakeAnswer;
using vorn::testing::FakePlax;

// In lower case, as gRPC requires of metadata keys, so the tests can compare it exactly with the
// keys the server received.
const std::string kForwardKey = "plax-forwarded-host";
const std::string kForwardValue = "10.0.0.9:2379";

// The same codec the stubs use (see body_codec.cc), so expected and received messages can be
// compared byte for byte instead of field by field.
std::string encode(const google::protobuf::Message& m) { return vorn::proto_wire::encode(m); }

plaxpb::RequestHeader header(uint64_t cluster_id) {
  plaxpb::RequestHeader h;
  h.set_cluster_id(cluster_id);
  return h;
}

plaxpb::ResponseHeader answer_header() {
  plaxpb::ResponseHeader h;
  h.set_cluster_id(1);
  return h;
}

// One stub: its path, the request it sends, the answer it is given, and the
// call through the stub (the decoded answer re-encoded, to compare bytes).
struct StubCase {
  std::string_view path;
  std::string request_bytes;
  std::string answer_bytes;
  // Erases the request and answer types, so that stubs with different signatures fit in one vector
  // and run through one loop.
  std::function<GrpcResult<std::string>(const PlaxClient&, const CallOptions&)> call;
};

// Req and Resp are deduced from both the member pointer and the messages, so a request or answer
// of the wrong type for a stub does not compile.
template <typename Req, typename Resp>
StubCase stub_case(std::string_view path,
                   GrpcResult<Resp> (PlaxClient::*stub)(const Req&, const CallOptions&) const,
                   Req request, Resp answer) {
  StubCase c{path, encode(request), encode(answer), {}};
  // Captures the member pointer and the request by value: the case is returned and called long
  // after the parameters of this function are gone.
  c.call = [stub, request](const PlaxClient& client,
                           const CallOptions& options) -> GrpcResult<std::string> {
    auto got = (client.*stub)(request, options);
    // The error moves out as it is, so a test sees the kind, status and message the stub itself
    // produced.
    if (!got.ok()) return std::move(got).error();
    return encode(got.value());
  };
  return c;
}

// One case per blocking stub. The answers set at least one field to a value other than its
// default, often in a nested message, so a stub that returned an empty answer would re-encode to
// different bytes and fail.
std::vector<StubCase> stub_cases() {
  using namespace plaxpb;
  std::vector<StubCase> cases;
  {
    BootstrapRequest r;
    set_header(r, header(1));
    r.mutable_store()->set_id(4);
    r.mutable_region()->set_id(5);
    BootstrapResponse a;
    *a.mutable_header() = answer_header();
    a.mutable_replication_status()->mutable_dr_auto_sync()->set_label_key("zone");
    cases.push_back(stub_case(plaxpb_grpc::kBootstrapPath, &PlaxClient::bootstrap_opt, r, a));
  }
  {
    IsBootstrappedRequest r;
    set_header(r, header(1));
    IsBootstrappedResponse a;
    a.set_bootstrapped(true);
    cases.push_back(
        stub_case(plaxpb_grpc::kIsBootstrappedPath, &PlaxClient::is_bootstrapped_opt, r, a));
  }
  {
    AllocIdRequest r;
    set_header(r, header(1));
    AllocIdResponse a;
    a.set_id(77);
    cases.push_back(stub_case(plaxpb_grpc::kAllocIdPath, &PlaxClient::alloc_id_opt, r, a));
  }
  {
    IsSnapshotRecoveringRequest r;
    set_header(r, header(1));
    IsSnapshotRecoveringResponse a;
    a.set_marked(true);
    cases.push_back(stub_case(plaxpb_grpc::kIsSnapshotRecoveringPath,
                              &PlaxClient::is_snapshot_recovering_opt, r, a));
  }
  {
    GetStoreRequest r;
    set_header(r, header(1));
    r.set_store_id(3);
    GetStoreResponse a;
    a.mutable_store()->set_id(3);
    a.mutable_store()->set_address("127.0.0.1:20160");
    mut_interval(*a.mutable_stats()).set_end_secs(1700000000);
    a.mutable_stats()->mutable_slow_trend()->set_cause_rate(0.5);
    cases.push_back(stub_case(plaxpb_grpc::kGetStorePath, &PlaxClient::get_store_opt, r, a));
  }
  {
    PutStoreRequest r;
    set_header(r, header(1));
    r.mutable_store()->add_labels()->set_key("zone");
    PutStoreResponse a;
    a.mutable_replication_status()->set_mode(replication_modepb::DrAutoSyncMode);
    cases.push_back(stub_case(plaxpb_grpc::kPutStorePath, &PlaxClient::put_store_opt, r, a));
  }
  {
    GetAllStoresRequest r;
    set_header(r, header(1));
    r.set_exclude_tombstones(true);
    GetAllStoresResponse a;
    // The two stores set different fields, so dropping, merging or swapping the repeated entries
    // would change the re-encoded bytes.
    a.add_stores()->set_id(1);
    a.add_stores()->set_state(metapb::Offline);
    cases.push_back(
        stub_case(plaxpb_grpc::kGetAllStoresPath, &PlaxClient::get_all_stores_opt, r, a));
  }
  {
    ScanRegionsRequest r;
    set_header(r, header(1));
    r.set_start_key("a");
    r.set_limit(-1);
    r.set_end_key("z");
    ScanRegionsResponse a;
    auto* region = a.add_regions();
    region->mutable_region()->set_id(9);
    region->add_down_peers()->set_down_seconds(5);
    cases.push_back(stub_case(plaxpb_grpc::kScanRegionsPath, &PlaxClient::scan_regions_opt, r, a));
  }
  {
    GetClusterConfigRequest r;
    set_header(r, header(1));
    GetClusterConfigResponse a;
    a.mutable_cluster()->set_max_peer_count(3);
    cases.push_back(
        stub_case(plaxpb_grpc::kGetClusterConfigPath, &PlaxClient::get_cluster_config_opt, r, a));
  }
  {
    ScatterRegionRequest r;
    set_header(r, header(1));
    r.set_region_id(9);
    r.add_region_ids(1);
    r.add_region_ids(2);
    ScatterRegionResponse a;
    a.set_finished_percentage(100);
    cases.push_back(
        stub_case(plaxpb_grpc::kScatterRegionPath, &PlaxClient::scatter_region_opt, r, a));
  }
  {
    GetOperatorRequest r;
    set_header(r, header(1));
    r.set_region_id(9);
    GetOperatorResponse a;
    a.set_status(OperatorRunning);
    a.set_desc("move peer");
    cases.push_back(stub_case(plaxpb_grpc::kGetOperatorPath, &PlaxClient::get_operator_opt, r, a));
  }
  return cases;
}

// Options with the forwarding header and, unless a span is given, no deadline at all.
CallOptions forwarding(std::optional<std::chrono::milliseconds> timeout = {}) {
  CallOptions o;
  o.timeout = timeout;
  o.metadata.emplace_back(kForwardKey, kForwardValue);
  return o;
}

// Gives each test its own fake service, environment and client. The members are built in
// declaration order, because the client needs the fake's endpoint and the environment, and
// destroyed in reverse, so the client goes before both.
class BlockingStubs : public ::testing::Test {
 protected:
  BlockingStubs()
      : fake_(FakePlax::start().value()),
        env_(Environment::create(1, "plax-stubs").value()),
        client_(::grpc::CreateChannel(fake_->endpoint(), ::grpc::InsecureChannelCredentials()),
                *env_) {}

  std::unique_ptr<FakePlax> fake_;
  std::shared_ptr<Environment> env_;
  PlaxClient client_;
};

// Runs the table through one client. A stub wired to another method's path would reach the fake
// under the wrong path, and the check on the recorded call would catch it.
TEST_F(BlockingStubs, EachSendsItsRequestBytesOnItsPathWithTheForwardingHeaderAndDecodesTheAnswer) {
  const auto cases = stub_cases();
  ASSERT_EQ(cases.size(), 11u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The answer is queued under the case's path before the call, since the stub blocks this
    // thread until it has been answered.
    fake_->push_answer(c.path, FakeAnswer::raw_response(c.answer_bytes));
    // The fake keeps its record across the cases, so the check is for one more call than before: a
    // retry or a duplicate send would add two.
    const uint64_t before = fake_->calls().size();
    auto got = c.call(client_, forwarding());
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got.value(), c.answer_bytes);

    const auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.path, c.path);
    EXPECT_EQ(call.request, c.request_bytes);
    // Counted rather than just looked up, so that a header sent twice fails as surely as one that
    // is missing.
    size_t forwarded = 0;
    for (const auto& [key, value] : call.metadata) {
      if (key == kForwardKey) {
        ++forwarded;
        EXPECT_EQ(value, kForwardValue);
      }
    }
    EXPECT_EQ(forwarded, 1u);
  }
}

// The request has no field set and so encodes to zero bytes: an empty body is still a valid
// message, and the call succeeds with it.
TEST_F(BlockingStubs, WithoutMetadataTheStubAddsNone) {
  plaxpb::AllocIdRequest r;
  ASSERT_TRUE(client_.alloc_id_opt(r, {}).ok());
  const auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  for (const auto& [key, value] : calls[0].metadata) EXPECT_NE(key, kForwardKey) << value;
  EXPECT_EQ(calls[0].request, "");
}

// The first answer is due after 2,000 ms but the deadline is 200 ms, so the call ends with a
// status made on the client side, reported as an RPC failure like one sent by a server.
TEST_F(BlockingStubs, ATimeoutEndsAnUnansweredCallAndNoTimeoutWaits) {
  const auto path = plaxpb_grpc::kGetOperatorPath;
  plaxpb::GetOperatorResponse answer;
  answer.set_region_id(9);
  fake_->push_answer(path, FakeAnswer::response(answer).after(2000ms));
  auto late = client_.get_operator_opt({}, forwarding(200ms));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), GrpcErrorKind::kRpcFailure);
  EXPECT_EQ(late.error().status_code(), GRPC_STATUS_DEADLINE_EXCEEDED);

  // No timeout: the call outlasts what the timeout above allowed.
  fake_->push_answer(path, FakeAnswer::response(answer).after(400ms));
  // Taken just before the call. An answer delayed by 400 ms is twice the earlier timeout, so a
  // deadline carried over from the first call would fail this one, and the elapsed time proves
  // that the stub really waited.
  const auto start = std::chrono::steady_clock::now();
  auto patient = client_.get_operator_opt({}, forwarding());
  ASSERT_TRUE(patient.ok()) << patient.error().to_string();
  EXPECT_EQ(patient.value().region_id(), 9u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

// Two kinds of failure: a status other than OK keeps its code and message as kRpcFailure, while an
// answer that cannot be turned into a message is kCodec with status code 0, since no gRPC status
// failed.
TEST_F(BlockingStubs, FailedStatusesAndUndecodableBodiesFailTheCall) {
  const struct {
    const char* name;
    FakeAnswer answer;
    GrpcErrorKind kind;
    int status_code;
    std::string message;
  } cases[] = {
      {"unavailable", FakeAnswer::status(vorn::grpc::GrpcCode::kUnavailable, "no leader"),
       GrpcErrorKind::kRpcFailure, GRPC_STATUS_UNAVAILABLE, "no leader"},
      // header { error { type: 13 } }
      {"error type 13", FakeAnswer::raw_response(std::string("\x0a\x04\x12\x02\x08\x0d", 6)),
       GrpcErrorKind::kCodec, 0, "invalid enum value"},
      // A store whose length runs past the body.
      {"cut short", FakeAnswer::raw_response(std::string("\x12\x09\x08\x01", 4)),
       GrpcErrorKind::kCodec, 0, "unexpected EOF"},
      {"OK without a message", FakeAnswer::status(vorn::grpc::GrpcCode::kOk, ""),
       GrpcErrorKind::kCodec, 0, "the response carried no message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case queues its own answer and uses it up with one call, so the cases do not affect one
    // another.
    fake_->push_answer(plaxpb_grpc::kGetStorePath, c.answer);
    auto got = client_.get_store_opt({}, {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().to_string();
    EXPECT_EQ(got.error().status_code(), c.status_code);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// The queue is shut down before the first call, so the stubs must return an error instead of
// parking on a completion that would never come. No answers are queued, because no request may
// reach the fake.
TEST_F(BlockingStubs, AfterShutdownEveryStubFailsWithQueueShutdownAndSendsNothing) {
  env_->shutdown();
  for (const auto& c : stub_cases()) {
    SCOPED_TRACE(c.path);
    auto got = c.call(client_, forwarding());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), GrpcErrorKind::kQueueShutdown);
  }
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(BlockingStubs, ConcurrentCallsThroughOneStubAreIndependent) {
  plaxpb::AllocIdResponse answer;
  answer.set_id(5);
  // A standing answer rather than queued ones: it serves all sixty calls in whatever order the
  // threads make them.
  fake_->set_default_answer(plaxpb_grpc::kAllocIdPath, FakeAnswer::response(answer));
  // Both counts are constexpr, which lets their product initialize a uint64_t in braces below;
  // with plain ints that would be a narrowing error.
  constexpr int kThreads = 6;
  constexpr int kCalls = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const PlaxClient copy = client_;  // copies share the channel and queue
      for (int i = 0; i < kCalls; ++i) {
        plaxpb::AllocIdRequest r;
        // Gives each call its own cluster id from 1 to 60: thread 2 at its fourth call (i = 3)
        // sends 2 * 10 + 3 + 1 = 24.
        set_header(r, header(static_cast<uint64_t>(t * kCalls + i + 1)));
        auto got = copy.alloc_id_opt(r, {});
        if (got.ok() && got.value().id() == 5) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(fake_->call_count(plaxpb_grpc::kAllocIdPath), uint64_t{kThreads * kCalls});
}

// Uses the method record directly instead of a named stub: its encoders and decoders are called by
// hand first, then call_async takes the same record for a real call.
TEST_F(BlockingStubs, TheSharedGetRegionRecordCallsAndCarriesAllFourCodecs) {
  const auto& m = plaxpb_grpc::kGetRegionMethod;
  EXPECT_EQ(m.path, "/plaxpb.PLAX/GetRegion");
  EXPECT_EQ(m.kind, plaxpb_grpc::CallKind::kUnary);
  plaxpb::GetRegionRequest request;
  set_header(request, header(1));
  // The explicit length keeps the zero byte inside the key; built from the literal alone, the
  // string would end after "k".
  request.set_key(std::string("k\0y", 3));
  request.set_need_buckets(true);
  plaxpb::GetRegionResponse answer;
  answer.mutable_region()->set_id(7);
  // One empty key is not the same as no keys: a repeated field keeps the entry, so the codecs must
  // carry it through.
  answer.mutable_buckets()->add_keys("");

  // The request's two codecs and the answer's two give back what went in.
  auto request_bytes = m.encode_request(request);
  // Checked with ASSERT, because value() below may be read only when the encoding succeeded.
  ASSERT_TRUE(request_bytes.ok());
  auto request_back = m.decode_request(request_bytes.value());
  ASSERT_TRUE(request_back.ok());
  EXPECT_EQ(encode(request_back.value()), encode(request));
  auto answer_bytes = m.encode_response(answer);
  ASSERT_TRUE(answer_bytes.ok());

  // The fake replies with the bytes the record's own encoder made, so decoding the reply inside
  // the call completes the round trip for the answer.
  fake_->push_answer(m.path, FakeAnswer::raw_response(answer_bytes.value()));
  // Drives the asynchronous call to its end on this thread, which runs no executor and so may
  // block.
  auto got = dwirl::future::block_on(client_.call_async(m, request, forwarding()));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(encode(got.value()), answer_bytes.value());
  const auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, m.path);
  EXPECT_EQ(calls[0].request, request_bytes.value());
}

// A status other than OK is the answer even when a message came first.
TEST(BlockingStubsStatus, ANonOkStatusWinsOverAMessageSentWithIt) {
  // Declared before the environment and the client, and therefore destroyed after them. This
  // server can send a message and then a failing status, the case where a stub might wrongly
  // return the message.
  testing::TestServer server;
  auto env = Environment::create(1, "plax-status").value();
  PlaxClient client(server.channel(), *env);
  plaxpb::GetAllStoresResponse answer;
  answer.add_stores()->set_id(1);
  server.answer(std::string(plaxpb_grpc::kGetAllStoresPath),
                testing::Answer::reply_then_status(encode(answer), GRPC_STATUS_INTERNAL, "broke"));
  auto got = client.get_all_stores_opt({}, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), GrpcErrorKind::kRpcFailure);
  EXPECT_EQ(got.error().status_code(), GRPC_STATUS_INTERNAL);
  EXPECT_EQ(got.error().message(), "broke");
}

// Compares the hand-kept table with the descriptors in both directions: each declared method must
// have an entry with the same types and kind, and the final count rules out entries that no
// service declares.
TEST(PlaxMethodTable, MatchesTheServicesDeclaredInTheSchema) {
  // Link both packages' descriptors in.
  (void)plaxpb::GetMembersRequest::descriptor();
  (void)resource_manager::TokenBucketsRequest::descriptor();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  size_t declared = 0;
  for (const char* name : {"plaxpb.PLAX", "resource_manager.ResourceManager"}) {
    const auto* service = pool->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      const std::string path = "/" + service->full_name() + "/" + method->name();
      SCOPED_TRACE(path);
      ++declared;
      const plaxpb_grpc::MethodPath* entry = nullptr;
      for (const auto& e : plaxpb_grpc::kMethodPaths) {
        if (e.path == path) entry = &e;
      }
      // Stops the test here when no entry has this path, since the lines below read through the
      // pointer.
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->request_type, method->input_type()->full_name());
      EXPECT_EQ(entry->response_type, method->output_type()->full_name());
      using plaxpb_grpc::CallKind;
      // The kind follows from two flags: a method that streams only from the server is
      // kServerStreaming, one that streams both ways is kDuplexStreaming, and one with neither
      // flag is kUnary.
      const CallKind kind = method->client_streaming()
                                ? (method->server_streaming() ? CallKind::kDuplexStreaming
                                                              : CallKind::kClientStreaming)
                                : (method->server_streaming() ? CallKind::kServerStreaming
                                                              : CallKind::kUnary);
      EXPECT_EQ(entry->kind, kind);
    }
  }
  // The declared paths are distinct and each was found, so equal counts mean the table holds each
  // of them exactly once and nothing else.
  EXPECT_EQ(declared, plaxpb_grpc::kMethodPaths.size());
}

// The check sits in the coroutine body, so it reports on the thread that runs the task, not the
// one that spawned it. `out` must outlive the task; the caller waits for the value before leaving.
dwirl::future::Task<void> note_inside(std::promise<bool>* out) {
  out->set_value(inside_executor());
  co_return;
}

// A completion delivered on a polling thread notes what it saw.
struct InsideProbe final : CqTag {
  // Can be set once only: a second completion would make set_value throw.
  std::promise<bool> seen;
  void complete(bool) override { seen.set_value(inside_executor()); }
};

// Covers the three marks inside_executor() combines, one after the other, after showing that the
// test's own thread and a plain std::thread carry none of them.
TEST(InsideExecutor, HoldsOnRuntimeThreadsPoolTasksAndPollingThreadsAndNowhereElse) {
  EXPECT_FALSE(inside_executor());
  std::thread plain([] { EXPECT_FALSE(inside_executor()); });
  plain.join();

  vorn::testing::TestRuntime rt(1);
  std::promise<bool> on_runtime;
  // The handler refers to a local promise; the get() below waits for it, so the promise is still
  // alive when the handler sets it.
  boost::asio::post(rt.io(), [&] { on_runtime.set_value(inside_executor()); });
  EXPECT_TRUE(on_runtime.get_future().get());

  auto pool = dwirl::pool::Builder("stub-check").max_thread_count(1).build_future_pool();
  ASSERT_TRUE(pool.ok());
  std::promise<bool> in_task;
  auto done = in_task.get_future();
  pool.value()->spawn(note_inside(&in_task));
  // A bounded wait, so a task that never runs fails the test after ten seconds instead of hanging
  // it.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());

  auto env = Environment::create(1, "plax-probe").value();
  auto hold = env->pick_cq()->hold();
  ASSERT_TRUE(hold.ok());
  InsideProbe probe;
  auto polled = probe.seen.get_future();
  ::grpc::Alarm alarm;
  // The alarm is due at once and only serves to put an event on the queue. The cast to CqTag*
  // comes before the conversion to void*, because the tag must be turned back from void* to
  // exactly the type it was made from.
  alarm.Set(hold.value().cq(), gpr_now(GPR_CLOCK_MONOTONIC), static_cast<CqTag*>(&probe));
  ASSERT_EQ(polled.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(polled.get());
}

#ifndef NDEBUG
// Built only without NDEBUG, as the check it relies on does nothing in a release build. The stub
// is called from a handler on the runtime's thread, where it must abort the process rather than
// park.
TEST(InsideExecutorDeathTest, ABlockingStubOnARuntimeThreadStopsADebugBuild) {
  // gRPC's and the runtime's threads are running: the child starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto env = Environment::create(1, "plax-death").value();
        PlaxClient client(::grpc::CreateChannel("127.0.0.1:1", ::grpc::InsecureChannelCredentials()),
                          *env);
        vorn::testing::TestRuntime rt(1);
        std::promise<void> done;
        boost::asio::post(rt.io(), [&] {
          (void)client.alloc_id_opt({}, {});
          // Reached only if the stub returns instead of aborting. It then lets the block finish,
          // so the test reports a missing death rather than waiting forever.
          done.set_value();
        });
        done.get_future().wait();
      },
      "called inside an executor");
}
#endif

}  // namespace
}  // namespace plax_proto::grpc
