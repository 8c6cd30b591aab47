// One CPU profile of the whole process, as pprof protobuf or SVG flame graph.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "status_server/profile/profile_guard.h"

namespace vorn::status_server::profile {

// Samples every thread at `frequency` per second until `stop` completes, then
// returns the uncompressed pprof Profile (protobuf on) or the SVG flame graph
// (off; empty when nothing was sampled). Refused at once with "Already in
// Profiling" while another profile or a periodic heap profiling runs. A stop
// error is the result, after the report was built and discarded. Dropping
// the coroutine stops the sampler and frees the permit.
boost::asio::awaitable<base::Result<std::string>> start_one_cpu_profile(StopFuture stop, int frequency,
                                                                          bool protobuf);

}  // namespace vorn::status_server::profile
