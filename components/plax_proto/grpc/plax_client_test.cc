/*
 * Runs the client and the streams it opens against an in-process gRPC server on the loopback
 * address, checking both what the caller gets and what the server recorded. A test stores a canned
 * answer for a path, drives a task with block_on or a single poll, then looks at the recordings.
 * The answer has to be stored first, because the server copies it when the call arrives.
 * Cancellation reaches the server asynchronously, so those checks wait on a predicate instead of
 * reading the recordings at once. gtest builds a new fixture for each test, so no recording or
 * shutdown carries over.
 */
#include "plax_proto/grpc/plax_client.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "plax_proto/grpc/test_server.h"

namespace plax_proto::grpc {
namespace {

using plaxpb_grpc::kGetMembersPath;
using testing::Answer;
using testing::RecordedCall;
using testing::TestServer;
using namespace std::chrono_literals;

// gRPC accepts only lowercase metadata keys, and the server records the key as received, so the
// same constant serves for sending and for lookup.
const std::string kForwardKey = "plax-forwarded-host";
const std::string kForwardValue = "10.0.0.9:2379";

CallOptions forwarding_options() {
  CallOptions o;
  o.metadata.emplace_back(kForwardKey, kForwardValue);
  return o;
}

std::string encode(const google::protobuf::Message& m) { return encode_body(m).value(); }

plaxpb::GetMembersResponse members_answer() {
  plaxpb::GetMembersResponse r;
  r.mutable_header()->set_cluster_id(7);
  auto* m1 = r.add_members();
  m1->set_name("m1");
  m1->set_member_id(11);
  m1->add_client_urls("http://127.0.0.1:2379");
  // Adding m2 does not move m1: a repeated message field keeps its elements at stable addresses,
  // so the pointer is still good for the copy into the leader.
  r.add_members()->set_name("m2");
  *r.mutable_leader() = *m1;
  return r;
}

// Counts exact path matches, so a caller can wait for its own call while recordings of earlier
// calls on other paths are still in the list.
size_t calls_on(const std::vector<RecordedCall>& calls, const std::string& path) {
  size_t n = 0;
  for (const auto& c : calls) n += c.path == path;
  return n;
}

class PlaxClientTest : public ::testing::Test {
 protected:
  // The order of the members matters: the client is built from the server's channel and the
  // environment, so both must exist first. Destruction runs the other way, client before
  // environment before server.
  PlaxClientTest() : env_(Environment::create(1, "plax").value()), client_(server_.channel(), *env_) {}

  TestServer server_;
  std::shared_ptr<Environment> env_;
  plaxpb_grpc::PlaxClient client_;
};

TEST_F(PlaxClientTest, GetMembersSendsAnEmptyBodyWithTheOptionsMetadataAndDecodesTheAnswer) {
  const plaxpb::GetMembersResponse answer = members_answer();
  server_.answer(std::string(kGetMembersPath), Answer::reply(encode(answer)));

  auto got = dwirl::future::block_on(
      client_.get_members_async(plaxpb::GetMembersRequest(), forwarding_options()));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got.value(), answer))
      << got.value().ShortDebugString();

  const auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, kGetMembersPath);
  // No wait is needed here: the server records the request before it handles the end of writes
  // that triggers the reply, so a received answer implies a recorded request.
  ASSERT_EQ(calls[0].requests.size(), 1u);
  // A request with no field set serializes to zero bytes, yet it still travels as one message: one
  // recorded entry that is empty, not an empty list.
  EXPECT_EQ(calls[0].requests[0], "");
  auto fwd = calls[0].metadata.find(kForwardKey);
  ASSERT_NE(fwd, calls[0].metadata.end());
  EXPECT_EQ(fwd->second, kForwardValue);
}

