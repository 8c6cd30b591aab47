/*
 * Translates a caller's options into gRPC's write options and context settings. They must be
 * applied before the call starts, and the deadline runs from that moment, so a 200 ms timeout also
 * covers the time spent connecting.
 */
#include "plax_proto/grpc/call_options.h"

#include <grpc/grpc.h>

namespace plax_proto::grpc {

::grpc::WriteOptions write_options(uint32_t flags) {
  ::grpc::WriteOptions w;
  if (flags & GRPC_WRITE_BUFFER_HINT) w.set_buffer_hint();
  if (flags & GRPC_WRITE_NO_COMPRESS) w.set_no_compression();
  if (flags & GRPC_WRITE_THROUGH) w.set_write_through();
  return w;
}

void apply_call_options(const CallOptions& options, ::grpc::ClientContext& context) {
  if (options.timeout) context.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  for (const auto& [key, value] : options.metadata) context.AddMetadata(key, value);
  context.set_wait_for_ready((options.call_flags & GRPC_INITIAL_METADATA_WAIT_FOR_READY) != 0);
}

}  // namespace plax_proto::grpc
