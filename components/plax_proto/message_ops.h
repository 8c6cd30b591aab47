// The operations the placement messages have beyond protobuf's accessors:
// header and report setters that replace whatever was set before, the
// statistics' interval that installs itself, and the text form of the bucket
// stream's answer.
#pragma once

#include <string>
#include <utility>

#include "plax_proto/plaxpb.pb.h"

namespace plaxpb {

// Installs `header` as field 1 of any request, dropping the header set before
// (with everything it held, kept unknown fields included).
template <typename Request>
void set_header(Request& request, RequestHeader header) {
  *request.mutable_header() = std::move(header);
}

// Installs `report` (with all its peer reports) as field 3, dropping the
// report set before.
void set_store_report(StoreHeartbeatRequest& request, StoreReport report);

// Field 15 for writing: when unset, first installs an empty interval (nothing
// of an earlier value is left) and marks the field set.
TimeInterval& mut_interval(StoreStats& stats);

// The debug text of the bucket stream's answer: empty without a header, else
// "header {", the header's cluster id and error, and " }" (or "header {}").
std::string debug_text(const ReportBucketsResponse& response);

}  // namespace plaxpb
