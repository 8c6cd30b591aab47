// Test scaffolding for the router: a runtime of two threads, a fake
// WorkerService that records what reached it, and a raw-bytes gRPC client
// that can send any bytes (malformed, several messages) on one call.
#pragma once

#include <atomic>
#include <map>
#include <stdexcept>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/generic_stub.h>

#include "testing/runtime/test_runtime.h"
#include "vorn_grpc/server/worker_service.h"
#include "vorn_grpc/server/worker_service_server.h"

namespace vorn::testing {

namespace asio = boost::asio;

// Records every call; answers AddShard with the scripted result. With
// `rendezvous` set, an add_shard call waits (at most 10 s) until a second one
// is inside the handler too, and answers Success only if it saw one.
class FakeWorkerService final : public grpc::WorkerService {
 public:
  explicit FakeWorkerService(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

  std::optional<grpc::GrpcStatus> add_shard_status;  // answer with this status instead
  grpc::Metadata add_shard_response_metadata;
  bool add_shard_throws = false;
  bool rendezvous = false;

  std::mutex mu;
  std::vector<grpc::CallRequest<AddShardRequest>> add_shard_calls;
  std::atomic<int> compact_calls{0};
  std::atomic<int> import_calls{0};

  int total_calls() {
    std::lock_guard lock(mu);
    return static_cast<int>(add_shard_calls.size()) + compact_calls + import_calls;
  }

  asio::awaitable<grpc::CallResult<AddShardResponse>> add_shard(
      grpc::CallRequest<AddShardRequest> request) override {
    {
      std::lock_guard lock(mu);
      add_shard_calls.push_back(request);
    }
    if (add_shard_throws) throw std::runtime_error("boom");
    if (add_shard_status) co_return *add_shard_status;
    AddShardResponse resp;
    if (rendezvous) {
      resp.set_status(co_await meet_peer() ? ErrorCode::Success : ErrorCode::UnknownError);
    } else {
      resp.set_status(ErrorCode::UnknownError);
    }
    co_return grpc::CallResponse<AddShardResponse>{resp, add_shard_response_metadata};
  }

  asio::awaitable<grpc::CallResult<CompactFragResponse>> compact_fragments(
      grpc::CallRequest<CompactFragRequest>) override {
    ++compact_calls;
    CompactFragResponse resp;
    resp.set_status(ErrorCode::TryAgain);
    co_return resp;
  }

  asio::awaitable<grpc::CallResult<ImportWriteResponse>> import_write(
      grpc::CallRequest<ImportWriteRequest>) override {
    ++import_calls;
    ImportWriteResponse resp;
    resp.set_status(ErrorCode::InvalidArguments);
    co_return resp;
  }

 private:
  // Everything runs on the strand, so the second arrival's cancel cannot slip
  // between the first one's check and its wait.
  asio::awaitable<bool> meet_peer() {
    co_await asio::post(strand_, asio::use_awaitable);
    if (++inside_ >= 2) {
      timer_.cancel();
      co_return true;
    }
    timer_.expires_after(std::chrono::seconds(10));
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return inside_ >= 2;
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  int inside_ = 0;  // on the strand only
};

struct RawReply {
  ::grpc::Status status;
  std::vector<std::string> messages;
  std::multimap<std::string, std::string> initial_metadata;
  std::multimap<std::string, std::string> trailing_metadata;
};

struct RawCallOptions {
  grpc::Metadata metadata;
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
};

// Sends `messages` as one call on `channel` and collects the answer. Every
// step waits at most 20 s; a stuck step fails with DEADLINE_EXCEEDED.
RawReply raw_call(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path,
                  const std::vector<std::string>& messages, const RawCallOptions& options = {});

// An AddShardRequest with shard id 7 whose encoding is exactly `size` bytes
// (size >= 16), padded with an `a`-filled cdc_s3_last_file.
std::string add_shard_request_of_size(std::size_t size);

// Serves a FakeWorkerService on 127.0.0.1:0 for one test.
class ServerFixture {
 public:
  ServerFixture();
  ~ServerFixture();

  std::shared_ptr<::grpc::Channel> channel() const { return channel_; }
  int port() const { return running_->port(); }
  FakeWorkerService& fake() { return *fake_; }

 private:
  TestRuntime runtime_;
  std::shared_ptr<FakeWorkerService> fake_;
  std::unique_ptr<grpc::worker_service_server::RunningServer> running_;
  std::shared_ptr<::grpc::Channel> channel_;
};

}  // namespace vorn::testing
