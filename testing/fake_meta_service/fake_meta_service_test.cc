/*
 * Tests the fake meta service over a real gRPC channel, with the client's unary_call run on a
 * TestRuntime. Each test gets its own service and channel from SetUp, scripts answers on fake_,
 * sends requests through call(), and then compares what the client saw with what the service
 * recorded. The later tests cover the life cycle: stopping with an answer pending, restarting on
 * the same port, and waiting for requests with a bound.
 */
#include "testing/fake_meta_service/fake_meta_service.h"

#include <thread>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>

#include "testing/ports/ports.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_grpc/client/unary_call.h"
#include "vorn_grpc/codec/decode.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using vorn::grpc::GrpcCode;
using vorn::grpc::GrpcResult;
using vorn::grpc::GrpcStatus;

class FakeMetaServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running with a null fake_. The channel connects
  // lazily, on its first call.
  void SetUp() override {
    auto started = FakeMetaService::start();
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    fake_ = std::move(started).value();
    channel_ = ::grpc::CreateChannel(fake_->endpoint(), ::grpc::InsecureChannelCredentials());
  }

  // One raw call; the response bytes or the status.
  GrpcResult<std::string> call(std::string_view path, std::string body) {
    auto r = runtime_.run(vorn::grpc::unary_call(channel_, std::string(path), std::move(body),
                                                 std::chrono::system_clock::now() + 10s));
    // A call that did not end within the runtime's bound becomes a kUnknown status, so a hang
    // shows up as a failed comparison.
    if (!r) return GrpcStatus{GrpcCode::kUnknown, "the call did not end", {}};
    return std::move(*r);
  }
  GrpcResult<std::string> call(MetaMethod m, const google::protobuf::Message& request) {
    return call(vorn::grpc::meta_method_path(m), vorn::grpc::codec::encode(request));
  }

  // The encoded bytes of a response holding just this status, for comparison with the raw body
  // that call() returns.
  static std::string response_status(vorn::ErrorCode code) {
    vorn::AppendFragMetaResponse r;
    r.set_status(code);
    return vorn::grpc::codec::encode(r);
  }

  TestRuntime runtime_;
  std::unique_ptr<FakeMetaService> fake_;
  std::shared_ptr<::grpc::Channel> channel_;
};

// Script entries go first, in order and once each, then the responder, then
// the default; each method has its own.
TEST_F(FakeMetaServiceTest, AnswersFromScriptThenResponderThenDefault) {
  const MetaMethod m = MetaMethod::kAppendBaseFragMeta;
  vorn::AppendFragMetaResponse not_found;
  not_found.set_status(vorn::ShardNotFound);
  // The three calls below walk down the order: the first takes ShardNotFound, the second kAborted,
  // and the third finds the script empty and gets the TryAgain default.
  fake_->push_answer(m, FakeAnswer::response(not_found));
  fake_->push_answer(m, FakeAnswer::status(GrpcCode::kAborted, "scripted"));
  fake_->set_default_answer(m, FakeAnswer::raw_response(response_status(vorn::TryAgain)));

  vorn::AppendBaseFragMetaRequest req;
  req.set_table_id(4);
  EXPECT_EQ(call(m, req), GrpcResult<std::string>(response_status(vorn::ShardNotFound)));
  EXPECT_EQ(call(m, req), GrpcResult<std::string>(GrpcStatus{GrpcCode::kAborted, "scripted", {}}));
  EXPECT_EQ(call(m, req), GrpcResult<std::string>(response_status(vorn::TryAgain)));
  // Another method is untouched by this one's script and default.
  EXPECT_EQ(call(MetaMethod::kAppendDeltaFragMeta, vorn::AppendDeltaFragMetaRequest()),
            GrpcResult<std::string>(std::string()));

  // The default set above is still in place, so getting this answer shows that a responder
  // outranks it. The cast to a reference throws if the service passes another message type.
  fake_->set_responder(m, [](const google::protobuf::Message& request) {
    const auto& r = dynamic_cast<const vorn::AppendBaseFragMetaRequest&>(request);
    return FakeAnswer::status(GrpcCode::kNotFound, "table " + std::to_string(r.table_id()));
  });
  EXPECT_EQ(call(m, req), GrpcResult<std::string>(GrpcStatus{GrpcCode::kNotFound, "table 4", {}}));

  auto recorded = fake_->decoded_requests<vorn::AppendBaseFragMetaRequest>(m);
  // Three calls came before the responder was set and one after it. The call to the other method
  // brings the total to five and sits at arrival 3, between the third and fourth of these.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[3].table_id(), 4);
  auto all = fake_->all_requests();
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].arrival, i);
  EXPECT_EQ(all[3].method, MetaMethod::kAppendDeltaFragMeta);
}

TEST_F(FakeMetaServiceTest, UndecodableRequestIsRecordedAndRefused) {
  std::string bad("\x0a\x05\x01", 3);  // addr's length runs past the end
  auto r = call(vorn::grpc::meta_method_path(MetaMethod::kWorkerNodeHeartbeat), bad);
  const GrpcStatus* s = std::get_if<GrpcStatus>(&r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, GrpcCode::kInternal);
  // A search with rfind from position 0 is a prefix test. What follows the prefix is the decoder's
  // own text, which is not pinned here.
  EXPECT_EQ(s->message.rfind("failed to decode Protobuf message: ", 0), 0u) << s->message;

  auto recorded = fake_->requests(MetaMethod::kWorkerNodeHeartbeat);
  ASSERT_EQ(recorded.size(), 1u);
  // The raw body is kept even though no message could be built from it.
  EXPECT_EQ(recorded[0].bytes, bad);
  EXPECT_EQ(recorded[0].message, nullptr);
  EXPECT_FALSE(recorded[0].decode_error.empty());
}

