// Broken internal invariants of the pool end the process with a fixed text:
// they can only come from a bug in this library, never from input.
#pragma once

#include <string_view>

namespace dwirl::platform {

// Writes "dwirl fatal: <message>" to standard error and aborts. Never returns.
[[noreturn]] void fatal(std::string_view message);

}  // namespace dwirl::platform
