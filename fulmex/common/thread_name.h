// Naming the calling thread for the operating system.
#pragma once

#include <string_view>

namespace fulmex::common {

// Gives the calling thread `name` as its OS name, cut to its first 15 bytes
// (thread_runtime::OsNameCut::kPlainBytes, the engine's rule); callers that
// need the full name keep it themselves. A refused name is ignored: it never
// stops the thread's work.
void set_os_thread_name(std::string_view name);

}  // namespace fulmex::common