TEST_F(PlaxClientTest, EveryWayAUnaryCallFailsIsItsOwnGrpcError) {
  struct Case {
    const char* name;
    Answer answer;
    // Left empty, the call gets no timeout. Only the case whose answer never comes sets one, since
    // block_on would otherwise wait forever.
    std::optional<std::chrono::milliseconds> timeout;
    GrpcErrorKind kind;
    // Codec failures are expected to report 0 here; the RPC failures report the status code that
    // ended the call.
    int status_code;
    std::string message;
  };
  const Case cases[] = {
      // A members entry whose length runs past the body.
      {"body cut short", Answer::reply(std::string("\x12\x05\x0a\x01", 4)), {},
       GrpcErrorKind::kCodec, 0, "unexpected EOF"},
      // header { error { type: 13 } }: one past the last ErrorType.
      {"unknown header error type", Answer::reply(std::string("\x0a\x04\x12\x02\x08\x0d", 6)), {},
       GrpcErrorKind::kCodec, 0, "invalid enum value"},
      // OK without a message is no answer at all, not an empty one.
      {"OK without a message", Answer::ok_no_message(), {}, GrpcErrorKind::kCodec, 0,
       "the response carried no message"},
      {"failed status", Answer::status(14, "leader gone"), {}, GrpcErrorKind::kRpcFailure, 14,
       "leader gone"},
      {"no answer within the timeout", Answer::never(), 200ms, GrpcErrorKind::kRpcFailure, 4,
       "Deadline Exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's answer for the same path. Earlier calls are unaffected, as each
    // took its own copy on arrival.
    server_.answer(std::string(kGetMembersPath), c.answer);
    CallOptions options;
    options.timeout = c.timeout;
    auto got = dwirl::future::block_on(client_.get_members_async({}, options));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().to_string();
    EXPECT_EQ(got.error().status_code(), c.status_code);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // An empty body is a valid, all-default answer.
  server_.answer(std::string(kGetMembersPath), Answer::reply(""));
  // Differs from the OK without a message above: here a message of zero bytes does arrive, and it
  // decodes with every field unset.
  auto empty = dwirl::future::block_on(client_.get_members_async({}, {}));
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_FALSE(empty.value().has_leader());
}

TEST_F(PlaxClientTest, AUnaryTaskSendsNothingBeforeItsFirstPollAndCancelsTheCallWhenDropped) {
  server_.answer(std::string(kGetMembersPath), Answer::never());
  {
    // Destroyed without a poll. The count of exactly one call at the end of the test shows that
    // this task never reached the server.
    auto never_polled = client_.get_members_async({}, {});
  }
  {
    auto task = client_.get_members_async({}, {});
    // One poll is enough to start the call and nobody waits for a wake-up, so a waker that does
    // nothing will do.
    const auto waker = dwirl::future::Waker::noop();
    dwirl::future::Context cx(waker);
    ASSERT_TRUE(task.poll(cx).is_pending());
    // The server must have recorded the call before the task is dropped; a cancellation that
    // overtook the call's arrival could leave nothing to observe.
    ASSERT_TRUE(server_.wait_for([](const auto& calls) { return calls.size() == 1; }));
  }
  // The dropped task's call is cancelled; its state drains on the polling thread.
  EXPECT_TRUE(server_.wait_for(
      [](const auto& calls) { return calls.size() == 1 && calls[0].cancelled && calls[0].done; }));
  EXPECT_EQ(server_.calls().size(), 1u);
}

// Each opener makes exactly one call on its own path, carrying the options'
// metadata, and sends no message; releasing both ends cancels it.
TEST_F(PlaxClientTest, EachOpenerMakesOneIdleCallOnItsPath) {
  resource_manager_grpc::ResourceManagerClient rm(client_.channel(), *env_);
  // Opens a stream on `path`, waits until the server has seen its call, then
  // releases both ends.
  using Opener = std::function<bool(const std::string& path)>;
  // The opened result is a temporary of the caller's return statement, so both stream ends stay
  // alive during the wait and are released as that statement finishes. This release is what
  // cancels the call.
  auto seen = [this](const auto& opened, const std::string& path) {
    return opened.ok() &&
           server_.wait_for([&](const auto& calls) { return calls_on(calls, path) == 1; });
  };
  const std::pair<std::string, Opener> cases[] = {
      {"/plaxpb.PLAX/Tso", [&](auto& p) { return seen(client_.tso_opt(forwarding_options()), p); }},
      {"/plaxpb.PLAX/RegionHeartbeat",
       [&](auto& p) { return seen(client_.region_heartbeat_opt(forwarding_options()), p); }},
      {"/plaxpb.PLAX/ReportBuckets",
       [&](auto& p) { return seen(client_.report_buckets_opt(forwarding_options()), p); }},
      {"/resource_manager.ResourceManager/AcquireTokenBuckets",
       [&](auto& p) { return seen(rm.acquire_token_buckets_opt(forwarding_options()), p); }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [path, open] = cases[i];
    SCOPED_TRACE(path);
    ASSERT_TRUE(open(path));
    // Recordings pile up over the cases, so case i owns entry i: for the third case, i is 2, three
    // calls must exist and calls[2] must be cancelled and done. A second call by an opener would
    // break the count.
    ASSERT_TRUE(server_.wait_for([&](const auto& calls) {
      return calls.size() == i + 1 && calls[i].cancelled && calls[i].done;
    }));
    const RecordedCall call = server_.calls()[i];
    EXPECT_EQ(call.path, path);
    EXPECT_TRUE(call.requests.empty());
    auto fwd = call.metadata.find(kForwardKey);
    ASSERT_NE(fwd, call.metadata.end());
    EXPECT_EQ(fwd->second, kForwardValue);
  }
}

TEST_F(PlaxClientTest, AfterShutdownEveryCallFailsWithQueueShutdownAndReachesNoServer) {
  resource_manager_grpc::ResourceManagerClient rm(client_.channel(), *env_);
  // From here on no hold on the completion queue is granted, and open_stream_call gives up before
  // it creates a call.
  env_->shutdown();

  auto unary = dwirl::future::block_on(client_.get_members_async({}, {}));
  ASSERT_FALSE(unary.ok());
  EXPECT_EQ(unary.error().kind(), GrpcErrorKind::kQueueShutdown);
  // Copies the error out so that the table below holds plain errors and no open streams; nullopt
  // marks an opener that unexpectedly succeeded.
  auto error_of = [](const auto& opened) -> std::optional<GrpcError> {
    if (opened.ok()) return std::nullopt;
    return opened.error();
  };
  const std::pair<const char*, std::optional<GrpcError>> openers[] = {
      {"tso", error_of(client_.tso_opt({}))},
      {"region heartbeat", error_of(client_.region_heartbeat_opt({}))},
      {"report buckets", error_of(client_.report_buckets_opt({}))},
      {"token buckets", error_of(rm.acquire_token_buckets_opt({}))},
  };
  for (const auto& [name, error] : openers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), GrpcErrorKind::kQueueShutdown);
  }
  EXPECT_TRUE(server_.calls().empty());
}

TEST_F(PlaxClientTest, TsoStreamCarriesRequestsAndResponsesAndEndsAfterTheEndOfWrites) {
  plaxpb::TsoResponse answer;
  answer.set_count(1);
  answer.mutable_timestamp()->set_physical(1000);
  answer.mutable_timestamp()->set_logical(3);
  // The echo answer sends this fixed body once for every request it reads, not the request itself,
  // and finishes with OK after the end of writes.
  server_.answer("/plaxpb.PLAX/Tso", Answer::echo(encode(answer)));

  auto opened = client_.tso_opt({});
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto& [sender, receiver] = opened.value();
  plaxpb::TsoRequest request;
  request.mutable_header()->set_cluster_id(1);
  request.set_count(1);

  auto sent = dwirl::future::block_on(sender.send(request));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  auto first = dwirl::future::block_on(receiver.next());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(first.value()->timestamp().physical(), 1000);
  EXPECT_EQ(first.value()->timestamp().logical(), 3);

  // Closing lets the server finish the call. The next read then finds no message, fetches the
  // final status, and turns OK into nullopt.
  ASSERT_TRUE(dwirl::future::block_on(sender.close()).ok());
  auto end = dwirl::future::block_on(receiver.next());
  ASSERT_TRUE(end.ok()) << end.error().to_string();
  EXPECT_FALSE(end.value().has_value());
  // After the end every read gives the end again.
  auto again = dwirl::future::block_on(receiver.next());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().has_value());

  const auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].requests.size(), 1u);
  // The server sees the plain serialized request: a header with cluster id 1, then count 1, six
  // bytes in all.
  EXPECT_EQ(calls[0].requests[0], std::string("\x0a\x02\x08\x01\x10\x01", 6));
  EXPECT_FALSE(calls[0].cancelled);
}

