/*
 * Drives the real client against an in-process fake meta service over a loopback connection. A
 * test scripts the fake's answer for a method, runs the operation to its end on a test runtime,
 * and then checks the outcome and, where it matters, what the fake received. Answers must be
 * pushed before the call that is to get them. The tests cover round trips, statuses, undecodable
 * responses, timeouts and cancellation; the last ones work without the fake, on a port with no
 * listener and on input that connect() refuses.
 */
#include "vorn_grpc/client/meta_service_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_grpc/codec/decode.h"

namespace vorn::grpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using vorn::testing::FakeAnswer;
using vorn::testing::FakeMetaService;
using vorn::testing::TestRuntime;

using namespace std::chrono_literals;

// Takes ints so that values above 127, such as 0xff, can be listed without a narrowing error; the
// cast to char keeps their bit pattern.
std::string bytes_of(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Compares field by field, since protobuf messages have no operator==.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// The path also goes into the segment id, so fragments made from different paths differ in a
// nested message too, and a mix-up of the two shows in the comparison.
vorn::FragMeta frag(const std::string& path) {
  vorn::FragMeta f;
  f.set_format_version(1);
  f.set_frag_path(path);
  f.add_segs()->set_seg_id("seg-" + path);
  f.mutable_property()->set_count(3);
  return f;
}

// Gives each test its own fake and client, so scripted answers and recorded requests do not carry
// over between tests. Members are destroyed in reverse order: the client first, then the fake, and
// the runtime last.
class MetaServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeMetaService::start();
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    fake_ = std::move(started).value();
    // options() is virtual and is called from SetUp, not from a constructor, so the override of a
    // derived fixture takes effect here.
    auto client = MetaServiceClient::connect("http://" + fake_->endpoint(), options());
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    client_.emplace(std::move(client).value());
  }

  // Override to run the same setup with other client options.
  virtual MetaServiceClientOptions options() const { return {}; }

  // The heartbeat's outcome for a response body of exactly `raw`.
  GrpcResult<vorn::WorkerNodeHeartbeatResponse> heartbeat_answered_with(std::string raw) {
    fake_->push_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::raw_response(std::move(raw)));
    auto r = runtime_.run(client_->worker_node_heartbeat(vorn::WorkerNodeHeartbeatRequest()));
    // An empty result means the runtime gave up waiting. It is recorded as a failure here and
    // turned into a status, so the caller still has an outcome to inspect.
    EXPECT_TRUE(r.has_value()) << "the call did not end";
    return r ? std::move(*r) : GrpcStatus{GrpcCode::kUnknown, "no outcome", {}};
  }

  TestRuntime runtime_;
  std::unique_ptr<FakeMetaService> fake_;
  // Optional because the client has no default constructor: it can only come from connect(), which
  // runs in SetUp.
  std::optional<MetaServiceClient> client_;
};

