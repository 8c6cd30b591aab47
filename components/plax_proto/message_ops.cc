/*
 * Replaces or opens submessages through protobuf's mutable accessors, which mark the field set,
 * and leaves the text of the bucket answer to proto_wire.
 */
#include "plax_proto/message_ops.h"

#include "proto_wire/text_form.h"

namespace plaxpb {

void set_store_report(StoreHeartbeatRequest& request, StoreReport report) {
  *request.mutable_store_report() = std::move(report);
}

TimeInterval& mut_interval(StoreStats& stats) {
  if (!stats.has_interval()) stats.mutable_interval()->Clear();
  return *stats.mutable_interval();
}

std::string debug_text(const ReportBucketsResponse& response) {
  return vorn::proto_wire::text_form(response);
}

}  // namespace plaxpb