TEST_F(PlaxClientTest, StreamReceiversReportFailedStatusesAndUndecodableMessages) {
  // These bytes pass through the transport like any other message and are rejected only when the
  // receiver decodes them as a TsoResponse, hence a codec error and not an RPC failure.
  server_.answer("/plaxpb.PLAX/Tso", Answer::echo("\x1a\x07"));
  auto tso = client_.tso_opt({});
  ASSERT_TRUE(tso.ok());
  ASSERT_TRUE(dwirl::future::block_on(tso.value().sender.send({})).ok());
  auto bad = dwirl::future::block_on(tso.value().receiver.next());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), GrpcErrorKind::kCodec);

  server_.answer("/plaxpb.PLAX/ReportBuckets", Answer::status(9, "no buckets"));
  auto buckets = client_.report_buckets_opt({});
  ASSERT_TRUE(buckets.ok());
  ASSERT_TRUE(dwirl::future::block_on(buckets.value().sender.send({})).ok());
  // The server sends its status only once the client has ended its writes, so without this close
  // the response below would never complete.
  ASSERT_TRUE(dwirl::future::block_on(buckets.value().sender.close()).ok());
  auto refused = dwirl::future::block_on(buckets.value().receiver.response());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), GrpcErrorKind::kRpcFailure);
  EXPECT_EQ(refused.error().status_code(), 9);
  EXPECT_EQ(refused.error().message(), "no buckets");
}