// Each operation: the request arrives on its method's path with exactly the
// bytes of the request, and the scripted response comes back decoded.
TEST_F(MetaServiceClientTest, EachOperationSendsItsRequestAndDecodesItsResponse) {
  // One row per operation. Messages are held by their base class so that requests and responses of
  // different types fit into one table.
  struct Case {
    MetaMethod method;
    std::shared_ptr<google::protobuf::Message> request;
    std::shared_ptr<google::protobuf::Message> response;
    // Runs the operation; gives the decoded response or the status.
    std::function<std::optional<GrpcResult<std::shared_ptr<google::protobuf::Message>>>()> call;
  };

  auto heartbeat_req = std::make_shared<vorn::WorkerNodeHeartbeatRequest>();
  heartbeat_req->set_addr("127.0.0.1:9000");
  heartbeat_req->mutable_node_status()->set_cpu_usage(0.25);
  auto* shard = heartbeat_req->add_shards();
  shard->set_shard_id(7);
  shard->set_start_key("a");
  heartbeat_req->add_import_tasks()->set_frag_prefix("s3://bucket/prefix");
  auto heartbeat_resp = std::make_shared<vorn::WorkerNodeHeartbeatResponse>();
  heartbeat_resp->add_to_add_shards()->mutable_shard()->set_shard_id(9);
  heartbeat_resp->add_to_remove_shards(3);
  heartbeat_resp->add_to_remove_shards(4);

  auto base_req = std::make_shared<vorn::AppendBaseFragMetaRequest>();
  // A negative id checks that the sign survives encoding and decoding.
  base_req->set_table_id(-5);
  base_req->set_index_id(6);
  *base_req->add_frag_metas() = frag("base-1");
  // A business failure is a response like any other, not an error.
  auto base_resp = std::make_shared<vorn::AppendFragMetaResponse>();
  // Non-zero statuses are used in these responses so that a client which turned them into errors,
  // or dropped the field, would fail the comparison.
  base_resp->set_status(vorn::ShardNotFound);

  auto delta_req = std::make_shared<vorn::AppendDeltaFragMetaRequest>();
  delta_req->set_table_id(1);
  delta_req->set_index_id(2);
  delta_req->set_shard_id(3);
  delta_req->set_shard_writer("127.0.0.1:9000");
  *delta_req->add_frag_metas() = frag("delta-1");
  delta_req->set_last_cdc_file("cdc/000042.log");
  auto delta_resp = std::make_shared<vorn::AppendFragMetaResponse>();
  delta_resp->set_status(vorn::FragRangeMismatch);

  auto compact_req = std::make_shared<vorn::FinishCompactFragRequest>();
  compact_req->set_addr("127.0.0.1:9000");
  compact_req->mutable_shard()->set_shard_id(3);
  compact_req->set_seq(11);
  compact_req->set_leader_term("term-4");
  *compact_req->add_input_frags() = frag("in-1");
  *compact_req->add_input_frags() = frag("in-2");
  *compact_req->add_output_frags() = frag("out-1");
  auto compact_resp = std::make_shared<vorn::FinishCompactFragResponse>();
  compact_resp->set_status(vorn::CompactionNotFound);

  auto import_req = std::make_shared<vorn::FinishImportPartitionBuildRequest>();
  import_req->set_table_id(1);
  import_req->set_index_id(2);
  import_req->set_task_id(77);
  import_req->set_status(vorn::UnknownError);
  import_req->set_error_message("disk full");
  auto import_resp = std::make_shared<vorn::FinishImportResponse>();
  import_resp->set_status(vorn::TryAgain);
  import_resp->set_error_message("leader changing");

  // Turns an operation's typed outcome into the table's common form.
  auto erase = [](auto outcome) {
    using Out = std::optional<GrpcResult<std::shared_ptr<google::protobuf::Message>>>;
    // Three cases are kept apart: no outcome (the call did not end), a status, and a response. The
    // response is moved into a shared_ptr of its own type, read from the variant's first
    // alternative, and then converts to the base class pointer.
    if (!outcome) return Out();
    if (auto* s = std::get_if<GrpcStatus>(&*outcome)) return Out(*s);
    using Resp = std::variant_alternative_t<0, std::decay_t<decltype(*outcome)>>;
    return Out(std::make_shared<Resp>(std::get<0>(std::move(*outcome))));
  };
  const MetaServiceClient& client = *client_;
  // The lambdas capture the requests by reference, so they must run while this test's locals are
  // alive, as they do in the loop below.
  std::vector<Case> cases = {
      {MetaMethod::kWorkerNodeHeartbeat, heartbeat_req, heartbeat_resp,
       [&] {
         return erase(runtime_.run(client.worker_node_heartbeat(
             static_cast<const vorn::WorkerNodeHeartbeatRequest&>(*heartbeat_req))));
       }},
      {MetaMethod::kAppendBaseFragMeta, base_req, base_resp,
       [&] {
         return erase(runtime_.run(client.append_base_frag_meta(
             static_cast<const vorn::AppendBaseFragMetaRequest&>(*base_req))));
       }},
      {MetaMethod::kAppendDeltaFragMeta, delta_req, delta_resp,
       [&] {
         return erase(runtime_.run(client.append_delta_frag_meta(
             static_cast<const vorn::AppendDeltaFragMetaRequest&>(*delta_req))));
       }},
      {MetaMethod::kFinishCompactFragments, compact_req, compact_resp,
       [&] {
         return erase(runtime_.run(client.finish_compact_fragments(
             static_cast<const vorn::FinishCompactFragRequest&>(*compact_req))));
       }},
      {MetaMethod::kFinishImportPartitionBuild, import_req, import_resp,
       [&] {
         return erase(runtime_.run(client.finish_import_partition_build(
             static_cast<const vorn::FinishImportPartitionBuildRequest&>(*import_req))));
       }},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(meta_method_path(c.method)));
    // The answer is queued for this row's method only, so a call sent on another method's path
    // would not pick it up.
    fake_->push_answer(c.method, FakeAnswer::response(*c.response));
    auto outcome = c.call();
    ASSERT_TRUE(outcome.has_value()) << "the call did not end";
    if (auto* s = std::get_if<GrpcStatus>(&*outcome)) FAIL() << s->message;
    EXPECT_TRUE(same(*std::get<0>(*outcome), *c.response))
        << std::get<0>(*outcome)->DebugString();

    auto received = fake_->requests(c.method);
    // Exactly one request shows that the client neither repeated the call nor sent it on a second
    // path.
    ASSERT_EQ(received.size(), 1u);
    // Comparing raw bytes as well as the decoded message catches a change in encoding that would
    // still decode to equal fields.
    EXPECT_EQ(received[0].bytes, codec::encode(*c.request));
    // Arrival numbers run across all methods: the rows send one request each in order, so row 0
    // expects 0 and row 4 expects 4.
    EXPECT_EQ(received[0].arrival, i);
    ASSERT_NE(received[0].message, nullptr) << received[0].decode_error;
    EXPECT_TRUE(same(*received[0].message, *c.request));
  }
}

