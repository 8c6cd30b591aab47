// The WorkerService interface: what a handler implementation of the worker's
// gRPC service provides, and the request and result types of one call.
//
// One implementation instance serves every call on every connection, through
// shared ownership, and calls run concurrently: an implementation must be safe
// for concurrent use and keep its mutable state behind its own locks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vorn_grpc/codec/grpc_status.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::grpc {

inline constexpr std::string_view kWorkerServiceName = "vorn.WorkerService";
inline constexpr std::string_view kAddShardPath = "/vorn.WorkerService/AddShard";
inline constexpr std::string_view kCompactFragmentsPath = "/vorn.WorkerService/CompactFragments";
inline constexpr std::string_view kImportWritePath = "/vorn.WorkerService/ImportWrite";

// One call's request: the decoded message, the request headers as the
// framework hands them over (lower-case names; the framework
// keeps its own protocol headers such as "grpc-encoding" to itself; sorted
// by name, repeated names in arrival order), and the
// peer address in the framework's form ("ipv4:127.0.0.1:53412").
template <typename Req>
struct CallRequest {
  Req message;
  Metadata metadata;
  std::string peer;
};

// A successful answer: the message and headers sent before it.
template <typename Resp>
struct CallResponse {
  Resp message;
  Metadata metadata;
};

// What an operation yields: the response, or a gRPC status that refuses the
// call (sent as a trailers-only answer with the status's metadata).
template <typename Resp>
class CallResult {
 public:
  CallResult(Resp message) : v_(CallResponse<Resp>{std::move(message), {}}) {}  // NOLINT
  CallResult(CallResponse<Resp> response) : v_(std::move(response)) {}         // NOLINT
  CallResult(GrpcStatus status) : v_(std::move(status)) {}                     // NOLINT

  bool is_response() const { return v_.index() == 0; }
  // Precondition: is_response().
  CallResponse<Resp>& response() { return std::get<0>(v_); }
  const CallResponse<Resp>& response() const { return std::get<0>(v_); }
  // Precondition: !is_response().
  GrpcStatus& status() { return std::get<1>(v_); }
  const GrpcStatus& status() const { return std::get<1>(v_); }

 private:
  std::variant<CallResponse<Resp>, GrpcStatus> v_;
};

// The three operations of the service, in the order of its method table. Each
// runs as a coroutine on the runtime's executor and must not block it.
class WorkerService {
 public:
  virtual ~WorkerService() = default;

  virtual boost::asio::awaitable<CallResult<AddShardResponse>> add_shard(
      CallRequest<AddShardRequest> request) = 0;
  virtual boost::asio::awaitable<CallResult<CompactFragResponse>> compact_fragments(
      CallRequest<CompactFragRequest> request) = 0;
  virtual boost::asio::awaitable<CallResult<ImportWriteResponse>> import_write(
      CallRequest<ImportWriteRequest> request) = 0;
};

}  // namespace vorn::grpc
