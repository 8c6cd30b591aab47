// The one-line build description logged at start.
#pragma once

#include <string>

namespace vorn::shard::utils {

// "build_time=YYYY-MM-DDTHH:MM:SS commit=<40 hex> build=<profile>(opt=<level>) <compiler>=<version>"
std::string build_info();

}  // namespace vorn::shard::utils
