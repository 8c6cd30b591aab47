/*
 * Sends gRPC calls as raw bytes and runs the in-process server they can go to. raw_call takes one
 * generic call through start, writes, half-close, reads and finish, with a single operation
 * outstanding at a time on its own completion queue; await_op turns each completion into a bool.
 * The fixture starts the server on a port the system picks, with the fake service behind it, and
 * opens a channel to it.
 */
#include "testing/grpc_server/server_fixture.h"

#include <grpcpp/support/byte_buffer.h>

#include "vorn_grpc/bytes/byte_buffer.h"
#include "vorn_grpc/codec/decode.h"

namespace vorn::testing {
namespace {

// Waits for the one outstanding operation on `cq`.
bool await_op(::grpc::CompletionQueue& cq) {
  // The tag is not looked at, since only one operation is ever pending. False means either that
  // the 20 s ran out or that the operation itself failed.
  void* tag = nullptr;
  bool ok = false;
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(20);
  if (cq.AsyncNext(&tag, &ok, deadline) != ::grpc::CompletionQueue::GOT_EVENT) return false;
  return ok;
}

std::multimap<std::string, std::string> copy_metadata(
    const std::multimap<::grpc::string_ref, ::grpc::string_ref>& in) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : in) out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

}  // namespace

RawReply raw_call(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path,
                  const std::vector<std::string>& messages, const RawCallOptions& options) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  ctx.set_compression_algorithm(options.compression);
  for (const auto& [k, v] : options.metadata) ctx.AddMetadata(k, v);
  ::grpc::CompletionQueue cq;
  RawReply reply;
  auto call = stub.PrepareCall(&ctx, path, &cq);
  call->StartCall(nullptr);
  if (await_op(cq)) {
    for (const auto& m : messages) {
      ::grpc::Slice slice(m);
      ::grpc::ByteBuffer buffer(&slice, 1);
      call->Write(buffer, nullptr);
      if (!await_op(cq)) break;
    }
    call->WritesDone(nullptr);
    await_op(cq);
    ::grpc::ByteBuffer incoming;
    for (;;) {
      call->Read(&incoming, nullptr);
      // A failed read is the normal end of the answer: no further message will come, and the
      // status is left for Finish to fetch.
      if (!await_op(cq)) break;
      reply.messages.push_back(vorn::grpc::from_byte_buffer(incoming).value_or(std::string()));
    }
  }
  call->Finish(&reply.status, nullptr);
  if (!await_op(cq)) {
    reply.status = ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "test client gave up");
  }
  reply.initial_metadata = copy_metadata(ctx.GetServerInitialMetadata());
  reply.trailing_metadata = copy_metadata(ctx.GetServerTrailingMetadata());
  // gRPC requires a completion queue to be shut down and drained before it is destroyed; Next
  // returns false once nothing is left.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return reply;
}

std::string add_shard_request_of_size(std::size_t size) {
  AddShardRequest req;
  req.mutable_shard()->set_shard_id(7);
  std::size_t fixed = grpc::codec::encode(req).size();
  // Field 4: one key byte, a length varint, the text; the varint width depends
  // on the text length, so try the widths from wide to narrow.
  for (std::size_t width = 5; width >= 1; --width) {
    // Skips widths that leave no room for the text; the unsigned subtraction below would otherwise
    // wrap to a huge length. For a size of fixed + 203, widths 5, 4 and 3 give encodings that are
    // too short, and width 2 gives 200 characters, which fits exactly.
    if (size < fixed + 1 + width) continue;
    std::size_t text = size - fixed - 1 - width;
    req.set_cdc_s3_last_file(std::string(text, 'a'));
    if (grpc::codec::encode(req).size() == size) return grpc::codec::encode(req);
  }
  throw std::logic_error("no AddShardRequest of that size");
}

ServerFixture::ServerFixture()
    : fake_(std::make_shared<FakeWorkerService>(runtime_.executor())) {
  grpc::worker_service_server::WorkerServiceServer server(fake_, runtime_.executor());
  auto started = server.start("127.0.0.1:0");
  if (!started.ok()) throw std::runtime_error(started.error().to_string());
  running_ = std::move(started).value();
  ::grpc::ChannelArguments args;
  // -1 lifts the client's own message limits, so that a size limit met in a test is the server's.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  channel_ = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(running_->port()),
                                         ::grpc::InsecureChannelCredentials(), args);
}

// Shutting down here, before any member is destroyed, lets calls still in progress finish on a
// live runtime and fake, with 1 s of grace.
ServerFixture::~ServerFixture() { running_->shutdown(std::chrono::seconds(1)); }

}  // namespace vorn::testing
