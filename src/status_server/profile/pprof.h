// A CPU report in the pprof profile format (uncompressed protobuf), each
// sample labelled "thread" with its thread name.
#pragma once

#include <string>

#include "base/result.h"
#include "status_server/profile/report.h"

namespace vorn::status_server::profile {

// The encoded Profile message. The error names the step that failed:
// "generate pprof from report fail, err={}" when the report does not make a
// Profile message, "encode pprof into bytes fail, err={}" when the message
// does not serialize.
base::Result<std::string> encode_pprof(const CpuReport& report);

}  // namespace vorn::status_server::profile
