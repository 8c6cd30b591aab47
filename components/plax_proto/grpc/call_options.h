// What a caller sets on one call: a timeout, initial metadata and flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/impl/call_op_set.h>

namespace plax_proto::grpc {

struct CallOptions {
  // None: the call never times out. Otherwise the deadline is this span from
  // the moment the call is created.
  std::optional<std::chrono::milliseconds> timeout;
  // Sent as the call's initial metadata, in order (keys in lower case).
  std::vector<std::pair<std::string, std::string>> metadata;
  // Write flags (GRPC_WRITE_*) for every message a stream sends (see
  // write_options). Unary calls send with gRPC's default flags.
  uint32_t write_flags = 0;
  // Initial-metadata flags (GRPC_INITIAL_METADATA_*): the C++ layer takes
  // only wait-for-ready from the caller; other bits are ignored.
  uint32_t call_flags = 0;
};

// The C++ write options for GRPC_WRITE_* `flags`: buffer hint, no
// compression and write-through; other bits are ignored.
::grpc::WriteOptions write_options(uint32_t flags);

// Applies `options` to a fresh context, taking "now" as the deadline's start.
void apply_call_options(const CallOptions& options, ::grpc::ClientContext& context);

}  // namespace plax_proto::grpc
