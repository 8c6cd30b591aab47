// A raw-bytes gRPC client call for the fake's tests and benchmark: any path,
// any bytes, one step at a time, every step bounded.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "vorn_grpc/codec/grpc_status.h"

namespace vorn::testing {

class RawStream {
 public:
  using Bound = std::chrono::milliseconds;
  static constexpr Bound kBound = std::chrono::seconds(10);

  // Starts a call on `path`; `deadline` (from now) unset: none.
  RawStream(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path,
            const vorn::grpc::Metadata& metadata = {}, std::optional<Bound> deadline = std::nullopt);
  // Cancels the call if it still runs and waits for gRPC to let go of it.
  ~RawStream();
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  // False when the write failed or did not complete within `bound` (a peer
  // that stops reading); a write still pending is waited for by the next one.
  bool write(std::string_view bytes, Bound bound = kBound);
  // The next message; nullopt when the stream has ended or `bound` passed.
  std::optional<std::string> read(Bound bound = kBound);
  bool writes_done(Bound bound = kBound);
  // The final status; DEADLINE_EXCEEDED (ours) when it does not come within `bound`.
  ::grpc::Status finish(Bound bound = kBound);
  void cancel() { context_.TryCancel(); }
  // The server's trailing metadata; valid once finish() returned.
  const std::multimap<::grpc::string_ref, ::grpc::string_ref>& trailers() const {
    return context_.GetServerTrailingMetadata();
  }

 private:
  // Waits until `tag` completes or `bound` passes; its ok flag, or nullopt.
  std::optional<bool> wait(intptr_t tag, Bound bound);

  ::grpc::CompletionQueue cq_;
  ::grpc::ClientContext context_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  ::grpc::ByteBuffer read_buffer_;
  ::grpc::ByteBuffer write_buffer_;
  ::grpc::Status status_;
  std::set<intptr_t> pending_;
  std::map<intptr_t, bool> completed_;
  bool finish_started_ = false;
};

// One unary call: `request` out, the answer (or nullopt) and the status back.
struct RawAnswer {
  ::grpc::Status status;
  std::optional<std::string> message;
};
RawAnswer raw_unary(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path, std::string_view request,
                    const vorn::grpc::Metadata& metadata = {});

// An insecure channel to 127.0.0.1:`port`.
std::shared_ptr<::grpc::Channel> local_channel(int port);

}  // namespace vorn::testing
