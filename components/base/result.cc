/*
 * Ends the process after printing which kind of wrong Result access happened.
 */
#include "base/result.h"

#include <cstdio>

namespace vorn::base::detail {

void result_access_failure(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace vorn::base::detail
