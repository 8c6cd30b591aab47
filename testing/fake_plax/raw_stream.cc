/*
 * Drives one generic gRPC call over its own completion queue so that asynchronous steps look like
 * blocking ones with a time limit. Each operation is started with its kind as the tag and entered
 * in pending_; wait() moves finished tags to completed_ until the wanted one is there. A step that
 * timed out stays pending, and a later step collects it. Nothing here locks, so a stream is for
 * one thread at a time.
 */
#include "testing/fake_plax/raw_stream.h"

#include "testing/fake_plax/plax_codec.h"

namespace vorn::testing {
namespace {

// One tag per kind means two operations of the same kind in flight could not be told apart.
enum : intptr_t { kStart = 1, kWrite, kRead, kWritesDone, kFinish };

}  // namespace

RawStream::RawStream(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path,
                     const vorn::grpc::Metadata& metadata, std::optional<Bound> deadline) {
  for (const auto& [k, v] : metadata) context_.AddMetadata(k, v);
  if (deadline) context_.set_deadline(std::chrono::system_clock::now() + *deadline);
  ::grpc::GenericStub stub(channel);
  call_ = stub.PrepareCall(&context_, path, &cq_);
  call_->StartCall(reinterpret_cast<void*>(kStart));
  pending_.insert(kStart);
}

RawStream::~RawStream() {
  // Cancelling first makes outstanding operations complete, so the unbounded Next below does not
  // wait on a silent peer.
  context_.TryCancel();
  if (!finish_started_) {
    finish_started_ = true;
    call_->Finish(&status_, reinterpret_cast<void*>(kFinish));
    pending_.insert(kFinish);
  }
  // Every tag must come back before the call and its context go.
  while (!pending_.empty()) {
    void* tag = nullptr;
    bool ok = false;
    if (!cq_.Next(&tag, &ok)) break;
    pending_.erase(reinterpret_cast<intptr_t>(tag));
  }
  // gRPC requires a completion queue to be shut down and drained, until Next returns false, before
  // it is destroyed.
  cq_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
  }
}

std::optional<bool> RawStream::wait(intptr_t tag, Bound bound) {
  const auto deadline = std::chrono::system_clock::now() + bound;
  while (!completed_.contains(tag)) {
    void* got = nullptr;
    bool ok = false;
    const auto r = cq_.AsyncNext(&got, &ok, deadline);
    if (r != ::grpc::CompletionQueue::GOT_EVENT) return std::nullopt;
    pending_.erase(reinterpret_cast<intptr_t>(got));
    // The event may belong to another step, such as an earlier read that timed out; its result is
    // kept for whoever waits for it.
    completed_[reinterpret_cast<intptr_t>(got)] = ok;
  }
  const bool ok = completed_[tag];
  // Forgotten once reported, so the next operation with this tag is not taken for already done.
  completed_.erase(tag);
  return ok;
}

bool RawStream::write(std::string_view bytes, Bound bound) {
  if (pending_.contains(kStart) || completed_.contains(kStart)) {
    if (wait(kStart, bound) != true) return false;
  }
  // An earlier write may still be using write_buffer_, so it must complete before the buffer is
  // replaced. Each wait gets the full bound: with 10 s, one call can take up to 30 s.
  if (pending_.contains(kWrite) || completed_.contains(kWrite)) {
    if (wait(kWrite, bound) != true) return false;
  }
  write_buffer_ = plax_codec::to_buffer(bytes);
  call_->Write(write_buffer_, reinterpret_cast<void*>(kWrite));
  pending_.insert(kWrite);
  return wait(kWrite, bound).value_or(false);
}

std::optional<std::string> RawStream::read(Bound bound) {
  if (pending_.contains(kStart) || completed_.contains(kStart)) {
    if (wait(kStart, bound) != true) return std::nullopt;
  }
  // A read left over from a timeout is picked up again instead of starting a second one, so its
  // message is not lost.
  if (!pending_.contains(kRead) && !completed_.contains(kRead)) {
    call_->Read(&read_buffer_, reinterpret_cast<void*>(kRead));
    pending_.insert(kRead);
  }
  if (wait(kRead, bound) != true) return std::nullopt;
  return plax_codec::from_buffer(read_buffer_);
}

bool RawStream::writes_done(Bound bound) {
  if (pending_.contains(kStart) || completed_.contains(kStart)) {
    if (wait(kStart, bound) != true) return false;
  }
  if (pending_.contains(kWrite) || completed_.contains(kWrite)) {
    if (wait(kWrite, bound) != true) return false;
  }
  call_->WritesDone(reinterpret_cast<void*>(kWritesDone));
  pending_.insert(kWritesDone);
  return wait(kWritesDone, bound).value_or(false);
}

::grpc::Status RawStream::finish(Bound bound) {
  // Finish may be started only once per call; after a timeout, the next finish() or the destructor
  // waits for the same one.
  if (!finish_started_) {
    finish_started_ = true;
    call_->Finish(&status_, reinterpret_cast<void*>(kFinish));
    pending_.insert(kFinish);
  }
  if (!wait(kFinish, bound).has_value()) {
    return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "no final status within the test's bound");
  }
  return status_;
}

RawAnswer raw_unary(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path, std::string_view request,
                    const vorn::grpc::Metadata& metadata) {
  RawStream call(channel, path, metadata, std::chrono::seconds(10));
  RawAnswer answer;
  if (call.write(request) && call.writes_done()) answer.message = call.read();
  // Asked for even when a step above failed, since a server that refuses the call early gives its
  // reason only here.
  answer.status = call.finish();
  return answer;
}

std::shared_ptr<::grpc::Channel> local_channel(int port) {
  return ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials());
}

}  // namespace vorn::testing
