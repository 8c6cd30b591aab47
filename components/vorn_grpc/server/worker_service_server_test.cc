// The router over real loopback gRPC, driven by a raw-bytes client.
#include "vorn_grpc/server/worker_service_server.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn_grpc/codec/decode.h"
#include "testing/grpc_server/server_fixture.h"

namespace vorn::grpc::worker_service_server {
namespace {

using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing::raw_call;
using testing::RawCallOptions;
using testing::ServerFixture;

// The values beyond the shard id give the first test something to find again in the handler's copy
// of the request.
std::string add_shard_bytes(uint64_t shard_id) {
  AddShardRequest req;
  req.mutable_shard()->set_shard_id(shard_id);
  req.mutable_table_info()->set_table_name("t1");
  req.set_cdc_s3_last_file("cdc/0001");
  return codec::encode(req);
}

// Googletest builds a new fixture object for each test, so every test starts its own server and
// call counts begin at zero.
class WorkerServiceServerTest : public ::testing::Test {
 protected:
  ServerFixture server;
};

// Follows one call both ways: request fields, metadata and peer on the handler's side, then the
// message and initial metadata on the client's side.
TEST_F(WorkerServiceServerTest, ValidAddShardReachesHandlerOnceWithMetadataAndPeer) {
  server.fake().add_shard_response_metadata = {{"x-answer", "42"}};
  RawCallOptions options;
  options.metadata = {{"x-trace", "t-1"}};
  auto reply = raw_call(server.channel(), "/vorn.WorkerService/AddShard", {add_shard_bytes(7)}, options);

  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  // 0x08 is the tag of field 1 as a varint and 0x01 its value, so the answer arrives as the bare
  // message without the five-byte prefix.
  EXPECT_EQ(reply.messages, std::vector<std::string>{std::string("\x08\x01", 2)});
  EXPECT_EQ(reply.initial_metadata.count("x-answer"), 1u);
  EXPECT_EQ(reply.initial_metadata.find("x-answer")->second, "42");

  // Handlers run on the runtime's executor and not on this thread, so the recorded calls are read
  // under the fake's mutex.
  std::lock_guard lock(server.fake().mu);
  ASSERT_EQ(server.fake().add_shard_calls.size(), 1u);
  const auto& call = server.fake().add_shard_calls[0];
  EXPECT_EQ(call.message.shard().shard_id(), 7u);
  EXPECT_EQ(call.message.table_info().table_name(), "t1");
  EXPECT_EQ(call.message.cdc_s3_last_file(), "cdc/0001");
  EXPECT_THAT(call.metadata, ::testing::Contains(Pair("x-trace", "t-1")));
  // rfind with position 0 can match at the start alone, which makes this a prefix test. The
  // client's port after it differs from run to run.
  EXPECT_EQ(call.peer.rfind("ipv4:127.0.0.1:", 0), 0u) << call.peer;
}

// The answers differ by operation, 08 03 for compaction and 08 02 for import, so a call routed to
// the wrong method shows in the reply as well as in the counters.
TEST_F(WorkerServiceServerTest, EachPathReachesItsOwnOperation) {
  CompactFragRequest compact;
  compact.set_seq(3);
  ImportWriteRequest import;
  import.set_task_id(9);
  struct Case {
    std::string path;
    std::string request;
    std::string response;
  };
  const Case cases[] = {
      {"/vorn.WorkerService/CompactFragments", codec::encode(compact), std::string("\x08\x03", 2)},
      {"/vorn.WorkerService/ImportWrite", codec::encode(import), std::string("\x08\x02", 2)},
      // A query part is not part of the path.
      {"/vorn.WorkerService/ImportWrite?x=1", codec::encode(import), std::string("\x08\x02", 2)},
  };
  for (const auto& c : cases) {
    auto reply = raw_call(server.channel(), c.path, {c.request});
    ASSERT_TRUE(reply.status.ok()) << c.path << ": " << reply.status.error_message();
    EXPECT_EQ(reply.messages, std::vector<std::string>{c.response}) << c.path;
  }
  EXPECT_EQ(server.fake().compact_calls, 1);
  // Two, because the path with the query part reaches the same operation as the plain one.
  EXPECT_EQ(server.fake().import_calls, 2);
  EXPECT_TRUE(server.fake().add_shard_calls.empty());
}

// Paths must match exactly, including case and with nothing after the method name. The body is a
// valid AddShard request throughout, so the path alone explains the refusal.
TEST_F(WorkerServiceServerTest, PathsNamingNoMethodAreUnimplementedWithoutHandler) {
  const std::string paths[] = {
      "/vorn.WorkerService/addshard",      "/vorn.WorkerService/ADDSHARD",
      "/vorn.WorkerService/Heartbeat",     "/vorn.WorkerService/",
      "/vorn.WorkerService/AddShard/more", "/vorn.WorkerService/AddShardX",
      "/vorn.MetaService/AddShard",        "/other.Service/AddShard",
  };
  for (const auto& path : paths) {
    auto reply = raw_call(server.channel(), path, {add_shard_bytes(1)});
    EXPECT_EQ(reply.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(reply.status.error_message(), "") << path;
    EXPECT_THAT(reply.messages, IsEmpty()) << path;
  }
  EXPECT_EQ(server.fake().total_calls(), 0);
}

// The limit is inclusive: 4 * 1024 * 1024 = 4194304 bytes pass and one more is refused. The
// refusal comes from the service up to the framework's cap and from the framework above it, which
// is why the status codes differ.
TEST_F(WorkerServiceServerTest, RequestSizeLimit) {
  auto at_limit = raw_call(server.channel(), "/vorn.WorkerService/AddShard",
                           {testing::add_shard_request_of_size(4194304)});
  ASSERT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();

  auto over = raw_call(server.channel(), "/vorn.WorkerService/AddShard",
                       {testing::add_shard_request_of_size(4194305)});
  EXPECT_EQ(over.status.error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.status.error_message(),
            "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");

  // A later message on the same call is held to the same limit.
  auto second_over = raw_call(server.channel(), "/vorn.WorkerService/AddShard",
                              {add_shard_bytes(1), testing::add_shard_request_of_size(4194305)});
  EXPECT_EQ(second_over.status.error_code(), ::grpc::StatusCode::OUT_OF_RANGE);

  // Above the framework's own cap the framework refuses first.
  auto huge = raw_call(server.channel(), "/vorn.WorkerService/AddShard",
                       {testing::add_shard_request_of_size(64 * 1024 * 1024 + 1)});
  EXPECT_EQ(huge.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);

  std::lock_guard lock(server.fake().mu);
  // Of the four calls just the first was handled. The valid first message of second_over did not
  // reach the handler either, so a call's later messages are checked before its handler runs.
  ASSERT_EQ(server.fake().add_shard_calls.size(), 1u);
  EXPECT_EQ(server.fake().add_shard_calls[0].message.ByteSizeLong(), 4194304u);
}

// The client really compresses here, unlike a test that merely sets the header. The refusals must
// leave the call count at zero, so that the single identity call afterwards brings it to exactly
// one.
TEST_F(WorkerServiceServerTest, CompressedRequestsAreRefusedAndIdentityIsRead) {
  struct Case {
    grpc_compression_algorithm algorithm;
    const char* text;
  };
  const Case refused[] = {
      {GRPC_COMPRESS_GZIP, "Compression algorithm 'gzip' is disabled."},
      {GRPC_COMPRESS_DEFLATE, "Compression algorithm 'deflate' is disabled."},
  };
  for (const auto& c : refused) {
    RawCallOptions options;
    options.compression = c.algorithm;
    auto reply = raw_call(server.channel(), "/vorn.WorkerService/AddShard", {add_shard_bytes(1)}, options);
    EXPECT_EQ(reply.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << c.text;
    EXPECT_EQ(reply.status.error_message(), c.text);
  }
  EXPECT_EQ(server.fake().total_calls(), 0);

  RawCallOptions identity;
  identity.compression = GRPC_COMPRESS_NONE;
  auto reply = raw_call(server.channel(), "/vorn.WorkerService/AddShard", {add_shard_bytes(1)}, identity);
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(server.fake().total_calls(), 1);
}

// Runs through what a client can put on the stream for a call that takes one request: nothing, too
// much, an empty message and bytes that do not decode.
TEST_F(WorkerServiceServerTest, BodyShapes) {
  // Field 1 of the shard header sent length-delimited instead of as a varint.
  const std::string bad_shard_id("\x0a\x02\x0a\x00", 4);
  // The outer 0x0a is field 1 with wire type 2 (1 << 3 | 2) and a length of 2. Inside it, 0x0a
  // 0x00 uses the same wire type where the varint tag 0x08 is expected. The text names the inner
  // field first, then the field that contains it.
  const std::string bad_text =
      "failed to decode Protobuf message: ShardManifestHeader.shard_id: AddShardRequest.shard: "
      "invalid wire type: LengthDelimited (expected Varint)";
  struct Case {
    const char* name;
    // Sent in order on one call. An empty list sends no message at all, whereas a list with one
    // empty string sends a message of length zero.
    std::vector<std::string> messages;
    ::grpc::StatusCode code;
    std::string text;
    // The shard id the handler must have seen, or nullopt when it must not run. Zero is a real
    // expectation: an empty message decodes with shard_id at its default of 0.
    std::optional<uint64_t> handled_shard;
  };
  // With two good messages the handler sees shard 1, the first. A malformed second message still
  // fails the call although its content would not be used. In the truncated case 0x78 is field 15
  // as a varint (15 << 3 | 0), and 0x80 announces a further byte that never comes.
  const Case cases[] = {
      {"no message", {}, ::grpc::StatusCode::INTERNAL, "Missing request message.", std::nullopt},
      {"two messages, first used", {add_shard_bytes(1), add_shard_bytes(2)}, ::grpc::StatusCode::OK, "", 1},
      {"empty message is a valid request", {""}, ::grpc::StatusCode::OK, "", 0},
      {"malformed first message", {bad_shard_id}, ::grpc::StatusCode::INTERNAL, bad_text, std::nullopt},
      {"malformed second message", {add_shard_bytes(1), bad_shard_id}, ::grpc::StatusCode::INTERNAL, bad_text,
       std::nullopt},
      // Unknown field 15 whose varint the body cuts off.
      {"truncated varint", {std::string("\x78\x80", 2)}, ::grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: invalid varint", std::nullopt},
  };
  for (const auto& c : cases) {
    {
      // All cases share one server, so the record of the case before is cleared. The inner scope
      // releases the mutex before raw_call, which waits for an answer from a handler that may need
      // it.
      std::lock_guard lock(server.fake().mu);
      server.fake().add_shard_calls.clear();
    }
    auto reply = raw_call(server.channel(), "/vorn.WorkerService/AddShard", c.messages);
    EXPECT_EQ(reply.status.error_code(), c.code) << c.name;
    EXPECT_EQ(reply.status.error_message(), c.text) << c.name;
    std::lock_guard lock(server.fake().mu);
    if (c.handled_shard) {
      // Must be an ASSERT, since the next line indexes element 0.
      ASSERT_EQ(server.fake().add_shard_calls.size(), 1u) << c.name;
      EXPECT_EQ(server.fake().add_shard_calls[0].message.shard().shard_id(), *c.handled_shard) << c.name;
    } else {
      EXPECT_TRUE(server.fake().add_shard_calls.empty()) << c.name;
      EXPECT_THAT(reply.messages, IsEmpty()) << c.name;
    }
  }
}

TEST_F(WorkerServiceServerTest, HandlerStatusIsSentWithItsMetadata) {
  // The handler's own status travels to the client with code and text unchanged. "Bad Key" has
  // capitals and a space, which gRPC does not allow in a metadata key.
  server.fake().add_shard_status = GrpcStatus{
      GrpcCode::kInvalidArgument,
      "Missing import file location in ImportWriteRequest",
      // The second entry cannot be sent; it is dropped instead of ending the process.
      {{"x-reason", "no-location"}, {"Bad Key", "v"}}};
  auto reply = raw_call(server.channel(), "/vorn.WorkerService/AddShard", {add_shard_bytes(1)});
  EXPECT_EQ(reply.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reply.status.error_message(), "Missing import file location in ImportWriteRequest");
  EXPECT_THAT(reply.messages, IsEmpty());
  // With no message sent, the status's metadata is read from the trailing side, unlike the
  // metadata of a successful answer, which comes as initial metadata.
  EXPECT_EQ(reply.trailing_metadata.count("x-reason"), 1u);
  EXPECT_EQ(reply.trailing_metadata.find("x-reason")->second, "no-location");
}

TEST_F(WorkerServiceServerTest, HandlerExceptionBecomesInternalAndServerKeepsServing) {
  server.fake().add_shard_throws = true;
  auto reply = raw_call(server.channel(), "/vorn.WorkerService/AddShard", {add_shard_bytes(1)});
  EXPECT_EQ(reply.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(), "handler failed");

  // add_shard_throws is still set, so the check that the server lives on has to use another
  // operation. The empty string is a valid request with default values.
  auto next = raw_call(server.channel(), "/vorn.WorkerService/CompactFragments", {""});
  EXPECT_TRUE(next.status.ok()) << next.status.error_message();
}

// Shows that calls are not run one at a time. Both clients must be inside the handler at once for
// either of them to get the success answer.
TEST_F(WorkerServiceServerTest, TwoCallsOnOneChannelAreInTheHandlerTogether) {
  server.fake().rendezvous = true;
  auto call = [&] {
    return raw_call(server.channel(), "/vorn.WorkerService/AddShard", {add_shard_bytes(1)});
  };
  // launch::async puts each blocking call on its own thread. A deferred call would start in get(),
  // so the first would wait for a partner that had not begun.
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  for (auto* f : {&a, &b}) {
    auto reply = f->get();
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    // Success (written as no field) only when the other call was inside too.
    EXPECT_EQ(reply.messages, std::vector<std::string>{""});
  }
}

// An implementation whose operations are plain functions that throw before
// any coroutine exists.
class ThrowingService final : public WorkerService {
 public:
  // The body has no co_await or co_return, so it is an ordinary function: the exception leaves the
  // call itself, before there is an awaitable to wait on.
  boost::asio::awaitable<CallResult<AddShardResponse>> add_shard(CallRequest<AddShardRequest>) override {
    throw std::runtime_error("refused synchronously");
  }
  boost::asio::awaitable<CallResult<CompactFragResponse>> compact_fragments(
      CallRequest<CompactFragRequest>) override {
    // A catch of std::exception does not match an int, so this path needs a catch-all in the
    // caller.
    throw 42;  // not even a std::exception
  }
  boost::asio::awaitable<CallResult<ImportWriteResponse>> import_write(
      CallRequest<ImportWriteRequest>) override {
    throw std::runtime_error("refused synchronously");
  }
};

// The client gets the fixed text "handler failed"; the text of the exception is not passed on. The
// runtime is declared first so that it is destroyed last, after the server whose calls finish on
// it.
TEST(WorkerServiceServerThrowing, SynchronousThrowBecomesInternal) {
  testing::TestRuntime runtime;
  WorkerServiceServer server(std::make_shared<ThrowingService>(), runtime.executor());
  // Port 0 lets the system choose a free port, and the client then asks the started server which
  // one it got.
  auto started = server.start("127.0.0.1:0");
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string((*started)->port()),
                                       ::grpc::InsecureChannelCredentials());
  // These two cover both kinds of exception; import_write throws the same type as add_shard.
  for (const char* path : {"/vorn.WorkerService/AddShard", "/vorn.WorkerService/CompactFragments"}) {
    auto reply = raw_call(channel, path, {""});
    EXPECT_EQ(reply.status.error_code(), ::grpc::StatusCode::INTERNAL) << path;
    EXPECT_EQ(reply.status.error_message(), "handler failed") << path;
  }
  (*started)->shutdown(std::chrono::seconds(1));
}

// An address that cannot be bound must come back as an error value, not as an exception or a
// server without a port. The message repeats the address as given, so a log reader can see which
// setting was wrong.
TEST(WorkerServiceServerStart, UnusableAddressIsAnError) {
  testing::TestRuntime runtime;
  auto fake = std::make_shared<testing::FakeWorkerService>(runtime.executor());
  WorkerServiceServer server(fake, runtime.executor());
  auto started = server.start("no-such-scheme:nowhere");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), base::ErrorKind::kIo);
  EXPECT_EQ(started.error().message(), "failed to start the worker service on no-such-scheme:nowhere");
}

}  // namespace
}  // namespace vorn::grpc::worker_service_server
