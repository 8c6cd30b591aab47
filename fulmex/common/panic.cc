/*
 * Prints the message and aborts; the length is passed because a string_view may lack a terminating
 * null.
 */
#include "fulmex/common/panic.h"

#include <cstdio>
#include <cstdlib>

namespace fulmex::common {

void panic(std::string_view message) {
  std::fprintf(stderr, "fulmex caller error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fulmex::common
