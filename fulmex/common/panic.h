// Stopping the process on a broken caller contract: an offset past the end of
// a buffer the caller itself cut, a corrupt buffer the engine wrote in memory.
// These are bugs, not bad input; input from outside goes through the checked
// forms that return errors instead.
#pragma once

#include <string_view>

namespace fulmex::common {

// Writes "fulmex caller error: <message>" to stderr and aborts. Never returns.
[[noreturn]] void panic(std::string_view message);

}  // namespace fulmex::common