// With nothing pushed, the fake answers with a success response, which other tests may rely on
// when the answer does not matter.
TEST_F(MetaServiceClientTest, UnscriptedCallGetsSuccess) {
  auto r = runtime_.run(client_->append_base_frag_meta(vorn::AppendBaseFragMetaRequest()));
  ASSERT_TRUE(r.has_value());
  // The text after << is evaluated only when the assertion fails, that is, when the pointer is not
  // null.
  ASSERT_EQ(failed_status(*r), nullptr) << failed_status(*r)->message;
  EXPECT_EQ(std::get<0>(*r).status(), vorn::Success);
}

// The meta service's status reaches the caller as sent. Unavailable is in
// the table because a client that took every 14 for a connection failure
// would rewrite it.
TEST_F(MetaServiceClientTest, ServerStatusPassesUnchanged) {
  // The last two rows copy the wording the client uses for its own failures, to show that it does
  // not treat a peer's status differently because of its text.
  const GrpcStatus statuses[] = {
      {GrpcCode::kUnavailable, "meta service is electing a leader", {{"x-leader", "10.0.0.2:8080"}}},
      {GrpcCode::kInvalidArgument, "addr is empty", {}},
      {GrpcCode::kInternal, "failed to decode Protobuf message: invalid varint", {}},
      {GrpcCode::kUnknown, "Service was not ready: something upstream", {}},
  };
  for (const auto& sent : statuses) {
    SCOPED_TRACE(sent.message);
    fake_->push_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::status(sent));
    auto r = runtime_.run(client_->worker_node_heartbeat(vorn::WorkerNodeHeartbeatRequest()));
    ASSERT_TRUE(r.has_value());
    const GrpcStatus* got = failed_status(*r);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->code, sent.code);
    EXPECT_EQ(got->message, sent.message);
    for (const auto& entry : sent.metadata) {
      // Contains, not equality: the transport may add trailing entries of its own beside the ones
      // sent.
      EXPECT_THAT(got->metadata, ::testing::Contains(Pair(entry.first, entry.second)));
    }
  }
}