// A cancelled call fails both ends instead of leaving them waiting: the Tso
// worker's loops end on exactly these failures.
TEST_F(PlaxClientTest, AfterCancelBothEndsOfAStreamFail) {
  server_.answer("/plaxpb.PLAX/Tso", Answer::echo(""));
  auto tso = client_.tso_opt({});
  ASSERT_TRUE(tso.ok());
  auto& [sender, receiver] = tso.value();
  // Makes sure that the cancel hits a call that has already reached the server, not one still
  // being started.
  ASSERT_TRUE(server_.wait_for([](const auto& calls) { return calls.size() == 1; }));
  sender.cancel();

  // Only the kind is compared for the sender: a failed write builds its own error with an unknown
  // status. The real final status, CANCELLED, goes to the receiver, which reads it below.
  auto sent = dwirl::future::block_on(sender.send({}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), GrpcErrorKind::kRpcFailure);
  auto read = dwirl::future::block_on(receiver.next());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), GrpcErrorKind::kRpcFailure);
  EXPECT_EQ(read.error().status_code(), GRPC_STATUS_CANCELLED);
}

TEST_F(PlaxClientTest, ReportBucketsYieldsTheOneResponseAfterTheEndOfWrites) {
  plaxpb::ReportBucketsResponse answer;
  answer.mutable_header()->set_cluster_id(5);
  server_.answer("/plaxpb.PLAX/ReportBuckets", Answer::reply(encode(answer)));
  auto opened = client_.report_buckets_opt({});
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(dwirl::future::block_on(opened.value().sender.send({})).ok());
  ASSERT_TRUE(dwirl::future::block_on(opened.value().sender.close()).ok());
  // Reads twice underneath: once for the message and once for the final status, and the message
  // counts only if that status is OK.
  auto got = dwirl::future::block_on(opened.value().receiver.response());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got.value().header().cluster_id(), 5u);
}

}  // namespace
}  // namespace plax_proto::grpc
