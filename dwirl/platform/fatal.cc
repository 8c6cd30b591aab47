/*
 * Prints a message to standard error, then aborts the process.
 */
#include "dwirl/platform/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace dwirl::platform {

void fatal(std::string_view message) {
  // A string_view need not end in a null character, so the precision bounds the read.
  std::fprintf(stderr, "dwirl fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace dwirl::platform