TEST_F(FakeMetaServiceTest, UnknownPathIsUnimplementedAndNotRecorded) {
  auto r = call("/vorn.MetaService/RemoveWorker", "");
  const GrpcStatus* s = std::get_if<GrpcStatus>(&r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, GrpcCode::kUnimplemented);
  // The path is refused before any recording takes place, so even the list over all methods stays
  // empty.
  EXPECT_TRUE(fake_->all_requests().empty());
}

TEST_F(FakeMetaServiceTest, StatusMetadataTravelsAsTrailers) {
  fake_->push_answer(MetaMethod::kWorkerNodeHeartbeat,
                     FakeAnswer::status(GrpcStatus{GrpcCode::kUnavailable, "not leader",
                                                   {{"x-leader", "10.0.0.7:8080"}}}));
  auto r = call(MetaMethod::kWorkerNodeHeartbeat, vorn::WorkerNodeHeartbeatRequest());
  const GrpcStatus* s = std::get_if<GrpcStatus>(&r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, GrpcCode::kUnavailable);
  EXPECT_EQ(s->message, "not leader");
  // Exactly one entry also shows that no transport header is passed on as if it were scripted
  // metadata.
  ASSERT_EQ(s->metadata.size(), 1u);
  EXPECT_EQ(s->metadata[0], std::make_pair(std::string("x-leader"), std::string("10.0.0.7:8080")));
}

// Stopping cuts a delayed answer short, so a test never waits out its delay.
TEST_F(FakeMetaServiceTest, StopEndsCallsWaitingForADelayedAnswer) {
  fake_->push_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::success().after(600s));
  // Spawned with a future, so this thread stays free to stop the service while the call is
  // pending. Delay and deadline are both 600 seconds, so neither can end the call within the 10
  // seconds waited below; only the stop can.
  auto pending = boost::asio::co_spawn(
      runtime_.io(),
      vorn::grpc::unary_call(channel_,
                             std::string(vorn::grpc::meta_method_path(MetaMethod::kWorkerNodeHeartbeat)),
                             "", std::chrono::system_clock::now() + 600s),
      boost::asio::use_future);
  // The request must have arrived before the stop. Otherwise the call could fail for lack of a
  // server and the delayed answer would not be tested.
  ASSERT_TRUE(fake_->wait_for_requests(MetaMethod::kWorkerNodeHeartbeat, 1, 10s));
  fake_->stop();
  auto r = TestRuntime::wait(std::move(pending), 10s);
  ASSERT_TRUE(r.has_value()) << "the call outlived the service";
  // Any status will do; what matters is that the call ended without a response.
  EXPECT_NE(std::get_if<GrpcStatus>(&*r), nullptr);
}

// While stopped, the port is held: no other test's server can start on it
// and answer this service's clients, or keep it from coming back.
TEST_F(FakeMetaServiceTest, AStoppedServiceHoldsItsPortAndServesOnItAgainAfterRestart) {
  const MetaMethod m = MetaMethod::kWorkerNodeHeartbeat;
  // This call also connects the channel, so the stop below breaks a connection in use.
  auto up = call(m, vorn::WorkerNodeHeartbeatRequest());
  ASSERT_EQ(std::get_if<GrpcStatus>(&up), nullptr);
  fake_->stop();
  EXPECT_TRUE(port_bound(fake_->port()));
  auto down = call(m, vorn::WorkerNodeHeartbeatRequest());
  ASSERT_NE(std::get_if<GrpcStatus>(&down), nullptr);
  // A held port has no server behind it, so the client sees kUnavailable rather than an answer.
  EXPECT_EQ(std::get_if<GrpcStatus>(&down)->code, GrpcCode::kUnavailable);

  auto st = fake_->restart();
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  // The channel waits out its reconnect backoff before it tries again.
  bool served = false;
  // Each failed try is followed by a 50 ms pause, and the loop gives up after 60 seconds, so a
  // service that does not come back fails the test instead of hanging it.
  for (auto until = std::chrono::steady_clock::now() + 60s; !served && std::chrono::steady_clock::now() < until;) {
    auto again = call(m, vorn::WorkerNodeHeartbeatRequest());
    served = std::get_if<GrpcStatus>(&again) == nullptr;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  // The two are the call before the stop and the one served after the restart. Tries that failed
  // in between reached no server and left no recording.
  EXPECT_EQ(fake_->requests(m).size(), 2u) << "recordings go on over the restart";
}

TEST_F(FakeMetaServiceTest, WaitForRequestsGivesUpAtItsTimeout) {
  EXPECT_FALSE(fake_->wait_for_requests(MetaMethod::kFinishCompactFragments, 1, 50ms));
  auto r = call(MetaMethod::kFinishCompactFragments, vorn::FinishCompactFragRequest());
  ASSERT_EQ(std::get_if<GrpcStatus>(&r), nullptr);
  // The call has already finished, so its request is recorded and this returns without waiting.
  // The next line asks for a second request that never comes and must run into its timeout.
  EXPECT_TRUE(fake_->wait_for_requests(MetaMethod::kFinishCompactFragments, 1, 10s));
  EXPECT_FALSE(fake_->wait_for_requests(MetaMethod::kFinishCompactFragments, 2, 50ms));
}

}  // namespace
}  // namespace vorn::testing
