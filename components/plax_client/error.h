// The one error type of the placement client: ten kinds in a fixed order,
// each with its display text, debug form, stable error code and, for three
// of them, the error it wraps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "error_code/error_code.h"
#include "plax_proto/grpc/grpc_error.h"

namespace plax_client {

using TimeStamp = uint64_t;

// Why a send into a stream's queue failed.
enum class SendErrorKind { kFull, kDisconnected };

// A failed send on a stream's channel.
struct SendError {
  SendErrorKind kind = SendErrorKind::kDisconnected;
  // "send failed because channel is full" / "... receiver is gone".
  std::string to_string() const;
};

// A boxed error value of `Other`: a text whose debug form is the text in
// double quotes.
struct MessageError {
  std::string message;
};

class Error {
 public:
  // The order of the kinds fixes their codes; never reorder.
  struct ClusterBootstrapped { uint64_t cluster_id; };
  struct ClusterNotBootstrapped { uint64_t cluster_id; };
  struct Incompatible {};
  using Grpc = plax_proto::grpc::GrpcError;
  using StreamDisconnect = SendError;
  using Other = MessageError;
  struct RegionNotFound { std::string key; };
  struct StoreTombstone { std::string message; };
  struct DataCompacted { std::string message; };
  struct UnsafeServiceGcSafePoint { TimeStamp requested; TimeStamp current_minimal; };

  using Kind = std::variant<ClusterBootstrapped, ClusterNotBootstrapped, Incompatible, Grpc,
                            StreamDisconnect, Other, RegionNotFound, StoreTombstone,
                            DataCompacted, UnsafeServiceGcSafePoint>;

  template <typename K>
    requires std::is_constructible_v<Kind, K&&>
  Error(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  // An `Other` holding `message` as it stands; code that raises its own
  // `Other` uses PLAX_OTHER_ERROR, which adds the source location.
  static Error other(std::string message) { return Error(MessageError{std::move(message)}); }

  const Kind& kind() const { return kind_; }
  size_t index() const { return kind_.index(); }
  template <typename K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  template <typename K>
  const K* get_if() const { return std::get_if<K>(&kind_); }

  // The display text, e.g. "cluster 42 is not bootstrapped".
  std::string to_string() const;
  // The kind's name and its fields' debug forms: `ClusterBootstrapped(7)`,
  // `Incompatible`, `Grpc(RpcFailure: 14-UNAVAILABLE ...)`,
  // `StreamDisconnect(Disconnected)`, `Other("[f.cc:3]: x")`,
  // `RegionNotFound([1, 171])`, `StoreTombstone("abc")`,
  // `UnsafeServiceGcSafePoint { requested: 5, current_minimal: 9 }`.
  std::string debug() const;
  // The display text of the wrapped error: set for Grpc, StreamDisconnect
  // and Other only.
  std::optional<std::string> source() const;
  error_code::ErrorCode error_code() const;
  // ClusterNotBootstrapped, Grpc, StreamDisconnect and DataCompacted: the
  // kinds a retried request tries again.
  bool is_retryable() const;

 private:
  Kind kind_;
};

namespace detail {
// "[<file name>:<line>]: <message>".
std::string located(std::string_view file, int line, std::string_view message);
}  // namespace detail

}  // namespace plax_client

// An `Other` error raised here, tagged with its source location.
#define PLAX_OTHER_ERROR(message) \
  ::plax_client::Error::other(::plax_client::detail::located(__FILE__, __LINE__, (message)))

template <>
struct fmt::formatter<plax_client::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const plax_client::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