// Responses that do not decode fail the call with 13 and the decoder's text.
// A heartbeat whose second shard to add is broken fails as a whole, so none
// of its shards (the first one is fine) can be applied.
TEST_F(MetaServiceClientTest, MalformedResponseFailsWithDecodeText) {
  // The status an operation ended with; nullopt for a response or no end.
  auto status_of = [](auto outcome) -> std::optional<GrpcStatus> {
    // Folds "did not end" and "gave a response" into nullopt, since either one means that the
    // expected failure is missing.
    if (!outcome || !failed_status(*outcome)) return std::nullopt;
    return *failed_status(*outcome);
  };
  const MetaServiceClient& client = *client_;
  struct Case {
    const char* name;
    MetaMethod method;
    std::string raw;
    std::function<std::optional<GrpcStatus>()> call;
    const char* decode_text;
  };
  // In each expected text the path starts at the innermost field and works outwards, ending with
  // the reason.
  const Case cases[] = {
      // Shard 7 (valid), then a shard whose header's field 1 has wire type 2.
      {"heartbeat with a broken shard to add", MetaMethod::kWorkerNodeHeartbeat,
       bytes_of({0x12, 0x04, 0x0a, 0x02, 0x08, 0x07, 0x12, 0x04, 0x0a, 0x02, 0x0a, 0x00}),
       [&] {
         return status_of(runtime_.run(client.worker_node_heartbeat({})));
       },
       "ShardManifestHeader.shard_id: AddShardRequest.shard: "
       "WorkerNodeHeartbeatResponse.to_add_shards: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"append with a length-delimited status", MetaMethod::kAppendDeltaFragMeta,
       bytes_of({0x0a, 0x00}),
       [&] { return status_of(runtime_.run(client.append_delta_frag_meta({}))); },
       "AppendFragMetaResponse.status: invalid wire type: LengthDelimited (expected Varint)"},
      {"import answer with a non-UTF-8 explanation", MetaMethod::kFinishImportPartitionBuild,
       bytes_of({0x12, 0x02, 0xff, 0xfe}),
       [&] { return status_of(runtime_.run(client.finish_import_partition_build({}))); },
       "FinishImportResponse.error_message: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes go out as a raw response because a message object could not be made to serialize
    // into these malformed forms.
    fake_->push_answer(c.method, FakeAnswer::raw_response(c.raw));
    std::optional<GrpcStatus> got = c.call();
    ASSERT_TRUE(got.has_value()) << "no failure status";
    EXPECT_EQ(got->code, GrpcCode::kInternal);
    EXPECT_EQ(got->message, std::string("failed to decode Protobuf message: ") + c.decode_text);
  }
}

// Protobuf parsers must accept a repeated number field packed, unpacked, or both in one message.
// The elements are joined in wire order, whichever form each came in.
TEST_F(MetaServiceClientTest, RemovedShardsReadPackedAndUnpacked) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<uint64_t> ids;
  };
  // The id 150 does not fit into seven bits, so the last row also needs a two-byte varint inside a
  // packed run.
  const Case cases[] = {
      {"packed", bytes_of({0x1a, 0x03, 0x01, 0x02, 0x03}), {1, 2, 3}},
      {"unpacked", bytes_of({0x18, 0x01, 0x18, 0x02, 0x18, 0x03}), {1, 2, 3}},
      {"packed then unpacked", bytes_of({0x1a, 0x02, 0x01, 0x02, 0x18, 0x03}), {1, 2, 3}},
      {"unpacked then packed", bytes_of({0x18, 0x09, 0x1a, 0x02, 0x96, 0x01}), {9, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = heartbeat_answered_with(c.raw);
    ASSERT_EQ(failed_status(r), nullptr) << failed_status(r)->message;
    const auto& got = std::get<0>(r).to_remove_shards();
    // Comparing vectors checks the order and number of ids, not just which ones are present.
    EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.end()), c.ids);
  }
}

// Sets only the call timeout. The connect timeout keeps its 10 s default, but the client cuts the
// wait off at the call's deadline, so 300 ms bounds both.
class ShortTimeoutClientTest : public MetaServiceClientTest {
 protected:
  MetaServiceClientOptions options() const override {
    MetaServiceClientOptions o;
    o.call_timeout = 300ms;
    return o;
  }
};

// A meta service slower than the call timeout: the caller gets 4 and no
// answer arrives later.
TEST_F(ShortTimeoutClientTest, SlowAnswerEndsAtTheCallTimeout) {
  // The answer is due after 60 s, far past the 300 ms limit, so only the deadline can end this
  // call. Code 4 also shows that the channel was READY in time: a connection wait that ran out
  // would give 2.
  fake_->push_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::success().after(60s));
  auto r = runtime_.run(client_->worker_node_heartbeat(vorn::WorkerNodeHeartbeatRequest()));
  ASSERT_TRUE(r.has_value()) << "the call did not end";
  ASSERT_NE(failed_status(*r), nullptr);
  EXPECT_EQ(failed_status(*r)->code, GrpcCode::kDeadlineExceeded);
}

