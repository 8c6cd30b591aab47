// The heap-profile analysis script (jeprof, Perl) that the allocator's
// development package installs, taken into the program at build time: it is
// streamed to perl on standard input, never written to disk, and the
// repository holds no copy of it.
#pragma once

#include <string_view>

namespace vorn::status_server::profile {

std::string_view jeprof_script();

}  // namespace vorn::status_server::profile
