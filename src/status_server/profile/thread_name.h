// Thread names as CPU profiles group them: the numbered workers of one pool
// fold into one name ("plaxmonitor-0", "plaxmonitor-1" -> "plaxmonitor").
#pragma once

#include <string>
#include <string_view>

namespace vorn::status_server::profile {

// The name without its trailing digit run (each digit optionally after a
// "-"), with "_" and " " replaced by "-". A name outside lowercase letters,
// "-", "_", " " and ":" before that run is returned unchanged, as is the empty
// name. The expressions are compiled once per process, on first use.
std::string extract_thread_name(std::string_view thread_name);

}  // namespace vorn::status_server::profile