TEST_F(MetaServiceClientTest, CancellingTheAwaitingTaskCancelsTheCall) {
  fake_->push_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::success().after(60s));
  boost::asio::cancellation_signal signal;
  auto pending =
      runtime_.spawn(client_->worker_node_heartbeat(vorn::WorkerNodeHeartbeatRequest()), signal);
  // Waiting for the request to arrive makes sure the cancellation hits a call in flight rather
  // than the connection wait before it.
  ASSERT_TRUE(fake_->wait_for_requests(MetaMethod::kWorkerNodeHeartbeat, 1, 10s));
  runtime_.cancel(signal);
  // The limit of 10 s is well under the 60 s delay, so an outcome within it must come from the
  // cancellation and not from the answer.
  auto r = TestRuntime::wait(std::move(pending), 10s);
  ASSERT_TRUE(r.has_value()) << "the cancelled call did not end";
  ASSERT_NE(failed_status(*r), nullptr);
  EXPECT_EQ(failed_status(*r)->code, GrpcCode::kCancelled);
}

// A port that nobody listens on: bound once by us and released.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick a free port; getsockname then reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = -1;
  // If any step fails the port stays -1, which the caller's check for a positive port catches.
  // listen() is never called, so the socket accepts no connection even while it is open.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Covers a peer that refuses connections: the caller must get status 2 with the client's prefix,
// not the transport's own 14.
TEST(MetaServiceClientNotReady, NothingListeningGivesUnknownNotReady) {
  int port = unused_port();
  ASSERT_GT(port, 0);
  MetaServiceClientOptions options;
  options.connect_timeout = 10s;
  auto client = MetaServiceClient::connect("http://127.0.0.1:" + std::to_string(port), options);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  TestRuntime runtime;
  // Twice: the first call finds the channel idle and connects, the second one
  // finds it failed already.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // The 20 s allowed here exceed the 10 s connect timeout, so the client's own limit gets to end
    // the call before the runtime gives up.
    auto r = runtime.run(client->worker_node_heartbeat(vorn::WorkerNodeHeartbeatRequest()), 20s);
    ASSERT_TRUE(r.has_value()) << "the call did not end";
    const GrpcStatus* s = failed_status(*r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, GrpcCode::kUnknown);
    EXPECT_THAT(s->message, StartsWith("Service was not ready: "));
    // The transport's own words follow, naming the address it failed on.
    EXPECT_THAT(s->message, HasSubstr("127.0.0.1:" + std::to_string(port)));
  }
}

TEST(MetaServiceClientConnect, RejectsBadEndpointsAndOptions) {
  auto bad_endpoint = MetaServiceClient::connect("ftp://meta:21");
  ASSERT_FALSE(bad_endpoint.ok());
  // Checks the joined text: connect() puts the endpoint in front of the parser's own message.
  EXPECT_EQ(bad_endpoint.error().to_string(),
            "invalid meta service endpoint \"ftp://meta:21\": unsupported scheme \"ftp\" "
            "(expected http or https)");

  struct Case {
    const char* name;
    std::function<void(MetaServiceClientOptions&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"call timeout", [](auto& o) { o.call_timeout = 0ms; }, "the call timeout must be positive"},
      {"connect timeout", [](auto& o) { o.connect_timeout = -1ms; },
       "the connect timeout must be positive"},
      {"response size", [](auto& o) { o.max_response_bytes = 0; },
       "the response size limit must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetaServiceClientOptions o;
    // Each row changes one field of fresh defaults. The client reports only the first bad option,
    // so the message must name the one changed here.
    c.change(o);
    // The endpoint is valid, so only the options can cause the error. Nothing has to listen on it,
    // because the options are refused before a channel is created.
    auto r = MetaServiceClient::connect("127.0.0.1:1", o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidInput);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace vorn::grpc
